#pragma once

#include "streaming/Picture.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

struct AVFrame;
struct SwsContext;

namespace kestrin::streaming {

// Converts decoded pictures to BGRA at a chosen size. 8-bit 4:2:0 pictures (planar or NV12,
// the formats cameras send) go through libyuv, whose SIMD scaling and conversion take a
// fraction of libswscale's time; everything else through libswscale, whose contexts are kept
// while the source format and the target size stay the same (building one costs far more than
// a small picture's conversion). Even target sides keep both on their fast paths. Colours follow
// the picture's colour space and range. Not thread-safe: one thread uses it.
class PictureScaler
{
public:
    PictureScaler();
    ~PictureScaler();
    PictureScaler(const PictureScaler&) = delete;
    PictureScaler& operator=(const PictureScaler&) = delete;

    // Writes `picture` scaled to width × height into `pixels` (rows `stride` bytes apart,
    // 4 bytes per pixel B, G, R, A). False when the picture is empty or cannot be converted.
    bool scale(const Picture& picture, int width, int height, std::uint8_t* pixels,
               std::size_t stride);
    // The same for a frame in system memory, for tests that build their own.
    bool scale(const AVFrame& frame, int width, int height, std::uint8_t* pixels,
               std::size_t stride);

private:
    bool scaleWithLibyuv(const AVFrame& source, int width, int height, std::uint8_t* pixels,
                         std::size_t stride);
    bool scaleWithSwscale(const AVFrame& source, int width, int height, std::uint8_t* pixels,
                          std::size_t stride);

    struct ContextDeleter {
        void operator()(SwsContext* context) const;
    };
    struct FrameDeleter {
        void operator()(AVFrame* frame) const;
    };

    // Resizes in the picture's format into m_resized; none when the size does not change.
    std::unique_ptr<SwsContext, ContextDeleter> m_resize;
    std::unique_ptr<AVFrame, FrameDeleter> m_resized;
    // Converts same-size planes to BGRA.
    std::unique_ptr<SwsContext, ContextDeleter> m_convert;
    // Pictures of a hardware decoder are copied to system memory here first.
    std::unique_ptr<AVFrame, FrameDeleter> m_transfer;
    struct Key {
        int sourceWidth = 0, sourceHeight = 0, sourceFormat = -1, width = 0, height = 0;
        int colourSpace = 0;
        bool fullRange = false;
        bool operator==(const Key&) const = default;
    } m_key;
    // Resized 4:2:0 planes for libyuv, reused while the sizes stay.
    struct Planes {
        std::unique_ptr<std::uint8_t, void (*)(void*)> storage{nullptr, &std::free};
        std::size_t capacity = 0;
        std::uint8_t* data[3] = {};
        int stride[3] = {};
        int width = 0, height = 0;
        bool reserve(int planeWidth, int planeHeight, bool interleaved);
    };
    Planes m_reduced, m_halved, m_fitted;
    // The last, fractional resize of libyuv's planes.
    std::unique_ptr<SwsContext, ContextDeleter> m_planeResize;
    struct ResizeKey {
        int sourceWidth = 0, sourceHeight = 0, format = -1, width = 0, height = 0;
        bool operator==(const ResizeKey&) const = default;
    } m_planeResizeKey;
};

} // namespace kestrin::streaming
