/*
 * Wraps one reference-counted libavutil frame, so handing a picture on shares or moves its buffers
 * instead of copying pixels. The frame pointer is null after a move or a failed allocation, which
 * is why the methods check it first.
 */
#include "streaming/Picture.h"

#include "streaming/PictureScaler.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace kestrin::streaming {

void Picture::FrameDeleter::operator()(AVFrame* frame) const
{
    av_frame_free(&frame);
}

Picture::Picture() : m_frame(av_frame_alloc()) {}
Picture::~Picture() = default;
Picture::Picture(Picture&&) noexcept = default;
Picture& Picture::operator=(Picture&&) noexcept = default;

bool Picture::empty() const
{
    // A hardware surface may have no data[0], so its frames context also counts as content.
    return !m_frame || m_frame->width <= 0 || m_frame->height <= 0 ||
           (m_frame->data[0] == nullptr && m_frame->hw_frames_ctx == nullptr);
}

int Picture::width() const
{
    return m_frame ? m_frame->width : 0;
}

int Picture::height() const
{
    return m_frame ? m_frame->height : 0;
}

std::int64_t Picture::presentationTime() const
{
    return m_frame ? m_frame->pts : 0;
}

Picture Picture::retain() const
{
    Picture copy;
    // If referencing fails, the caller gets an empty picture, so check empty() on the result.
    if (m_frame && copy.m_frame && av_frame_ref(copy.m_frame.get(), m_frame.get()) < 0) {
        av_frame_unref(copy.m_frame.get());
    }
    return copy;
}

void Picture::take(Picture& other)
{
    // Taking from itself would release the only reference before the move.
    if (!m_frame || !other.m_frame || &other == this) return;
    // av_frame_move_ref overwrites its destination without releasing it, so skipping this would
    // leak the old buffers.
    av_frame_unref(m_frame.get());
    av_frame_move_ref(m_frame.get(), other.m_frame.get());
}

void Picture::clear()
{
    if (m_frame) av_frame_unref(m_frame.get());
}

std::optional<Image> Picture::toImage() const
{
    if (empty()) return std::nullopt;
    Image image;
    image.width = width();
    image.height = height();
    image.pixels.resize(image.stride() * std::size_t(image.height));
    PictureScaler scaler;
    // Source and target sizes match, so only the colour conversion runs, after a download for
    // hardware surfaces.
    if (!scaler.scale(*this, image.width, image.height, image.pixels.data(), image.stride())) {
        return std::nullopt;
    }
    return image;
}

} // namespace kestrin::streaming
