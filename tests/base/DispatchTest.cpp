#include "base/Dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kestrin {
namespace {

using namespace std::chrono_literals;

TEST(DispatchTest, BackgroundWorkHopsBackToTheMainRunLoop)
{
    std::atomic<bool> ranOnWorker{false};
    std::vector<int> order;
    const auto mainThread = std::this_thread::get_id();
    for (int i = 0; i < 5; ++i) {
        Dispatch::background(Priority::userInitiated, [&, i] {
            ranOnWorker = std::this_thread::get_id() != mainThread;
            Dispatch::main([&order, i] { order.push_back(i); });
        });
    }
    const bool done = RunLoop::main().runUntil([&] { return order.size() == 5; },
                                               std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(done);
    EXPECT_TRUE(ranOnWorker);
}

// An answer that arrives after its window closed must not reach the window.
TEST(DispatchTest, AnswersQueuedForAnOwnerThatEndedAreDropped)
{
    std::vector<std::string> ran;
    auto kept = std::make_unique<Lifetime>();
    auto ended = std::make_unique<Lifetime>();
    Dispatch::main(kept->token(), [&] { ran.push_back("kept"); });
    Dispatch::main(ended->token(), [&] { ran.push_back("ended"); });
    auto lateAnswer =
        ended->guard([&](int value) { ran.push_back("guarded " + std::to_string(value)); });
    auto liveAnswer =
        kept->guard([&](int value) { ran.push_back("guarded " + std::to_string(value)); });
    ended.reset();
    lateAnswer(1);
    liveAnswer(2);
    RunLoop::main().runUntil(std::chrono::steady_clock::now() + 50ms);
    EXPECT_EQ(ran, (std::vector<std::string>{"guarded 2", "kept"}));
}

// Door opening once queued behind name lookups that never returned and long searches.
TEST(DispatchTest, InteractiveWorkIsNotHeldUpByABusyPool)
{
    // Shared with the blocked tasks, which may outlive this test if something goes wrong.
    struct Gate {
        std::mutex lock;
        std::condition_variable released;
        bool release = false;
        std::atomic<int> finished{0};
    };
    auto gate = std::make_shared<Gate>();
    for (int i = 0; i < 40; ++i) {
        Dispatch::background(i % 2 ? Priority::utility : Priority::userInitiated, [gate] {
            std::unique_lock hold(gate->lock);
            gate->released.wait(hold, [&] { return gate->release; });
            ++gate->finished;
        });
    }
    auto opened = std::make_shared<std::atomic<bool>>(false);
    Dispatch::background(Priority::interactive, [opened] { *opened = true; });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!*opened && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(*opened);
    {
        std::lock_guard hold(gate->lock);
        gate->release = true;
    }
    gate->released.notify_all();
    while (gate->finished < 40 && std::chrono::steady_clock::now() < deadline + 20s)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(gate->finished, 40);
}

TEST(DispatchTest, SerialQueueRunsInCallOrderOneAtATimeThread)
{
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    {
        SerialQueue queue("ptz");
        for (int i = 0; i < 50; ++i) {
            queue.async([&, i] {
                if (running.fetch_add(1) != 0) overlapped = true;
                std::this_thread::sleep_for(100us);
                order.push_back(i);
                running.fetch_sub(1);
            });
        }
    } // the destructor drains the queue
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
    EXPECT_FALSE(overlapped);
}

TEST(DispatchTest, RunLoopReturnsAtItsDeadline)
{
    RunLoop loop;
    const auto start = std::chrono::steady_clock::now();
    loop.runUntil(start + 50ms);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

} // namespace
} // namespace kestrin
