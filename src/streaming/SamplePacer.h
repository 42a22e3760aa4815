#pragma once

#include "streaming/Sample.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

namespace kestrin::streaming {

// Paces a played-back recording by its time stamps at a rate (2: twice as fast), on the
// stream's thread, whatever pace the device sends at: a recorder that bursts ahead is held
// back, one that falls behind is followed without a burst to catch up. Also counts the
// recording time played, which the window's clock shows.
class SamplePacer
{
public:
    // A sample due further ahead than this, or late by more, restarts the pacing at it: a
    // gap between two recordings or a stall of the device, not a picture to wait for.
    static constexpr std::chrono::milliseconds kLongestWait{2000};

    // The rate while none was set: normal speed.
    void setRate(double rate);
    double rate() const;
    // Waits until `sample` is due (the stream's thread) and returns its time on the pacing
    // clock in Sample::kTimescale ticks, which runs `rate` times slower than the recording's
    // time; absent once cancelled.
    std::optional<std::int64_t> wait(const Sample& sample);
    // Ends every wait now and later. Any thread.
    void cancel();
    // The recording time from the first sample to the newest one. Any thread.
    std::chrono::milliseconds played() const;

    // The speed a Scale header of a PLAY answer names (RFC 2326 §12.34: a positive decimal;
    // reverse playback is not ours), absent when it is missing or no such number.
    static std::optional<double> parseScale(std::optional<std::string_view> header);

private:
    using SteadyClock = std::chrono::steady_clock;

    mutable std::mutex m_lock; // guards every field below
    std::condition_variable m_cancelled;
    bool m_cancel = false;
    double m_rate = 1;
    bool m_started = false;
    std::uint32_t m_lastTimestamp = 0;
    std::int64_t m_ticks = 0;       // recording time of the newest sample since the first
    std::int64_t m_anchorTicks = 0; // recording time where the pacing was last anchored
    SteadyClock::time_point m_anchor;
    std::int64_t m_paceTicks = 0; // pacing clock at the anchor
    std::int64_t m_lastPace = 0;  // pacing clock of the newest sample
};

} // namespace kestrin::streaming
