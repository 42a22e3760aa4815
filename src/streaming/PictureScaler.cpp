#include "streaming/PictureScaler.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <libyuv/convert_argb.h>
#include <libyuv/scale.h>

#include <cstdlib>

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

// libyuv's conversion constants for the picture's matrix and range; none for matrices it does
// not have (FCC, SMPTE 240M, YCgCo…), which libswscale then converts.
const libyuv::YuvConstants* yuvConstants(const AVFrame& frame)
{
    const bool full = fullRange(frame);
    switch (colourSpace(frame)) {
    case AVCOL_SPC_BT709:
        return full ? &libyuv::kYuvF709Constants : &libyuv::kYuvH709Constants;
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M:
        return full ? &libyuv::kYuvJPEGConstants : &libyuv::kYuvI601Constants;
    case AVCOL_SPC_BT2020_NCL:
        return full ? &libyuv::kYuvV2020Constants : &libyuv::kYuv2020Constants;
    default:
        return nullptr;
    }
}

constexpr std::size_t kPlaneAlignment = 64;

std::size_t alignUp(std::size_t value)
{
    return (value + kPlaneAlignment - 1) / kPlaneAlignment * kPlaneAlignment;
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
    if (picture.empty()) return false;
    const AVFrame* source = picture.avFrame();
    if (source->hw_frames_ctx != nullptr) {
        if (!m_transfer) m_transfer.reset(av_frame_alloc());
        if (!m_transfer) return false;
        av_frame_unref(m_transfer.get());
        if (av_hwframe_transfer_data(m_transfer.get(), source, 0) < 0) return false;
        av_frame_copy_props(m_transfer.get(), source);
        source = m_transfer.get();
    }
    return scale(*source, width, height, pixels, stride);
}

bool PictureScaler::scale(const AVFrame& frame, int width, int height, std::uint8_t* pixels,
                          std::size_t stride)
{
    if (width <= 0 || height <= 0 || pixels == nullptr || frame.width <= 0 || frame.height <= 0)
        return false;
    const auto format = static_cast<AVPixelFormat>(frame.format);
    if ((format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P ||
         format == AV_PIX_FMT_NV12) &&
        yuvConstants(frame) != nullptr) {
        return scaleWithLibyuv(frame, width, height, pixels, stride);
    }
    return scaleWithSwscale(frame, width, height, pixels, stride);
}

bool PictureScaler::Planes::reserve(int planeWidth, int planeHeight, bool interleaved)
{
    width = planeWidth;
    height = planeHeight;
    const std::size_t chromaWidth =
        static_cast<std::size_t>((planeWidth + 1) / 2) * (interleaved ? 2 : 1);
    const std::size_t lumaBytes =
        alignUp(static_cast<std::size_t>(planeWidth)) * static_cast<std::size_t>(planeHeight);
    const std::size_t chromaBytes =
        alignUp(chromaWidth) * static_cast<std::size_t>((planeHeight + 1) / 2);
    const std::size_t needed = lumaBytes + chromaBytes * (interleaved ? 1 : 2);
    if (!storage || capacity < needed || capacity > needed * 4) {
        storage.reset(
            static_cast<std::uint8_t*>(std::aligned_alloc(kPlaneAlignment, alignUp(needed))));
        capacity = storage ? needed : 0;
        if (!storage) return false;
    }
    data[0] = storage.get();
    data[1] = data[0] + lumaBytes;
    data[2] = data[1] + chromaBytes;
    stride[0] = static_cast<int>(alignUp(static_cast<std::size_t>(planeWidth)));
    stride[1] = stride[2] = static_cast<int>(alignUp(chromaWidth));
    return true;
}

bool PictureScaler::scaleWithLibyuv(const AVFrame& source, int width, int height,
                                    std::uint8_t* pixels, std::size_t stride)
{
    const bool nv12 = source.format == AV_PIX_FMT_NV12;
    const std::uint8_t* data[3] = {source.data[0], source.data[1], source.data[2]};
    int strides[3] = {source.linesize[0], source.linesize[1], source.linesize[2]};
    int currentWidth = source.width;
    int currentHeight = source.height;
    const auto resize = [&](Planes& into, int toWidth, int toHeight, libyuv::FilterMode filter) {
        if (!into.reserve(toWidth, toHeight, nv12)) return false;
        const int status =
            nv12 ? libyuv::NV12Scale(data[0], strides[0], data[1], strides[1], currentWidth,
                                     currentHeight, into.data[0], into.stride[0], into.data[1],
                                     into.stride[1], toWidth, toHeight, filter)
                 : libyuv::I420Scale(data[0], strides[0], data[1], strides[1], data[2],
                                     strides[2], currentWidth, currentHeight, into.data[0],
                                     into.stride[0], into.data[1], into.stride[1], into.data[2],
                                     into.stride[2], toWidth, toHeight, filter);
        if (status != 0) return false;
        for (int i = 0; i < 3; ++i) {
            data[i] = into.data[i];
            strides[i] = into.stride[i];
        }
        currentWidth = toWidth;
        currentHeight = toHeight;
        return true;
    };
    // libyuv's box filter is fast only for exact halves and quarters, and its bilinear filter
    // is slower than libswscale's at the ratios left after them (0.09 against 0.06 ms for
    // 640×360 into 254×142 by box filtering alone; 0.24 against 0.16 ms into 638×358
    // bilinear). So libyuv halves or quarters the planes while that stays at or above the
    // target — averaging what a small tile leaves out, no aliasing — and libswscale's area
    // filter, with a kept context, does the rest, less than halving (bilinear when enlarging).
    if (width * 2 <= currentWidth && height * 2 <= currentHeight) {
        const int factor = width * 4 <= currentWidth && height * 4 <= currentHeight ? 4 : 2;
        if (!resize(m_reduced, (currentWidth / factor) & ~1, (currentHeight / factor) & ~1,
                    libyuv::kFilterBox)) {
            return false;
        }
        if (width * 2 <= currentWidth && height * 2 <= currentHeight &&
            !resize(m_halved, (currentWidth / 2) & ~1, (currentHeight / 2) & ~1,
                    libyuv::kFilterBox)) {
            return false;
        }
    }
    if (width != currentWidth || height != currentHeight) {
        const auto format = static_cast<AVPixelFormat>(source.format);
        const ResizeKey key{currentWidth, currentHeight, format, width, height};
        if (!m_planeResize || !(key == m_planeResizeKey)) {
            m_planeResize.reset(sws_getContext(currentWidth, currentHeight, format, width,
                                               height, format, SWS_AREA, nullptr, nullptr,
                                               nullptr));
            if (!m_planeResize) return false;
            m_planeResizeKey = key;
        }
        if (!m_fitted.reserve(width, height, nv12)) return false;
        if (sws_scale(m_planeResize.get(), data, strides, 0, currentHeight, m_fitted.data,
                      m_fitted.stride) != height) {
            return false;
        }
        for (int i = 0; i < 3; ++i) {
            data[i] = m_fitted.data[i];
            strides[i] = m_fitted.stride[i];
        }
    }
    // Converting at the target size converts only the pixels painted. libyuv's ARGB is B, G,
    // R, A in memory: the order painted.
    const libyuv::YuvConstants* constants = yuvConstants(source);
    const int status =
        nv12 ? libyuv::NV12ToARGBMatrix(data[0], strides[0], data[1], strides[1], pixels,
                                        static_cast<int>(stride), constants, width, height)
             : libyuv::I420ToARGBMatrix(data[0], strides[0], data[1], strides[1], data[2],
                                        strides[2], pixels, static_cast<int>(stride), constants,
                                        width, height);
    return status == 0;
}

bool PictureScaler::scaleWithSwscale(const AVFrame& frame, int width, int height,
                                     std::uint8_t* pixels, std::size_t stride)
{
    const AVFrame* source = &frame;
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
