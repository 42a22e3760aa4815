#include "streaming/VideoSink.h"

#include "support/EncodedStream.h"
#include "support/Fixtures.h"

extern "C" {
#include <libavutil/log.h>
}

#include <gtest/gtest.h>

namespace kestrin::streaming {
namespace {

using model::VideoCodec;

class VideoSinkTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { av_log_set_level(AV_LOG_QUIET); }

    std::vector<std::shared_ptr<const Sample>> samplesOf(const test::StreamRecipe& recipe)
    {
        return test::assembledSamples(recipe, m_folder.path());
    }

    test::TemporaryFolder m_folder;
};

TEST(VideoSinkFitTest, KeepsTheAspectWithEvenSides)
{
    struct Case {
        int pictureWidth, pictureHeight, targetWidth, targetHeight, width, height;
    };
    const Case cases[] = {
        {640, 360, 640, 360, 640, 360},   {640, 360, 1280, 720, 1280, 720},
        {640, 360, 519, 400, 518, 290}, // odd sides round down to even
        {640, 360, 400, 519, 400, 224},   {1920, 1080, 320, 195, 320, 180},
        {1920, 1080, 319, 400, 318, 178}, {640, 360, 1000, 301, 532, 300},
        {640, 360, 1, 100, 0, 0},         {640, 360, 0, 0, 0, 0},
        {0, 0, 640, 360, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.pictureWidth) + "x" + std::to_string(c.pictureHeight) +
                     " in " + std::to_string(c.targetWidth) + "x" + std::to_string(c.targetHeight));
        int width = -1;
        int height = -1;
        VideoSink::fit(c.pictureWidth, c.pictureHeight, c.targetWidth, c.targetHeight, width,
                       height);
        EXPECT_EQ(width, c.width);
        EXPECT_EQ(height, c.height);
        EXPECT_EQ(width % 2, 0);
        EXPECT_EQ(height % 2, 0);
        EXPECT_LE(width, c.targetWidth);
        EXPECT_LE(height, c.targetHeight);
    }
}

// The picture arrives at the fitted size with its colours in B, G, R order, for both codecs.
TEST_F(VideoSinkTest, ConvertsToTheFittedSizeWithTrueColours)
{
    for (VideoCodec codec : {VideoCodec::h264, VideoCodec::h265}) {
        SCOPED_TRACE(codec == VideoCodec::h265 ? "H.265" : "H.264");
        test::StreamRecipe recipe;
        recipe.codec = codec;
        recipe.frames = 2;
        recipe.width = 320;
        recipe.height = 240;
        recipe.pattern = "solid-color";
        recipe.sourceOptions = "foreground-color=0xFFFFA000"; // orange: R ≠ B
        auto samples = samplesOf(recipe);
        ASSERT_FALSE(samples.empty());

        VideoSink sink;
        int notified = 0;
        sink.setOnPictureReady([&] { ++notified; });
        sink.setTargetSize(161, 200);
        sink.reset(1);
        sink.enqueue(1, *samples.front());
        ASSERT_EQ(notified, 1);
        const VideoSink::Frame* frame = sink.acquire();
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(frame->width, 160);
        EXPECT_EQ(frame->height, 120);
        EXPECT_EQ(frame->sourceWidth, 320);
        EXPECT_EQ(frame->stride % 64, 0u);
        const std::uint8_t* pixel = frame->pixels + 60 * frame->stride + 80 * 4;
        EXPECT_NEAR(pixel[0], 0x00, 8); // blue
        EXPECT_NEAR(pixel[1], 0xA0, 8); // green
        EXPECT_NEAR(pixel[2], 0xFF, 8); // red
        EXPECT_EQ(pixel[3], 255);
    }
}

// The display never queues: pictures not painted before the next one are replaced, and only
// one repaint is asked for until the window takes the picture.
TEST_F(VideoSinkTest, NewestPictureWinsWithOneRepaintPending)
{
    test::StreamRecipe recipe;
    recipe.frames = 6;
    recipe.keyInterval = 3;
    auto samples = samplesOf(recipe);
    ASSERT_EQ(samples.size(), 6u);

    VideoSink sink;
    int notified = 0;
    sink.setOnPictureReady([&] { ++notified; });
    sink.setTargetSize(320, 240);
    sink.reset(7);
    for (int i = 0; i < 4; ++i)
        sink.enqueue(7, *samples[static_cast<std::size_t>(i)]);
    EXPECT_EQ(notified, 1);
    EXPECT_EQ(sink.statistics().published, 4u);
    const VideoSink::Frame* first = sink.acquire();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(sink.acquire(), first); // nothing newer: the same picture again

    sink.enqueue(7, *samples[4]);
    EXPECT_EQ(notified, 2);
    EXPECT_NE(sink.acquire(), nullptr);

    // A stream the tile left behind shows nothing more, even with a picture in flight.
    sink.reset(8);
    EXPECT_EQ(sink.acquire(), nullptr);
    sink.enqueue(7, *samples[5]);
    EXPECT_EQ(sink.acquire(), nullptr);
    EXPECT_EQ(notified, 2);

    // The new stream starts at a key frame.
    sink.enqueue(8, *samples[4]);
    EXPECT_EQ(sink.acquire(), nullptr);
    EXPECT_EQ(sink.statistics().skipped, 1u);
    sink.enqueue(8, *samples[3]);
    EXPECT_NE(sink.acquire(), nullptr);
}

// Conversion waits for the paint: pictures replaced before it are decoded only, and a surface
// of no size (hidden, minimized) is offered nothing while its stream goes on decoding.
TEST_F(VideoSinkTest, ConvertsOnlyThePictureAPaintTakes)
{
    test::StreamRecipe recipe;
    recipe.frames = 6;
    recipe.keyInterval = 6;
    auto samples = samplesOf(recipe);
    ASSERT_EQ(samples.size(), 6u);

    VideoSink sink;
    int notified = 0;
    sink.setOnPictureReady([&] { ++notified; });
    sink.setTargetSize(160, 120);
    sink.reset(1);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 4; ++i) {
        sink.enqueue(1, *samples[static_cast<std::size_t>(i)],
                     start + std::chrono::milliseconds(40 * i));
    }
    auto stats = sink.statistics();
    EXPECT_EQ(stats.decoded, 4u);
    EXPECT_EQ(stats.converted, 0u);
    EXPECT_EQ(stats.replaced, 3u);
    const VideoSink::Frame* frame = sink.acquire();
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->arrival, start + std::chrono::milliseconds(120)); // the newest
    EXPECT_EQ(sink.statistics().converted, 1u);
    EXPECT_EQ(sink.acquire(), frame);
    EXPECT_EQ(sink.statistics().converted, 1u); // a repaint without a new picture

    sink.setTargetSize(0, 0);
    sink.enqueue(1, *samples[4]);
    sink.enqueue(1, *samples[5]);
    stats = sink.statistics();
    EXPECT_EQ(stats.decoded, 6u);
    EXPECT_EQ(stats.published, 4u);
    EXPECT_EQ(notified, 1);
    EXPECT_EQ(sink.acquire(), frame); // the last picture painted stays
    EXPECT_EQ(sink.statistics().converted, 1u);
}

TEST_F(VideoSinkTest, ADecodingErrorWaitsForTheNextKeyFrame)
{
    test::StreamRecipe recipe;
    recipe.frames = 8;
    recipe.keyInterval = 4;
    auto samples = samplesOf(recipe);
    ASSERT_EQ(samples.size(), 8u);
    auto broken = std::make_shared<Sample>(*samples[1]);
    std::fill(broken->data.begin() + 4, broken->data.end(), 0xFF);

    VideoSink sink;
    sink.setTargetSize(320, 240);
    sink.reset(1);
    sink.enqueue(1, *samples[0]);
    sink.enqueue(1, *broken);
    const auto afterError = sink.statistics();
    EXPECT_EQ(afterError.decodeErrors, 1u);
    sink.enqueue(1, *samples[2]);
    sink.enqueue(1, *samples[3]);
    EXPECT_EQ(sink.statistics().decoded, afterError.decoded); // skipped up to the key frame
    sink.enqueue(1, *samples[4]);
    EXPECT_EQ(sink.statistics().decoded, afterError.decoded + 1);
}

// When pictures arrive later and later against the stream's clock (decoding slower than real
// time), the sink skips to the next key frame instead of falling further behind.
TEST_F(VideoSinkTest, FallingBehindSkipsToTheNextKeyFrame)
{
    test::StreamRecipe recipe;
    recipe.frames = 30;
    recipe.keyInterval = 10;
    auto samples = samplesOf(recipe);
    ASSERT_EQ(samples.size(), 30u);

    VideoSink sink;
    sink.setTargetSize(320, 240);
    sink.reset(1);
    const auto start = std::chrono::steady_clock::now();
    const auto interval =
        std::chrono::microseconds((samples[1]->presentationTime - samples[0]->presentationTime) *
                                  1'000'000 / Sample::kTimescale);
    ASSERT_GT(interval.count(), 0);
    // Each sample reaches the sink four frame intervals after the previous one.
    for (std::size_t i = 0; i < samples.size(); ++i) {
        sink.enqueue(1, *samples[i], start + 4 * interval * static_cast<long>(i));
    }
    const auto stats = sink.statistics();
    EXPECT_GE(stats.catchUps, 2u);
    EXPECT_GE(stats.skipped, 10u);
    EXPECT_LT(stats.decoded, 20u);
    // The lag never grows past the limit by more than the samples that arrive meanwhile.
    const double limit = std::chrono::duration<double>(VideoSink::kMaximumLag).count();
    const double step = std::chrono::duration<double>(3 * interval).count();
    EXPECT_GT(stats.worstLagSeconds, limit);
    EXPECT_LE(stats.worstLagSeconds, limit + step + 1e-6);

    // On time, nothing is skipped.
    VideoSink onTime;
    onTime.setTargetSize(320, 240);
    onTime.reset(1);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        onTime.enqueue(1, *samples[i], start + interval * static_cast<long>(i));
    }
    EXPECT_EQ(onTime.statistics().decoded, 30u);
    EXPECT_EQ(onTime.statistics().catchUps, 0u);
    EXPECT_LT(onTime.statistics().worstLagSeconds, 0.001);
}

} // namespace
} // namespace kestrin::streaming
