#pragma once

#include "window/Clock.h"

namespace kestrin::ui {

// The event loop's timers and the system's time of day, for the window's logic.
class QtClock final : public window::Clock
{
public:
    std::unique_ptr<window::Timer> start(std::chrono::milliseconds delay, bool repeats,
                                         std::function<void()> fire) override;
    TimePoint now() const override { return std::chrono::system_clock::now(); }
    std::chrono::steady_clock::time_point monotonic() const override
    {
        return std::chrono::steady_clock::now();
    }
};

// The one the program uses; main thread.
QtClock& qtClock();

} // namespace kestrin::ui
