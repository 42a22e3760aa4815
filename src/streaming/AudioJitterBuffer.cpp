/*
 * Queues samples between push and pull, comparing each packet's timestamp with the one expected
 * next to decide whether to pad, cut or simply append. Pulling leaves that expectation alone, so
 * an emptied buffer still places later packets correctly; clearing forgets it, so the next packet
 * is taken at any timestamp.
 */
#include "streaming/AudioJitterBuffer.h"

#include <algorithm>
#include <cassert>

namespace kestrin::streaming {

// Multiplying before dividing keeps precision: 11025 samples per second at 150 ms gives 1653.
AudioJitterBuffer::AudioJitterBuffer(int rate, std::chrono::milliseconds bound)
    : m_rate(rate),
      m_capacity(static_cast<std::size_t>(rate) *
                 static_cast<std::size_t>(
                     std::clamp(bound, std::chrono::milliseconds(1), kLongest).count()) /
                 1000)
{
    assert(rate > 0);
}

void AudioJitterBuffer::push(std::uint32_t timestamp, std::span<const std::int16_t> samples)
{
    if (samples.empty()) return;
    std::size_t skip = 0;
    if (m_next) {
        // Serial-number arithmetic (RFC 3550 §5.1): timestamps wrap at 2^32.
        const auto offset = static_cast<std::int32_t>(timestamp - *m_next);
        if (offset < -m_rate || offset > m_rate) {
            // Restart: carry on from here.
        } else if (offset < 0) {
            // With 1160 expected, 240 samples stamped 1000 lose their first 160 and add 80.
            skip = static_cast<std::size_t>(-static_cast<std::int64_t>(offset));
            if (skip >= samples.size()) return;
        } else if (offset > 0) {
            // Silence for the missing packets, but never more than the buffer holds: the
            // oldest would be dropped for it at once.
            const auto gap = std::min<std::size_t>(static_cast<std::size_t>(offset), m_capacity);
            m_samples.insert(m_samples.end(), gap, 0);
        }
    }
    m_samples.insert(m_samples.end(), samples.begin() + static_cast<std::ptrdiff_t>(skip),
                     samples.end());
    // Taken from the packet, not the queue, so it holds after a restart too.
    m_next = timestamp + static_cast<std::uint32_t>(samples.size());
    trim();
}

std::vector<std::int16_t> AudioJitterBuffer::pull(std::size_t count)
{
    const auto taken = std::min(count, m_samples.size());
    std::vector<std::int16_t> result(m_samples.begin(),
                                     m_samples.begin() + static_cast<std::ptrdiff_t>(taken));
    m_samples.erase(m_samples.begin(), m_samples.begin() + static_cast<std::ptrdiff_t>(taken));
    return result;
}

void AudioJitterBuffer::clear()
{
    m_samples.clear();
    m_next.reset();
}

void AudioJitterBuffer::trim()
{
    if (m_samples.size() <= m_capacity) return;
    const auto excess = m_samples.size() - m_capacity;
    m_samples.erase(m_samples.begin(), m_samples.begin() + static_cast<std::ptrdiff_t>(excess));
    // Silence inserted for gaps counts as dropped too.
    m_dropped += excess;
}

} // namespace kestrin::streaming
