// The tile's picture conversion: one 1080p H.264 picture converted to BGRA at tile sizes, in
// one pass with a kept context, as the video surface does for every picture. Odd widths are
// there to show what rounding them to even saves.
#include "EncodedStream.h"

#include "streaming/FrameAssembler.h"
#include "streaming/PictureScaler.h"
#include "streaming/VideoDecoder.h"

extern "C" {
#include <libavutil/log.h>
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
        for (const auto& packet : kestrin::bench::cameraStream(kestrin::model::VideoCodec::h264, 100)) {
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

void convert(benchmark::State& state)
{
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    const std::size_t stride = (static_cast<std::size_t>(width) * 4 + 63) / 64 * 64;
    std::unique_ptr<std::uint8_t, void (*)(void*)> pixels(
        static_cast<std::uint8_t*>(std::aligned_alloc(64, stride * std::size_t(height))), &std::free);
    PictureScaler scaler;
    for (auto _ : state) {
        if (!scaler.scale(picture(), width, height, pixels.get(), stride)) {
            state.SkipWithError("conversion failed");
            break;
        }
        benchmark::DoNotOptimize(pixels.get());
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(convert)
    ->ArgNames({"w", "h"})
    ->Args({318, 179})   // a 16-tile grid cell
    ->Args({319, 179})
    ->Args({518, 292})   // a 4-tile cell of a small window
    ->Args({519, 292})
    ->Args({638, 359})   // a 4-tile cell
    ->Args({960, 540})
    ->Args({1280, 720})  // one tile
    ->Args({1920, 1080})
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
