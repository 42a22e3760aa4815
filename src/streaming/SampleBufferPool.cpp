#include "streaming/SampleBufferPool.h"

#include <algorithm>

namespace kestrin::streaming {

namespace {

// A sample that returns its bytes to the pool that lent them once it goes. Made together with
// its shared count, one allocation a sample instead of two (a sample with a deleter of its own).
struct LentSample final : Sample {
    explicit LentSample(std::shared_ptr<SampleBufferPool> lender) : pool(std::move(lender)) {}
    ~LentSample() { pool->give(std::move(data)); }
    LentSample(const LentSample&) = delete;
    LentSample& operator=(const LentSample&) = delete;

    std::shared_ptr<SampleBufferPool> pool;
};

} // namespace

std::shared_ptr<SampleBufferPool> SampleBufferPool::create()
{
    auto pool = std::shared_ptr<SampleBufferPool>(new SampleBufferPool());
    pool->m_free.reserve(kMaximumBuffers);
    return pool;
}

SampleBufferPool::Bytes SampleBufferPool::take(std::size_t capacity)
{
    Bytes buffer;
    {
        std::lock_guard lock(m_lock);
        auto best = m_free.end();
        auto largest = m_free.end();
        for (auto it = m_free.begin(); it != m_free.end(); ++it) {
            const std::size_t room = it->capacity();
            if (room >= capacity && (best == m_free.end() || room < best->capacity())) best = it;
            if (largest == m_free.end() || room > largest->capacity()) largest = it;
        }
        const auto chosen = best != m_free.end() ? best : largest;
        if (chosen != m_free.end()) {
            buffer.swap(*chosen);
            m_bytes -= buffer.capacity();
            // The last element fills the gap: the order of kept buffers does not matter.
            if (chosen != m_free.end() - 1) chosen->swap(m_free.back());
            m_free.pop_back();
        }
        if (buffer.capacity() >= capacity && buffer.capacity() > 0)
            ++m_counters.reused;
        else
            ++m_counters.allocated;
    }
    buffer.reserve(capacity);
    return buffer;
}

void SampleBufferPool::give(Bytes&& buffer)
{
    Bytes released;
    released.swap(buffer);
    if (released.capacity() == 0) return;
    released.clear();
    std::lock_guard lock(m_lock);
    if (m_free.size() >= kMaximumBuffers || m_bytes + released.capacity() > kMaximumBytes) return;
    m_bytes += released.capacity();
    m_free.push_back(std::move(released));
}

std::shared_ptr<Sample> SampleBufferPool::wrap(Bytes&& data)
{
    auto sample = std::make_shared<LentSample>(shared_from_this());
    sample->data = std::move(data);
    return sample;
}

void SampleBufferPool::reserveMore(Bytes& buffer, std::size_t extra)
{
    const std::size_t needed = buffer.size() + extra;
    if (needed <= buffer.capacity()) return;
    // Headroom, so that the next unit a little larger than this one fits a kept buffer.
    Bytes larger = take(std::max(needed + needed / 2, buffer.capacity() * 2));
    larger.assign(buffer.begin(), buffer.end());
    give(std::move(buffer));
    buffer.swap(larger);
}

SampleBufferPool::Counters SampleBufferPool::counters() const
{
    std::lock_guard lock(m_lock);
    return m_counters;
}

std::size_t SampleBufferPool::keptBytes() const
{
    std::lock_guard lock(m_lock);
    return m_bytes;
}

} // namespace kestrin::streaming
