#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace kestrin::test {

// Lines a peer's thread reports, in order, for a test that waits until one has come.
class WaitableLog
{
public:
    void add(std::string entry)
    {
        // Notified under the lock: a waiter may destroy this object as soon as it wakes.
        std::lock_guard guard(m_lock);
        m_log.push_back(std::move(entry));
        m_changed.notify_all();
    }

    bool waitFor(const std::string& entry, std::chrono::milliseconds patience)
    {
        std::unique_lock guard(m_lock);
        return m_changed.wait_for(guard, patience, [&] {
            return std::find(m_log.begin(), m_log.end(), entry) != m_log.end();
        });
    }

    std::vector<std::string> log()
    {
        std::lock_guard guard(m_lock);
        return m_log;
    }

private:
    std::mutex m_lock; // guards m_log
    std::condition_variable m_changed;
    std::vector<std::string> m_log;
};

} // namespace kestrin::test
