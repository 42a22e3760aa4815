#include "base/Dispatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>

namespace kestrin {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Delayed tasks run in order of their due times, whatever the order they were handed in, and
// none runs early.
TEST(DispatchTest, DelayedTasksRunWhenDueInDueOrderThread)
{
    std::mutex lock;
    std::vector<int> order;
    std::vector<Clock::duration> lateness;
    const auto start = Clock::now();
    const std::chrono::milliseconds delays[] = {300ms, 100ms, 200ms, 0ms};
    for (int i = 0; i < 4; ++i) {
        const auto delay = delays[i];
        Dispatch::backgroundAfter(delay, Priority::utility, [&, i, delay] {
            std::lock_guard guard(lock);
            order.push_back(i);
            lateness.push_back(Clock::now() - start - delay);
            if (order.size() == 4) Dispatch::main([] {});
        });
    }
    const bool done = RunLoop::main().runUntil(
        [&] {
            std::lock_guard guard(lock);
            return order.size() == 4;
        },
        start + 10s);
    ASSERT_TRUE(done);
    std::lock_guard guard(lock);
    EXPECT_EQ(order, (std::vector<int>{3, 1, 2, 0}));
    for (const auto late : lateness)
        EXPECT_GE(late, 0ms);
}

} // namespace
} // namespace kestrin
