#include "streaming/Picture.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace kestrin::streaming {

namespace {

struct ScaleDeleter {
    void operator()(SwsContext* context) const { sws_freeContext(context); }
};

// Matrix coefficients for YUV→RGB. Cameras often leave the colour description out of the
// SPS; HD pictures are then BT.709 and SD ones BT.601, as players commonly assume.
int colourSpace(const AVFrame& frame)
{
    if (frame.colorspace == AVCOL_SPC_UNSPECIFIED || frame.colorspace == AVCOL_SPC_RESERVED) {
        return frame.height > 576 ? SWS_CS_ITU709 : SWS_CS_ITU601;
    }
    return frame.colorspace;
}

bool fullRange(const AVFrame& frame)
{
    const auto format = static_cast<AVPixelFormat>(frame.format);
    return frame.color_range == AVCOL_RANGE_JPEG || format == AV_PIX_FMT_YUVJ420P ||
           format == AV_PIX_FMT_YUVJ422P || format == AV_PIX_FMT_YUVJ444P;
}

} // namespace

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
    if (m_frame && copy.m_frame && av_frame_ref(copy.m_frame.get(), m_frame.get()) < 0) {
        av_frame_unref(copy.m_frame.get());
    }
    return copy;
}

std::optional<Image> Picture::toImage() const
{
    if (empty()) return std::nullopt;
    const AVFrame* source = m_frame.get();
    Picture transferred;
    if (source->hw_frames_ctx != nullptr) {
        if (!transferred.m_frame ||
            av_hwframe_transfer_data(transferred.m_frame.get(), source, 0) < 0) {
            return std::nullopt;
        }
        av_frame_copy_props(transferred.m_frame.get(), source);
        source = transferred.m_frame.get();
    }

    std::unique_ptr<SwsContext, ScaleDeleter> scale(sws_getContext(
        source->width, source->height, static_cast<AVPixelFormat>(source->format), source->width,
        source->height, AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr));
    if (!scale) return std::nullopt;
    const int* coefficients = sws_getCoefficients(colourSpace(*source));
    sws_setColorspaceDetails(scale.get(), coefficients, fullRange(*source) ? 1 : 0,
                             sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);

    Image image;
    image.width = source->width;
    image.height = source->height;
    image.pixels.resize(image.stride() * std::size_t(image.height));
    std::uint8_t* destination[4] = {image.pixels.data(), nullptr, nullptr, nullptr};
    const int destinationStride[4] = {static_cast<int>(image.stride()), 0, 0, 0};
    const int rows = sws_scale(scale.get(), source->data, source->linesize, 0, source->height,
                               destination, destinationStride);
    if (rows != source->height) return std::nullopt;
    return image;
}

} // namespace kestrin::streaming
