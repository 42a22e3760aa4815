#pragma once

#include "streaming/Sample.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace kestrin::streaming {

// The byte buffers of one stream's access units, handed back when the last holder of a sample
// lets it go (the decoder's queue, the GOP buffer that keeps a group for snapshots, a snapshot's
// copy) and handed out again for the units that follow, so that a stream in its steady state
// assembles its pictures without asking the allocator for megabytes a picture. A group's
// samples come back together when the next key frame replaces them; the pool holds about one
// group's buffers then, no more than the allocator would have kept cached.
//
// take() runs on the assembler's thread; give() on whichever thread drops a sample last.
class SampleBufferPool : public std::enable_shared_from_this<SampleBufferPool>
{
public:
    using Bytes = std::vector<std::uint8_t>;

    // Past either limit a buffer handed back is freed instead of kept: a burst of large units
    // (a camera switching to a higher rate, a long group at 60 pictures a second) must not stay
    // pinned for the rest of the session.
    static constexpr std::size_t kMaximumBuffers = 128;
    static constexpr std::size_t kMaximumBytes = 32 * 1024 * 1024;

    struct Counters {
        std::uint64_t allocated = 0; // buffers the allocator had to make (or enlarge)
        std::uint64_t reused = 0;    // buffers handed out again
    };

    static std::shared_ptr<SampleBufferPool> create();

    // An empty buffer with room for `capacity` bytes: the smallest kept one that has it,
    // else the largest kept one enlarged, else a new one.
    Bytes take(std::size_t capacity);
    // Keeps `buffer`'s storage for a later take(), within the limits.
    void give(Bytes&& buffer);
    // A sample that takes over `data` and hands it back here when its last holder drops it.
    std::shared_ptr<Sample> wrap(Bytes&& data);
    // Gives `buffer` room for `extra` bytes more, as vector growth would (doubling), but from
    // the kept buffers: its bytes are copied into the new one, its old storage is kept.
    void reserveMore(Bytes& buffer, std::size_t extra);

    Counters counters() const;
    std::size_t keptBytes() const;

private:
    SampleBufferPool() = default;

    mutable std::mutex m_lock; // guards m_free, m_bytes, m_counters
    std::vector<Bytes> m_free;
    std::size_t m_bytes = 0; // capacity of m_free's buffers
    Counters m_counters;
};

} // namespace kestrin::streaming
