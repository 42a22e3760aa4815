#pragma once

#include "window/Clock.h"

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace kestrin::test {

// Timers on a clock the test moves by hand. `wall` is the time of day `now` reports; `advance`
// moves it along with the timers, and a test may also set it outright.
class FakeClock final : public window::Clock
{
public:
    TimePoint wall{};

    std::unique_ptr<window::Timer> start(std::chrono::milliseconds delay, bool repeats,
                                         std::function<void()> fire) override
    {
        auto entry =
            std::make_shared<Entry>(Entry{m_elapsed + delay, delay, repeats, std::move(fire)});
        m_entries.push_back(entry);
        return std::make_unique<Handle>(entry);
    }
    TimePoint now() const override { return wall; }
    std::chrono::steady_clock::time_point monotonic() const override
    {
        return std::chrono::steady_clock::time_point(m_elapsed);
    }

    // Fires, in order, every timer that falls due within `by`.
    void advance(std::chrono::milliseconds by)
    {
        const auto end = m_elapsed + by;
        while (auto next = earliest(end)) {
            wall += next->due - m_elapsed;
            m_elapsed = next->due;
            fire(*next);
        }
        wall += end - m_elapsed;
        m_elapsed = end;
    }
    // Fires the timer due first at once, as if its time had come. False when none is running.
    bool fireNext()
    {
        auto next = earliest(std::nullopt);
        if (!next) return false;
        fire(*next);
        return true;
    }
    // The interval of the timer due first, if any is running.
    std::optional<std::chrono::milliseconds> nextDelay() const
    {
        auto next = earliest(std::nullopt);
        if (!next) return std::nullopt;
        return next->interval;
    }
    std::size_t running() const
    {
        std::size_t count = 0;
        for (const auto& entry : m_entries)
            count += entry->cancelled ? 0 : 1;
        return count;
    }

private:
    struct Entry {
        std::chrono::milliseconds due, interval;
        bool repeats;
        std::function<void()> fire;
        bool cancelled = false;
    };
    class Handle final : public window::Timer
    {
    public:
        explicit Handle(std::shared_ptr<Entry> entry) : m_entry(std::move(entry)) {}
        ~Handle() override { m_entry->cancelled = true; }

    private:
        std::shared_ptr<Entry> m_entry;
    };

    std::shared_ptr<Entry> earliest(std::optional<std::chrono::milliseconds> until) const
    {
        std::shared_ptr<Entry> next;
        for (const auto& entry : m_entries) {
            if (entry->cancelled || (until && entry->due > *until)) continue;
            if (!next || entry->due < next->due) next = entry;
        }
        return next;
    }
    static void fire(Entry& entry)
    {
        if (entry.repeats) {
            entry.due += entry.interval;
        } else {
            entry.cancelled = true;
        }
        const auto action = entry.fire; // the timer may be destroyed while it fires
        action();
    }

    std::chrono::milliseconds m_elapsed{0};
    std::vector<std::shared_ptr<Entry>> m_entries;
};

} // namespace kestrin::test
