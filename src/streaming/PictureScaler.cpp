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
    if (!(key == m_key) || !m_convert) {
        m_resize.reset();
        m_convert.reset();
        m_resized.reset();
        const auto format = static_cast<AVPixelFormat>(source->format);
        if (width != source->width || height != source->height) {
            // Resizing in the picture's own format and converting at the target size costs
            // less than doing both in one pass (0.09 against 0.18 ms for a 640×360 picture into
            // a 318×178 tile): the resize moves 1.5 bytes a pixel instead of 4, and the
            // conversion of same-size planes takes libswscale's vectorised path. The format
            // stays the picture's, so the range is untouched until the conversion. Area
            // averaging keeps small tiles free of aliasing, and acts as bilinear when enlarging.
            m_resized.reset(av_frame_alloc());
            if (!m_resized) return false;
            m_resized->width = width;
            m_resized->height = height;
            m_resized->format = format;
            if (av_frame_get_buffer(m_resized.get(), 64) < 0) return false;
            m_resize.reset(sws_getContext(source->width, source->height, format, width, height,
                                          format, SWS_AREA, nullptr, nullptr, nullptr));
            if (!m_resize) return false;
        }
        m_convert.reset(sws_getContext(width, height, format, width, height, AV_PIX_FMT_BGRA,
                                       SWS_BILINEAR, nullptr, nullptr, nullptr));
        if (!m_convert) return false;
        sws_setColorspaceDetails(m_convert.get(), sws_getCoefficients(key.colourSpace),
                                 key.fullRange ? 1 : 0, sws_getCoefficients(SWS_CS_DEFAULT), 1, 0,
                                 1 << 16, 1 << 16);
        m_key = key;
    }
    if (m_resize) {
        if (sws_scale(m_resize.get(), source->data, source->linesize, 0, source->height,
                      m_resized->data, m_resized->linesize) != height) {
            return false;
        }
        source = m_resized.get();
    }
    std::uint8_t* destination[4] = {pixels, nullptr, nullptr, nullptr};
    const int destinationStride[4] = {static_cast<int>(stride), 0, 0, 0};
    const int rows = sws_scale(m_convert.get(), source->data, source->linesize, 0, height,
                               destination, destinationStride);
    return rows == height;
}

} // namespace kestrin::streaming
