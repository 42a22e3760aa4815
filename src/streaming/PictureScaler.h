#pragma once

#include "streaming/Picture.h"

#include <cstddef>
#include <cstdint>
#include <memory>

struct AVFrame;
struct SwsContext;

namespace kestrin::streaming {

// Converts decoded pictures to BGRA at a chosen size, keeping its libswscale contexts while the
// source format and the target size stay the same (building one costs far more than a small
// picture's conversion). Even target sides keep libswscale on its fast paths. Colours follow the
// picture's colour space and range. Not thread-safe: one thread uses it.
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

private:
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
};

} // namespace kestrin::streaming
