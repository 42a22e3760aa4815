/*
 * Holds recorded samples back until they are due. wait() adds up the recording time from RTP time
 * stamps and measures it against an anchor: a moment on the steady clock paired with a recording
 * time and a pacing time. A rate change clears the anchor and a large gap replaces it, while the
 * pacing clock runs on from its last value. One lock guards the state, and a condition variable
 * lets cancel() end a wait early.
 */
#include "streaming/SamplePacer.h"

#include "base/Text.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace kestrin::streaming {

void SamplePacer::setRate(double rate)
{
    std::lock_guard lock(m_lock);
    // Written as a negation so that NaN is refused too. A wait already under way keeps the due
    // time it computed at the old rate.
    if (!(rate > 0) || rate == m_rate) return;
    m_rate = rate;
    // The next sample anchors the pacing anew at the new rate.
    m_anchor = {};
}

double SamplePacer::rate() const
{
    std::lock_guard lock(m_lock);
    return m_rate;
}

std::optional<std::int64_t> SamplePacer::wait(const Sample& sample)
{
    std::unique_lock lock(m_lock);
    if (m_cancel) return std::nullopt;
    const auto timestamp = static_cast<std::uint32_t>(sample.presentationTime);
    const auto now = SteadyClock::now();
    if (!m_started) {
        m_started = true;
        m_ticks = 0;
        m_lastPace = 0;
        m_lastTimestamp = timestamp;
        m_anchor = now;
        m_anchorTicks = 0;
        m_paceTicks = 0;
        return m_lastPace;
    }
    // RTP time wraps at 32 bits; the signed difference is the step.
    const std::int64_t step =
        std::max<std::int64_t>(0, static_cast<std::int32_t>(timestamp - m_lastTimestamp));
    // A step from 4294967040 to 2744 counts as 3000 ticks across the wrap; a step back counts as
    // 0.
    m_lastTimestamp = timestamp;
    m_ticks += step;
    const auto anchorHere = [&] {
        m_anchor = now;
        m_anchorTicks = m_ticks;
        m_paceTicks = m_lastPace + std::llround(static_cast<double>(step) / m_rate);
        m_lastPace = m_paceTicks;
        return m_lastPace;
    };
    // After a rate change the pacing restarts here, its clock running on.
    if (m_anchor == SteadyClock::time_point{}) return anchorHere();
    // Measured from the anchor rather than step by step, so rounding does not add up. At rate 2,
    // 180000 ticks past the anchor become 90000, due one second after it.
    const double paced = static_cast<double>(m_ticks - m_anchorTicks) / m_rate;
    const auto due = m_anchor + std::chrono::duration_cast<SteadyClock::duration>(
                                    std::chrono::duration<double>(paced / Sample::kTimescale));
    if (due - now > kLongestWait || now - due > kLongestWait) return anchorHere();
    m_lastPace = m_paceTicks + std::llround(paced);
    const std::int64_t pace = m_lastPace;
    // The lock is released while waiting, so the other methods stay callable. A due time already
    // past returns at once.
    if (m_cancelled.wait_until(lock, due, [this] { return m_cancel; })) return std::nullopt;
    return pace;
}

void SamplePacer::cancel()
{
    {
        std::lock_guard lock(m_lock);
        // Set under the lock, so a waiter between its check and its sleep cannot miss the
        // notification. Nothing resets it.
        m_cancel = true;
    }
    m_cancelled.notify_all();
}

std::chrono::milliseconds SamplePacer::played() const
{
    std::lock_guard lock(m_lock);
    return std::chrono::milliseconds(m_ticks * 1000 / Sample::kTimescale);
}

std::optional<double> SamplePacer::parseScale(std::optional<std::string_view> header)
{
    if (!header) return std::nullopt;
    const auto text = text::trim(*header);
    double value = 0;
    const auto [end, error] =
        std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
    // The whole text must be the number: "2.0" gives 2, while "2x" and "1e3" stop early and are
    // refused. The finite check is needed because from_chars accepts "inf".
    if (error != std::errc() || end != text.data() + text.size() || !(value > 0) ||
        !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

} // namespace kestrin::streaming
