// VideoDecoder against libavcodec driven directly with the same settings (one slice thread,
// low delay, the same configuration record) on the same samples: the adapter's overhead.
#include "EncodedStream.h"

#include "streaming/FrameAssembler.h"
#include "streaming/VideoDecoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include <benchmark/benchmark.h>

#include <cstring>

namespace {

using kestrin::model::VideoCodec;
using kestrin::streaming::FrameAssembler;
using kestrin::streaming::Picture;
using kestrin::streaming::Sample;
using kestrin::streaming::VideoDecoder;

// Four seconds at 25 frames per second. The count is part of cameraStream's file name, so this
// stream is cached apart from those of other lengths.
constexpr int kFrames = 100;

// The first call assembles both streams, whichever codec is asked for. They then stay in memory
// until the program ends, so the returned reference remains valid and both decoders get identical
// samples.
const std::vector<std::shared_ptr<const Sample>>& samples(VideoCodec codec)
{
    auto assemble = [](VideoCodec which) {
        std::vector<std::shared_ptr<const Sample>> out;
        FrameAssembler assembler(which, {});
        // The callback runs inside handleRTP and keeps a share of each sample, so the samples
        // outlive the local assembler.
        assembler.onSample = [&](std::shared_ptr<const Sample> sample) {
            out.push_back(std::move(sample));
        };
        for (const auto& packet : kestrin::bench::cameraStream(which, kFrames)) {
            assembler.handleRTP(packet);
        }
        return out;
    };
    static const auto h264 = assemble(VideoCodec::h264);
    static const auto h265 = assemble(VideoCodec::h265);
    return codec == VideoCodec::h265 ? h265 : h264;
}

void throughAdapter(benchmark::State& state, VideoCodec codec)
{
    av_log_set_level(AV_LOG_QUIET);
    const auto& units = samples(codec);
    VideoDecoder::Options options;
    // One thread and no hardware match the plain libavcodec run, which leaves the adapter itself
    // as the difference.
    options.threads = 1;
    options.allowHardware = false;
    // The first sample's format sets up the decoder for the whole stream, so there must be at
    // least one sample. The decoder is kept across iterations, and each pass feeds it the same
    // samples again from the start.
    auto decoder = VideoDecoder::create(units.front()->format, options);
    std::size_t pictures = 0;
    decoder->onPicture = [&](const Picture&) { ++pictures; };
    for (auto _ : state) {
        for (const auto& sample : units) decoder->decode(*sample);
    }
    // pictures already adds up over all iterations, so it is passed on without multiplying.
    state.SetItemsProcessed(std::int64_t(pictures));
}

void plainLibavcodec(benchmark::State& state, VideoCodec codec)
{
    av_log_set_level(AV_LOG_QUIET);
    const auto& units = samples(codec);
    const auto& record = units.front()->format->configurationRecord();
    const AVCodec* decoder =
        avcodec_find_decoder(codec == VideoCodec::h265 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    AVCodecContext* context = avcodec_alloc_context3(decoder);
    // libavcodec requires zeroed padding after the extradata, hence av_mallocz with the extra
    // size. The context owns this buffer, and avcodec_free_context releases it.
    context->extradata =
        static_cast<std::uint8_t*>(av_mallocz(record.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(context->extradata, record.data(), record.size());
    context->extradata_size = int(record.size());
    // The extradata, threading and low-delay settings must be in place before avcodec_open2, which
    // reads them.
    context->thread_count = 1;
    context->thread_type = FF_THREAD_SLICE;
    context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    avcodec_open2(context, decoder, nullptr);
    // Packets prepared beforehand, as a demuxer would hand them over.
    std::vector<AVPacket*> packets;
    for (const auto& sample : units) {
        AVPacket* packet = av_packet_alloc();
        av_new_packet(packet, int(sample->data.size()));
        std::memcpy(packet->data, sample->data.data(), sample->data.size());
        packet->pts = sample->presentationTime;
        packets.push_back(packet);
    }
    AVFrame* frame = av_frame_alloc();
    std::size_t pictures = 0;
    for (auto _ : state) {
        for (AVPacket* packet : packets) {
            // Sending leaves the packet with the caller, so the same packets can be sent again in
            // the next pass.
            avcodec_send_packet(context, packet);
            // Receives until the decoder has nothing ready. Pictures left inside could make it
            // refuse the next packet. No end-of-stream packet is sent, because the decoder would
            // then accept no more input without a flush.
            while (avcodec_receive_frame(context, frame) == 0) {
                ++pictures;
                av_frame_unref(frame);
            }
        }
    }
    state.SetItemsProcessed(std::int64_t(pictures));
    av_frame_free(&frame);
    for (AVPacket* packet : packets) av_packet_free(&packet);
    avcodec_free_context(&context);
}

BENCHMARK_CAPTURE(throughAdapter, h264, VideoCodec::h264)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(plainLibavcodec, h264, VideoCodec::h264)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(throughAdapter, h265, VideoCodec::h265)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(plainLibavcodec, h265, VideoCodec::h265)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
