/*
 * Keeps the samples from the latest key frame on under one mutex, so that a copy taken on another
 * thread starts where decoding can.
 */
#include "streaming/GOPBuffer.h"

#include "streaming/FrameGrabber.h"

#include <algorithm>

namespace kestrin::streaming {

void GOPBuffer::reset(std::uint64_t generation)
{
    // Outlives the inner block, so the old samples are let go after the mutex is unlocked.
    std::vector<std::shared_ptr<const Sample>> released;
    {
        std::lock_guard lock(m_lock);
        m_generation = generation;
        released.swap(m_samples);
        m_bytes = 0;
        m_full = false;
    }
}

void GOPBuffer::append(std::uint64_t generation, std::shared_ptr<const Sample> sample)
{
    if (!sample) return;
    const bool key = FrameGrabber::isKeyframe(*sample);
    // Declared before the lock and so destroyed after it: the replaced group is released outside
    // the mutex.
    std::vector<std::shared_ptr<const Sample>> released;
    std::lock_guard lock(m_lock);
    if (generation != m_generation) return;
    const std::size_t size = sample->data.size();
    if (key) {
        released.swap(m_samples);
        m_samples.reserve(64);
        m_bytes = size;
        m_full = false;
        m_samples.push_back(std::move(sample));
    } else if (!m_samples.empty() && !m_full) {
        // A key frame is taken at any size, so m_bytes may already exceed the limit; the min stops
        // the subtraction from wrapping (70 MiB held leaves room for 0 bytes).
        if (m_samples.size() < kMaximumSamples && size <= kMaximumBytes - std::min(m_bytes, kMaximumBytes)) {
            m_bytes += size;
            m_samples.push_back(std::move(sample));
        } else {
            m_full = true;
        }
    }
}

std::vector<std::shared_ptr<const Sample>> GOPBuffer::copy() const
{
    std::lock_guard lock(m_lock);
    return m_samples;
}

} // namespace kestrin::streaming
