/*
 * Guards one jitter buffer with a mutex between the thread that pushes audio and the one that
 * pulls it, creating it on the first push accepted after a reset.
 */
#include "streaming/HeardAudio.h"

namespace kestrin::streaming {

void HeardAudio::push(std::uint64_t generation, std::uint32_t rtpTimestamp,
                      std::span<const std::int16_t> samples, int rate)
{
    if (rate <= 0) return;
    std::lock_guard lock(m_lock);
    if (generation != m_generation) return;
    if (!m_buffer || rate != m_rate) {
        // Replaces any existing buffer, so samples still queued at the old rate are discarded and
        // never pulled at the new one.
        m_buffer.emplace(rate);
        m_rate = rate;
    }
    m_buffer->push(rtpTimestamp, samples);
}

std::vector<std::int16_t> HeardAudio::pull(std::size_t count)
{
    std::lock_guard lock(m_lock);
    if (!m_buffer) return {};
    return m_buffer->pull(count);
}

int HeardAudio::rate() const
{
    std::lock_guard lock(m_lock);
    return m_rate;
}

void HeardAudio::reset(std::uint64_t generation)
{
    std::lock_guard lock(m_lock);
    m_generation = generation;
    m_buffer.reset();
    m_rate = 0;
}

} // namespace kestrin::streaming
