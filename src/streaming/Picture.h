#pragma once

#include "streaming/Image.h"

#include <cstdint>
#include <memory>
#include <optional>

struct AVFrame;

namespace kestrin::streaming {

// One decoded picture as the decoder produced it (planar YUV in system memory, or a VA-API
// surface). Converting it to an Image costs a colour conversion, so callers convert only the
// pictures they keep. Holds a reference to the decoder's buffers, not a copy.
class Picture {
public:
    Picture();
    ~Picture();
    Picture(Picture&&) noexcept;
    Picture& operator=(Picture&&) noexcept;
    Picture(const Picture&) = delete;
    Picture& operator=(const Picture&) = delete;

    bool empty() const;
    int width() const;
    int height() const;
    // The presentation time of the sample it came from, in Sample::kTimescale ticks.
    std::int64_t presentationTime() const;

    // A second reference to the same picture that outlives the decoder's reuse of its buffer:
    // what a caller keeps of a picture passed to VideoDecoder::onPicture.
    Picture retain() const;
    // Moves `other`'s reference into this picture, which lets go of its own; `other` is empty
    // afterwards. Allocates nothing, unlike `retain`: how a picture passed to
    // VideoDecoder::onPicture is kept for later without a copy.
    void take(Picture& other);
    // Lets go of the picture's buffers (back to the decoder's pool); empty afterwards.
    void clear();

    // The picture as BGRA pixels, colours converted per its colour space and range; absent when
    // it is empty or cannot be converted.
    std::optional<Image> toImage() const;

    // The underlying libavcodec frame, for tests and benchmarks that compare with libavcodec.
    const AVFrame* avFrame() const { return m_frame.get(); }

private:
    friend class VideoDecoder;

    struct FrameDeleter {
        void operator()(AVFrame* frame) const;
    };
    std::unique_ptr<AVFrame, FrameDeleter> m_frame;
};

} // namespace kestrin::streaming
