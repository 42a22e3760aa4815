#include "streaming/PictureScaler.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace kestrin::streaming {

namespace {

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

void PictureScaler::ContextDeleter::operator()(SwsContext* context) const
{
    sws_freeContext(context);
}

void PictureScaler::FrameDeleter::operator()(AVFrame* frame) const
{
    av_frame_free(&frame);
}

PictureScaler::PictureScaler() = default;
PictureScaler::~PictureScaler() = default;

bool PictureScaler::scale(const Picture& picture, int width, int height, std::uint8_t* pixels,
                          std::size_t stride)
{
    if (picture.empty() || width <= 0 || height <= 0 || pixels == nullptr) return false;
    const AVFrame* source = picture.avFrame();
    if (source->hw_frames_ctx != nullptr) {
        if (!m_transfer) m_transfer.reset(av_frame_alloc());
        if (!m_transfer) return false;
        av_frame_unref(m_transfer.get());
        if (av_hwframe_transfer_data(m_transfer.get(), source, 0) < 0) return false;
        av_frame_copy_props(m_transfer.get(), source);
        source = m_transfer.get();
    }

    const Key key{source->width, source->height,       source->format,    width,
                  height,        colourSpace(*source), fullRange(*source)};
    if (!m_context || !(key == m_key)) {
        m_context.reset(sws_getContext(source->width, source->height,
                                       static_cast<AVPixelFormat>(source->format), width, height,
                                       AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr));
        if (!m_context) return false;
        sws_setColorspaceDetails(m_context.get(), sws_getCoefficients(key.colourSpace),
                                 key.fullRange ? 1 : 0, sws_getCoefficients(SWS_CS_DEFAULT), 1, 0,
                                 1 << 16, 1 << 16);
        m_key = key;
    }
    std::uint8_t* destination[4] = {pixels, nullptr, nullptr, nullptr};
    const int destinationStride[4] = {static_cast<int>(stride), 0, 0, 0};
    const int rows = sws_scale(m_context.get(), source->data, source->linesize, 0, source->height,
                               destination, destinationStride);
    return rows == height;
}

} // namespace kestrin::streaming
