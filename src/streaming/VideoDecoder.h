#pragma once

#include "streaming/Picture.h"
#include "streaming/Sample.h"
#include "streaming/VideoFormat.h"

#include <functional>
#include <memory>

struct AVBufferRef;
struct AVCodecContext;
struct AVPacket;

namespace kestrin::streaming {

// Decodes the samples of one VideoFormat with libavcodec. Set for live video: a picture comes
// out as soon as its sample went in (no frame threading, no reordering delay), in decode
// order. Uses VA-API when a render node exists and the driver takes the stream, software
// decoding otherwise. Not thread-safe: one thread feeds it, and onPicture runs on that thread.
class VideoDecoder {
public:
    struct Options {
        // Slice threads; frame threads are never used since each adds a picture of delay.
        int threads = 1;
        bool allowHardware = true;
    };

    // Absent when libavcodec refuses the format, or when it exceeds the codec's level limits
    // (AVERROR(ERANGE)); `status` (if given) receives libavcodec's error number then, 0 on
    // success.
    static std::unique_ptr<VideoDecoder> create(std::shared_ptr<const VideoFormat> format,
                                                const Options& options, int* status = nullptr);
    static std::unique_ptr<VideoDecoder> create(std::shared_ptr<const VideoFormat> format)
    {
        return create(std::move(format), Options());
    }
    // Keeps libav's own diagnostics ("[h264 @ 0x…] no frame!") off standard error, where
    // they would interleave with the command-line modes' output and the user can do nothing
    // with them; failures reach callers as return values instead. Idempotent, any thread;
    // `create` and VideoFormat::create call it.
    static void silenceLibraryLog();
    ~VideoDecoder();
    VideoDecoder(const VideoDecoder&) = delete;
    VideoDecoder& operator=(const VideoDecoder&) = delete;

    const std::shared_ptr<const VideoFormat>& format() const { return m_format; }
    bool usesHardware() const { return m_hardware; }

    // Receives each decoded picture, valid during the call only (Picture::retain keeps a
    // reference, Picture::take moves it out).
    std::function<void(Picture&)> onPicture;

    // Decodes one sample of this decoder's format; its pictures reach onPicture before the call
    // returns. 0, or libavcodec's negative error number when the sample was refused or did not
    // decode.
    int decode(const Sample& sample);

    // Delivers the pictures still held back (none in the usual live case), then makes the
    // decoder ready for further samples. 0 or a negative error number.
    int drain();

private:
    VideoDecoder() = default;
    int receivePictures();

    std::shared_ptr<const VideoFormat> m_format;
    AVCodecContext* m_context = nullptr;
    AVPacket* m_packet = nullptr;
    // Reused for every sample while the decoder holds no reference to it.
    AVBufferRef* m_buffer = nullptr;
    Picture m_picture;
    bool m_hardware = false;
};

} // namespace kestrin::streaming
