#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace kestrin::window {

// A running timer; destroying it cancels it. A timer may be destroyed from inside its own
// firing.
class Timer
{
public:
    virtual ~Timer() = default;
};

// The window's time: timers that fire on the main thread, and the time of day for what the
// window shows. The program's is the event loop's; tests move a fake one by hand.
class Clock
{
public:
    using TimePoint = std::chrono::system_clock::time_point;
    virtual ~Clock() = default;

    // Runs `fire` on the main thread once `delay` has passed, and again every `delay` when
    // `repeats`, until the returned timer is destroyed.
    virtual std::unique_ptr<Timer> start(std::chrono::milliseconds delay, bool repeats,
                                         std::function<void()> fire) = 0;
    virtual TimePoint now() const = 0;
    // Time that only moves forward, for measuring short spans (the time of day may jump).
    virtual std::chrono::steady_clock::time_point monotonic() const = 0;
};

} // namespace kestrin::window
