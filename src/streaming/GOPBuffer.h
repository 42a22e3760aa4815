#pragma once

#include "streaming/Sample.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace kestrin::streaming {

// The samples of a tile's current group of pictures, from its last key frame on: what a
// snapshot decodes. Filled on the stream's thread, read and reset on the main thread.
//
// Each stream a tile starts gets a new generation; samples of an older one are refused, so a
// frame still in flight from a stopped or replaced stream cannot put the previous camera's
// picture under the new camera's title.
class GOPBuffer
{
public:
    // Past either limit, non-key samples are dropped until the next key frame. The byte limit
    // is what bounds memory: a camera may pad legal P frames to many megabytes each, and sixteen
    // tiles each holding 600 of those would ask for more memory than any desktop has.
    static constexpr std::size_t kMaximumSamples = 600;
    static constexpr std::size_t kMaximumBytes = 64 * 1024 * 1024;

    // Empties the buffer and makes `generation` the only one accepted. Any thread.
    void reset(std::uint64_t generation);
    // Adds a sample of `generation`: a key frame replaces the contents; any other sample is
    // appended only behind a key frame and below both limits. Any thread.
    void append(std::uint64_t generation, std::shared_ptr<const Sample> sample);
    // A copy of the samples (empty, or starting with a key frame). Any thread.
    std::vector<std::shared_ptr<const Sample>> copy() const;

private:
    mutable std::mutex m_lock; // guards m_generation, m_samples, m_bytes, m_full
    std::uint64_t m_generation = 0;
    std::vector<std::shared_ptr<const Sample>> m_samples;
    std::size_t m_bytes = 0; // payload bytes of m_samples
    // Set once a sample did not fit: a later, smaller one must not follow a gap.
    bool m_full = false;
};

} // namespace kestrin::streaming
