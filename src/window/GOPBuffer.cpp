/*
 * Keeps the decodable run of samples from the latest key frame on, behind one mutex. Streams
 * append under their generation number, and copy hands out shared pointers, not sample data.
 */
#include "window/GOPBuffer.h"

#include "streaming/FrameGrabber.h"

namespace kestrin::window {

void GOPBuffer::reset(std::uint64_t generation)
{
    std::vector<std::shared_ptr<const streaming::Sample>> released;
    {
        std::lock_guard lock(m_lock);
        m_generation = generation;
        released.swap(m_samples);
    }
}

void GOPBuffer::append(std::uint64_t generation, std::shared_ptr<const streaming::Sample> sample)
{
    if (!sample) return;
    const bool key = streaming::FrameGrabber::isKeyframe(*sample);
    // Declared before the lock, so it is destroyed after it: old samples are freed without holding
    // up other threads.
    std::vector<std::shared_ptr<const streaming::Sample>> released;
    std::lock_guard lock(m_lock);
    if (generation != m_generation) return;
    if (key) {
        released.swap(m_samples);
        m_samples.reserve(64);
        m_samples.push_back(std::move(sample));
    } else if (!m_samples.empty() && m_samples.size() < kMaximumSamples) {
        m_samples.push_back(std::move(sample));
    }
}

std::vector<std::shared_ptr<const streaming::Sample>> GOPBuffer::copy() const
{
    std::lock_guard lock(m_lock);
    return m_samples;
}

} // namespace kestrin::window
