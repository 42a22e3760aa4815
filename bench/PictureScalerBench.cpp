// The tile's picture conversion: one 1080p H.264 picture converted to BGRA at tile sizes with
// kept contexts, as the video surface does for every picture, against the same conversion done
// by libswscale in a single resizing pass. Odd sides are there to show what rounding them to
// even saves.
#include "EncodedStream.h"

#include "streaming/FrameAssembler.h"
#include "streaming/PictureScaler.h"
#include "streaming/VideoDecoder.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

namespace {

using namespace kestrin::streaming;

const Picture& picture()
{
    static const Picture decoded = [] {
        av_log_set_level(AV_LOG_QUIET);
        std::vector<std::shared_ptr<const Sample>> samples;
        FrameAssembler assembler(kestrin::model::VideoCodec::h264, {});
        assembler.onSample = [&](std::shared_ptr<const Sample> sample) {
            samples.push_back(std::move(sample));
        };
        for (const auto& packet :
             kestrin::bench::cameraStream(kestrin::model::VideoCodec::h264, 100)) {
            assembler.handleRTP(packet);
        }
        VideoDecoder::Options options;
        options.allowHardware = false;
        auto decoder = VideoDecoder::create(samples.front()->format, options);
        Picture kept;
        decoder->onPicture = [&](const Picture& p) { kept = p.retain(); };
        decoder->decode(*samples.front());
        return kept;
    }();
    return decoded;
}

// The benchmark's tile size and a 64-byte-aligned BGRA buffer of it, as the video sink keeps.
struct Target {
    explicit Target(const benchmark::State& state)
        : width(static_cast<int>(state.range(0))), height(static_cast<int>(state.range(1))),
          stride((static_cast<std::size_t>(width) * 4 + 63) / 64 * 64),
          pixels(static_cast<std::uint8_t*>(std::aligned_alloc(64, stride * std::size_t(height))),
                 &std::free)
    {
    }
    int width, height;
    std::size_t stride;
    std::unique_ptr<std::uint8_t, void (*)(void*)> pixels;
};

void convert(benchmark::State& state)
{
    const Target target(state);
    const int width = target.width;
    const int height = target.height;
    const std::size_t stride = target.stride;
    const auto& pixels = target.pixels;
    // Decoded once, before the first timed conversion.
    const Picture& source = picture();
    PictureScaler scaler;
    for (auto _ : state) {
        if (!scaler.scale(source, width, height, pixels.get(), stride)) {
            state.SkipWithError("conversion failed");
            break;
        }
        benchmark::DoNotOptimize(pixels.get());
    }
    state.SetItemsProcessed(state.iterations());
}

// The reference: resize and convert in one libswscale pass, bilinear, same colours.
void convertInOnePass(benchmark::State& state)
{
    const Target target(state);
    const int width = target.width;
    const int height = target.height;
    const std::size_t stride = target.stride;
    const auto& pixels = target.pixels;
    const AVFrame* source = picture().avFrame();
    SwsContext* context =
        sws_getContext(source->width, source->height, static_cast<AVPixelFormat>(source->format),
                       width, height, AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
    sws_setColorspaceDetails(context, sws_getCoefficients(SWS_CS_ITU709), 0,
                             sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
    std::uint8_t* destination[4] = {pixels.get(), nullptr, nullptr, nullptr};
    const int destinationStride[4] = {static_cast<int>(stride), 0, 0, 0};
    for (auto _ : state) {
        sws_scale(context, source->data, source->linesize, 0, source->height, destination,
                  destinationStride);
        benchmark::DoNotOptimize(pixels.get());
    }
    sws_freeContext(context);
    state.SetItemsProcessed(state.iterations());
}

// A sub stream's 640×360 picture into the tile sizes of a wall, the commonest conversion of all.
void convertSubStream(benchmark::State& state)
{
    const Target target(state);
    static AVFrame* const source = [] {
        AVFrame* frame = av_frame_alloc();
        frame->format = AV_PIX_FMT_YUV420P;
        frame->width = 640;
        frame->height = 360;
        frame->colorspace = AVCOL_SPC_SMPTE170M;
        av_frame_get_buffer(frame, 64);
        for (int plane = 0; plane < 3; ++plane) {
            const int rows = plane == 0 ? 360 : 180;
            for (int y = 0; y < rows; ++y)
                for (int x = 0; x < frame->linesize[plane]; ++x)
                    frame->data[plane][y * frame->linesize[plane] + x] =
                        static_cast<std::uint8_t>(x * (plane + 1) + y * 3);
        }
        return frame;
    }();
    PictureScaler scaler;
    for (auto _ : state) {
        if (!scaler.scale(*source, target.width, target.height, target.pixels.get(),
                          target.stride)) {
            state.SkipWithError("conversion failed");
            break;
        }
        benchmark::DoNotOptimize(target.pixels.get());
    }
    state.SetItemsProcessed(state.iterations());
}

void subStreamTileSizes(benchmark::internal::Benchmark* benchmark)
{
    benchmark->ArgNames({"w", "h"})
        ->Args({254, 142}) // a cell of 5 × 4 tiles in a 1280×720 window
        ->Args({318, 178})
        ->Args({638, 358})
        ->Args({640, 360})
        ->Unit(benchmark::kMillisecond);
}

void tileSizes(benchmark::internal::Benchmark* benchmark)
{
    benchmark->ArgNames({"w", "h"})
        ->Args({318, 178}) // a 16-tile grid cell
        ->Args({319, 178})
        ->Args({318, 179})
        ->Args({518, 290}) // a 4-tile cell of a small window
        ->Args({519, 290})
        ->Args({638, 358}) // a 4-tile cell
        ->Args({960, 540})
        ->Args({1280, 720}) // one tile
        ->Args({1920, 1080})
        ->Unit(benchmark::kMillisecond);
}

BENCHMARK(convert)->Apply(tileSizes);
BENCHMARK(convertInOnePass)->Apply(tileSizes);
BENCHMARK(convertSubStream)->Apply(subStreamTileSizes);

} // namespace

BENCHMARK_MAIN();
