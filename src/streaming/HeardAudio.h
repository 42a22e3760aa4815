#pragma once

#include "streaming/AudioJitterBuffer.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace kestrin::streaming {

// The audio of a listened-to tile on its way to the sound output: the jitter buffer of the newest
// stream generation, filled on the stream's thread and emptied on the output's, so that audio
// never waits for the main thread. Every function may be called from any thread.
class HeardAudio final
{
public:
    // Samples of `generation` at `rate`, the first with `rtpTimestamp`; those of any other
    // generation are dropped. Another rate than before starts the buffer afresh.
    void push(std::uint64_t generation, std::uint32_t rtpTimestamp,
              std::span<const std::int16_t> samples, int rate);
    // Up to `count` samples at `rate()`, oldest first.
    std::vector<std::int16_t> pull(std::size_t count);
    // Samples per second of what `pull` gives; 0 before any audio.
    int rate() const;
    // From now on only `generation` is taken, and what is held goes (a new stream, or muted).
    void reset(std::uint64_t generation);

private:
    mutable std::mutex m_lock; // guards m_generation, m_rate, m_buffer
    std::uint64_t m_generation = 0;
    int m_rate = 0;
    std::optional<AudioJitterBuffer> m_buffer;
};

} // namespace kestrin::streaming
