#pragma once

#include "streaming/Sample.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace kestrin::window {

// The samples of a tile's current group of pictures, from its last key frame on: what a
// snapshot decodes. Filled on the stream's thread, read and reset on the main thread.
//
// Each stream a tile starts gets a new generation; samples of an older one are refused, so a
// frame still in flight from a stopped or replaced stream cannot put the previous camera's
// picture under the new camera's title.
class GOPBuffer
{
public:
    // Later non-key samples are dropped until the next key frame.
    static constexpr std::size_t kMaximumSamples = 600;

    // Empties the buffer and makes `generation` the only one accepted. Any thread.
    void reset(std::uint64_t generation);
    // Adds a sample of `generation`: a key frame replaces the contents; any other sample is
    // appended only behind a key frame and below the limit. Any thread.
    void append(std::uint64_t generation, std::shared_ptr<const streaming::Sample> sample);
    // A copy of the samples (empty, or starting with a key frame). Any thread.
    std::vector<std::shared_ptr<const streaming::Sample>> copy() const;

private:
    mutable std::mutex m_lock; // guards m_generation, m_samples
    std::uint64_t m_generation = 0;
    std::vector<std::shared_ptr<const streaming::Sample>> m_samples;
};

} // namespace kestrin::window
