/*
 * Feeds H.264 or H.265 samples to libavcodec and passes the decoded pictures to a callback.
 * Creation refuses formats beyond the level limits first, then tries a VA-API context and falls
 * back to a software one. For each sample, decode copies the bytes into a padded,
 * reference-counted buffer, sends it and lets receivePictures collect whatever is ready. One
 * packet, one buffer and one picture are reused from call to call, so a picture's frame is cleared
 * as soon as the callback returns. Draining ends the stream and then flushes, so the same context
 * takes samples again.
 */
#include "streaming/VideoDecoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cstring>
#include <cstdarg>
#include <filesystem>
#include <mutex>
#include <string>

namespace kestrin::streaming {

namespace {

// The first DRM render node, the device VA-API opens; none on machines without a GPU.
std::string renderNode()
{
    // The error_code overload keeps exists from throwing; a path that cannot be examined counts as
    // absent.
    std::error_code error;
    // DRM numbers its render nodes from 128, so this looks at the first eight.
    for (int minor = 128; minor < 136; ++minor) {
        std::string path = "/dev/dri/renderD" + std::to_string(minor);
        if (std::filesystem::exists(path, error)) return path;
    }
    return {};
}

// libavcodec offers the hardware format first when the driver supports the stream; when it
// does not, the first software format keeps the decoder working.
AVPixelFormat chooseFormat(AVCodecContext*, const AVPixelFormat* formats)
{
    for (const AVPixelFormat* format = formats; *format != AV_PIX_FMT_NONE; ++format) {
        if (*format == AV_PIX_FMT_VAAPI) return *format;
    }
    // Formats flagged HWACCEL are skipped because the context has no device for them. Returning
    // AV_PIX_FMT_NONE at the end makes the decode fail.
    for (const AVPixelFormat* format = formats; *format != AV_PIX_FMT_NONE; ++format) {
        const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(*format);
        if (descriptor != nullptr && (descriptor->flags & AV_PIX_FMT_FLAG_HWACCEL) == 0) {
            return *format;
        }
    }
    return AV_PIX_FMT_NONE;
}

// Returns an opened context that the caller must free, or null with the reason in status. The
// context takes its own reference to hardwareDevice, so the caller still owns the one it passed.
AVCodecContext* openContext(const VideoFormat& format, const VideoDecoder::Options& options,
                            AVBufferRef* hardwareDevice, int& status)
{
    const AVCodecID id =
        format.codec() == model::VideoCodec::h265 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
    const AVCodec* codec = avcodec_find_decoder(id);
    if (codec == nullptr) {
        status = AVERROR_DECODER_NOT_FOUND;
        return nullptr;
    }
    AVCodecContext* context = avcodec_alloc_context3(codec);
    if (context == nullptr) {
        status = AVERROR(ENOMEM);
        return nullptr;
    }
    const auto& record = format.configurationRecord();
    // The context frees extradata itself, so it must come from libavutil's allocator. The zeroed
    // padding is there because libavcodec's bit readers may read beyond the record's end.
    context->extradata =
        static_cast<std::uint8_t*>(av_mallocz(record.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (context->extradata == nullptr) {
        avcodec_free_context(&context);
        status = AVERROR(ENOMEM);
        return nullptr;
    }
    std::copy(record.begin(), record.end(), context->extradata);
    context->extradata_size = static_cast<int>(record.size());
    context->pkt_timebase = AVRational{1, Sample::kTimescale};
    context->thread_count = std::max(1, options.threads);
    context->thread_type = FF_THREAD_SLICE;
    // Without it the H.264 decoder holds pictures back for reordering whenever the SPS lacks
    // bitstream_restriction, which many cameras leave out: up to 15 pictures of delay.
    context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (hardwareDevice != nullptr) {
        context->hw_device_ctx = av_buffer_ref(hardwareDevice);
        context->get_format = chooseFormat;
    }
    status = avcodec_open2(context, codec, nullptr);
    // avcodec_free_context also nulls the pointer, so a failed open returns null.
    if (status < 0) avcodec_free_context(&context);
    return context;
}

} // namespace

void VideoDecoder::silenceLibraryLog()
{
    static std::once_flag once;
    std::call_once(once, [] {
        av_log_set_callback([](void*, int, const char*, std::va_list) {});
    });
}

std::unique_ptr<VideoDecoder> VideoDecoder::create(std::shared_ptr<const VideoFormat> format,
                                                   const Options& options, int* status)
{
    silenceLibraryLog();
    // Stays the result when format is null, as neither branch below runs then.
    int result = AVERROR(EINVAL);
    std::unique_ptr<VideoDecoder> decoder;
    // Pictures beyond every level would make libavcodec allocate gigabytes for a made-up
    // stream.
    if (format && format->levelLimit() != VideoFormat::Limit::none) {
        if (status != nullptr) *status = AVERROR(ERANGE);
        return nullptr;
    }
    if (format) {
        decoder.reset(new VideoDecoder());
        // The parameter is empty after the move; from here on the format is reached through
        // m_format.
        decoder->m_format = std::move(format);
        std::string node = options.allowHardware ? renderNode() : std::string();
        AVBufferRef* device = nullptr;
        if (!node.empty() &&
            av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, node.c_str(), nullptr, 0) <
                0) {
            device = nullptr;
        }
        if (device != nullptr) {
            decoder->m_context = openContext(*decoder->m_format, options, device, result);
            decoder->m_hardware = decoder->m_context != nullptr;
            // An opened context holds its own reference, so the device outlives this release.
            av_buffer_unref(&device);
        }
        // Also reached when a VA-API open failed; result is then overwritten, so the caller sees
        // the software attempt's status.
        if (decoder->m_context == nullptr) {
            decoder->m_context = openContext(*decoder->m_format, options, nullptr, result);
        }
        decoder->m_packet = av_packet_alloc();
        if (decoder->m_context == nullptr || decoder->m_packet == nullptr ||
            decoder->m_picture.m_frame == nullptr) {
            // The context opened but the packet or frame is missing, so the success code must be
            // replaced by an error.
            if (result >= 0) result = AVERROR(ENOMEM);
            decoder.reset();
        }
    }
    if (status != nullptr) *status = result;
    return decoder;
}

VideoDecoder::~VideoDecoder()
{
    // These calls accept null members, which lets create discard a half-built decoder.
    av_buffer_unref(&m_buffer);
    av_packet_free(&m_packet);
    avcodec_free_context(&m_context);
}

int VideoDecoder::decode(const Sample& sample)
{
    if (sample.data.empty()) return AVERROR_INVALIDDATA;
    const std::size_t needed = sample.data.size() + AV_INPUT_BUFFER_PADDING_SIZE;
    // A buffer that libavcodec still references is not writable, and overwriting it would corrupt
    // data in use, so it is released and replaced.
    if (m_buffer == nullptr || m_buffer->size < needed || !av_buffer_is_writable(m_buffer)) {
        av_buffer_unref(&m_buffer);
        // Half as much again leaves room for growth: 300000 needed bytes allocate 450000, while
        // 100000 get the 256 KiB minimum.
        m_buffer = av_buffer_alloc(std::max(needed + needed / 2, std::size_t{256 * 1024}));
        if (m_buffer == nullptr) return AVERROR(ENOMEM);
    }
    std::memcpy(m_buffer->data, sample.data.data(), sample.data.size());
    // Must be cleared for each sample, since a reused buffer may hold bytes of a longer earlier
    // one here.
    std::memset(m_buffer->data + sample.data.size(), 0, AV_INPUT_BUFFER_PADDING_SIZE);

    // The packet gets its own reference, which av_packet_unref drops below. m_buffer is then
    // writable again unless libavcodec kept one.
    m_packet->buf = av_buffer_ref(m_buffer);
    if (m_packet->buf == nullptr) return AVERROR(ENOMEM);
    m_packet->data = m_buffer->data;
    m_packet->size = static_cast<int>(sample.data.size());
    m_packet->pts = sample.presentationTime;
    m_packet->dts = AV_NOPTS_VALUE;
    m_packet->flags = sample.isKey ? AV_PKT_FLAG_KEY : 0;
    const int sent = avcodec_send_packet(m_context, m_packet);
    av_packet_unref(m_packet);
    // Runs even when the send failed, so pictures already finished still go out; the send error
    // takes precedence in the result.
    const int received = receivePictures();
    return sent < 0 ? sent : received;
}

int VideoDecoder::drain()
{
    const int sent = avcodec_send_packet(m_context, nullptr);
    const int received = receivePictures();
    // After the null packet the context refuses input until it is flushed.
    avcodec_flush_buffers(m_context);
    return sent < 0 ? sent : received;
}

int VideoDecoder::receivePictures()
{
    for (;;) {
        AVFrame* frame = m_picture.m_frame.get();
        const int status = avcodec_receive_frame(m_context, frame);
        // EAGAIN means more input is needed and EOF that draining is complete; both are normal
        // ends of the loop.
        if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return 0;
        if (status < 0) return status;
        if (onPicture) onPicture(m_picture);
        av_frame_unref(frame);
    }
}

} // namespace kestrin::streaming
