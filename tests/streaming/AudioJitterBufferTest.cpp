#include "streaming/AudioJitterBuffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace kestrin::streaming {
namespace {

// `count` samples of `value`.
std::vector<std::int16_t> run(std::int16_t value, std::size_t count)
{
    return std::vector<std::int16_t>(count, value);
}

std::vector<std::int16_t> operator+(std::vector<std::int16_t> a, const std::vector<std::int16_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// At 1000 Hz a sample is a millisecond: the 150 ms bound is 150 samples.
TEST(AudioJitterBufferTest, TimestampsPlaceTheSamples)
{
    struct Push {
        std::uint32_t timestamp;
        std::int16_t value;
        std::size_t count;
    };
    const struct {
        const char* name;
        std::vector<Push> pushes;
        std::vector<std::int16_t> expected;
    } cases[] = {
        {"in order", {{100, 1, 20}, {120, 2, 20}}, run(1, 20) + run(2, 20)},
        {"a lost packet becomes silence",
         {{100, 1, 20}, {140, 3, 20}},
         run(1, 20) + run(0, 20) + run(3, 20)},
        {"a repeated packet is dropped",
         {{100, 1, 20}, {120, 2, 20}, {120, 2, 20}},
         run(1, 20) + run(2, 20)},
        {"a late packet whose place became silence is dropped",
         {{100, 1, 20}, {140, 3, 20}, {120, 2, 20}},
         run(1, 20) + run(0, 20) + run(3, 20)},
        {"an overlapping packet gives only what is ahead",
         {{100, 1, 20}, {110, 2, 20}},
         run(1, 20) + run(2, 10)},
        {"timestamps wrap", {{0xfffffff6u, 1, 20}, {10, 2, 20}}, run(1, 20) + run(2, 20)},
        {"a jump of more than a second is a restart, not silence",
         {{100, 1, 20}, {900000, 2, 20}},
         run(1, 20) + run(2, 20)},
        {"a jump back of more than a second too",
         {{900000, 1, 20}, {100, 2, 20}},
         run(1, 20) + run(2, 20)},
        {"a long gap is filled with no more silence than the bound",
         {{0, 1, 10}, {800, 2, 10}},
         run(0, 140) + run(2, 10)},
        {"past the bound the oldest samples go",
         {{0, 1, 100}, {100, 2, 100}},
         run(1, 50) + run(2, 100)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AudioJitterBuffer buffer(1000);
        for (const auto& push : c.pushes)
            buffer.push(push.timestamp, run(push.value, push.count));
        EXPECT_LE(buffer.held(), 150u);
        EXPECT_EQ(buffer.pull(1000), c.expected);
        EXPECT_EQ(buffer.held(), 0u);
    }
}

TEST(AudioJitterBufferTest, PlayedAudioIsNotPlayedAgain)
{
    AudioJitterBuffer buffer(1000);
    buffer.push(0, run(1, 40));
    EXPECT_EQ(buffer.pull(30), run(1, 30));
    // A repeat of what was played, with ten new samples at its end.
    buffer.push(20, run(2, 30));
    EXPECT_EQ(buffer.pull(100), run(1, 10) + run(2, 10));
    EXPECT_TRUE(buffer.pull(10).empty());
}

// A sender faster than the output (or an output that stalls) cannot make the delay grow: it
// stays at the bound, 150 ms at every rate, however long it goes on.
TEST(AudioJitterBufferTest, DelayStaysWithinTheBound)
{
    for (const int rate : {8000, 16000, 48000}) {
        SCOPED_TRACE(rate);
        AudioJitterBuffer buffer(rate);
        const auto packet = static_cast<std::size_t>(rate / 50);
        std::uint32_t timestamp = 7;
        std::uint64_t pushed = 0;
        for (int i = 0; i < 500; ++i) {
            buffer.push(timestamp, run(static_cast<std::int16_t>(i), packet));
            timestamp += static_cast<std::uint32_t>(packet);
            pushed += packet;
            // The output takes half of what arrives.
            if (i % 2 == 0) buffer.pull(packet);
            ASSERT_LE(buffer.held(), static_cast<std::size_t>(rate) * 150 / 1000);
        }
        EXPECT_EQ(buffer.capacity(), static_cast<std::size_t>(rate) * 150 / 1000);
        EXPECT_EQ(buffer.held(), buffer.capacity());
        EXPECT_EQ(buffer.dropped() + buffer.held() + 250 * packet, pushed);
        // What is held is the newest audio: the last packet's samples come last.
        const auto held = buffer.pull(buffer.capacity());
        EXPECT_EQ(held.back(), 499);
    }
}

TEST(AudioJitterBufferTest, ABoundBeyondTheLongestIsCut)
{
    AudioJitterBuffer buffer(8000, std::chrono::milliseconds(2000));
    EXPECT_EQ(buffer.capacity(), 1200u);
}

TEST(AudioJitterBufferTest, ClearForgetsTheTimeline)
{
    AudioJitterBuffer buffer(1000);
    buffer.push(100, run(1, 20));
    buffer.clear();
    // Without clearing, 100 would be a repeat and dropped.
    buffer.push(100, run(2, 20));
    EXPECT_EQ(buffer.pull(100), run(2, 20));
}

} // namespace
} // namespace kestrin::streaming
