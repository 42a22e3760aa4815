#pragma once

#include "base/Dispatch.h"
#include "window/Executor.h"

#include <chrono>
#include <deque>

namespace kestrin::test {

// Background work held until the test runs it, on the test's thread, in submission order.
class FakeExecutor final : public window::Executor
{
public:
    void background(Priority, Task task) override { m_tasks.push_back(std::move(task)); }
    std::size_t pending() const { return m_tasks.size(); }
    // Runs the held work (and work it submits), then the answers it queued for the main thread.
    void runAll()
    {
        while (!m_tasks.empty()) {
            Task task = std::move(m_tasks.front());
            m_tasks.pop_front();
            task();
        }
        RunLoop::main().runUntil(std::chrono::steady_clock::now());
    }

private:
    std::deque<Task> m_tasks;
};

} // namespace kestrin::test
