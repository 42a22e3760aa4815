#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrin::streaming {

// A decoded picture as 32-bit BGRA pixels (byte order B, G, R, A; alpha opaque), rows top to
// bottom without padding. What snapshots and the probe's picture files are made of.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;

    std::size_t stride() const { return static_cast<std::size_t>(width) * 4; }
    bool empty() const { return width <= 0 || height <= 0; }
};

// The image as a PNG file's bytes (RGB, alpha dropped); empty when it cannot be encoded.
std::vector<std::uint8_t> encodePNG(const Image& image);
// The image as a baseline JPEG file's bytes at `quality` 1…100 (90 stands for a compression
// factor of 0.9); empty when it cannot be encoded.
std::vector<std::uint8_t> encodeJPEG(const Image& image, int quality);

} // namespace kestrin::streaming
