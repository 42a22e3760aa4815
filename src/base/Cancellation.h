#pragma once

#include <functional>
#include <mutex>
#include <utility>

namespace kestrin {

// Stops blocking work from another thread. The work names what ends its current wait (closing
// its connection, say) and asks between its steps whether to go on; the thread that started it
// calls `cancel`. Shared by both, usually through a shared_ptr.
class Cancellation {
public:
    // Runs the registered stop, at most once. Safe from any thread. The stop runs under the
    // lock, so that once `clearStop` returns it is neither running nor will run: what it stops
    // may then go away. A stop must therefore not call back into this object.
    void cancel()
    {
        std::lock_guard guard(m_lock);
        if (m_cancelled) return;
        m_cancelled = true;
        if (m_stop) std::exchange(m_stop, nullptr)();
    }
    bool cancelled() const
    {
        std::lock_guard guard(m_lock);
        return m_cancelled;
    }
    // `stop` runs on `cancel`, or at once when that already happened. The work clears it before
    // what it stops goes away.
    void setStop(std::function<void()> stop)
    {
        {
            std::lock_guard guard(m_lock);
            if (!m_cancelled) {
                m_stop = std::move(stop);
                return;
            }
        }
        stop();
    }
    void clearStop()
    {
        std::lock_guard guard(m_lock);
        m_stop = nullptr;
    }

private:
    mutable std::mutex m_lock; // guards m_cancelled, m_stop
    bool m_cancelled = false;
    std::function<void()> m_stop;
};

} // namespace kestrin
