#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace kestrin::streaming {

// The received audio of a listened-to stream between its RTP packets and the sound output,
// placed by RTP timestamp so that the sender's clock paces it: a gap (a lost packet) becomes
// silence, a packet that comes late or twice gives only what is still ahead of the audio
// already held or played. It never holds more than its bound: when packets come faster than
// the output takes them, the oldest samples go, so the delay cannot grow.
//
// Not thread-safe: its owner locks it (the session thread pushes, the audio output pulls).
class AudioJitterBuffer final
{
public:
    static constexpr std::chrono::milliseconds kLongest{150};

    // `rate` samples per second, which is also the RTP clock rate; `bound` at most kLongest.
    explicit AudioJitterBuffer(int rate, std::chrono::milliseconds bound = kLongest);

    // Mono samples whose first has `timestamp`. A jump of more than a second either way is
    // the sender starting again (a new source or a restart): the held audio stays and the new
    // audio follows it.
    void push(std::uint32_t timestamp, std::span<const std::int16_t> samples);
    // Up to `count` samples, oldest first; fewer (none) when fewer are held.
    std::vector<std::int16_t> pull(std::size_t count);
    void clear();

    std::size_t held() const { return m_samples.size(); }
    std::size_t capacity() const { return m_capacity; }
    // Samples dropped to keep within the bound, since construction.
    std::uint64_t dropped() const { return m_dropped; }

private:
    void trim();

    const int m_rate;
    const std::size_t m_capacity;
    std::deque<std::int16_t> m_samples;
    // The timestamp the sample after the last held or played one has; none before the first.
    std::optional<std::uint32_t> m_next;
    std::uint64_t m_dropped = 0;
};

} // namespace kestrin::streaming
