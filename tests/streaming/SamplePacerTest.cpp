/*
 * Drives SamplePacer with bare timestamps on the real clock. The first sample sets the starting
 * point, and later waits return a timestamp scaled by the rate, or nothing once cancelled.
 */
#include "streaming/SamplePacer.h"

#include <gtest/gtest.h>

#include <thread>

namespace kestrin::streaming {
namespace {

using namespace std::chrono_literals;

Sample at(std::int64_t timestamp)
{
    Sample sample;
    sample.presentationTime = timestamp;
    return sample;
}

// 90 kHz ticks of one picture at 25 per second.
constexpr std::int64_t kFrame = 3600;

// At rate 8 a step of 3600 ticks is paced as 450, at half speed as 7200. The played time stays 120
// ms in both, since it counts the recording.
TEST(SamplePacerTest, CountsRecordingTimeAndPacesOnAClockSlowedByTheRate)
{
    const struct {
        const char* name;
        double rate;
        std::uint32_t first; // RTP time of the first picture
    } cases[] = {
        {"eight times as fast", 8, 1000},
        {"half speed", 0.5, 1000},
        {"across the 32-bit wrap", 8, 0xFFFFFFFFu - kFrame},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SamplePacer pacer;
        pacer.setRate(c.rate);
        std::vector<std::int64_t> paced;
        for (std::uint32_t i = 0; i < 4; ++i) {
            // The cast wraps the sum to 32 bits: in the last case the third picture has timestamp
            // 3599.
            const auto timestamp = static_cast<std::uint32_t>(c.first + i * kFrame);
            const auto pace = pacer.wait(at(timestamp));
            ASSERT_TRUE(pace);
            paced.push_back(*pace);
        }
        EXPECT_EQ(pacer.played(), 3 * 40ms);
        for (std::size_t i = 0; i < paced.size(); ++i) {
            EXPECT_EQ(paced[i],
                      static_cast<std::int64_t>(static_cast<double>(i * kFrame) / c.rate));
        }
    }
}

TEST(SamplePacerTest, AGapInTheRecordingIsNotWaitedFor)
{
    SamplePacer pacer;
    ASSERT_TRUE(pacer.wait(at(0)));
    // Ten minutes on: the next recording, shown at once, its time counted.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(pacer.wait(at(600 * Sample::kTimescale)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, SamplePacer::kLongestWait);
    EXPECT_EQ(pacer.played(), 600s);
}

TEST(SamplePacerTest, CancelEndsAWaitAndEveryLaterOne)
{
    SamplePacer pacer;
    ASSERT_TRUE(pacer.wait(at(0)));
    std::thread stopper([&] {
        std::this_thread::sleep_for(20ms);
        pacer.cancel();
    });
    // Due 1.5 s from now: the wait ends when cancelled.
    EXPECT_FALSE(pacer.wait(at(Sample::kTimescale * 3 / 2)));
    // Joined before the pacer goes out of scope; the check above is an EXPECT so that this line is
    // always reached.
    stopper.join();
    // Cancelling is permanent.
    EXPECT_FALSE(pacer.wait(at(Sample::kTimescale * 3 / 2 + kFrame)));
}

} // namespace
} // namespace kestrin::streaming
