#pragma once

#include "streaming/VideoFormat.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace kestrin::streaming {

// One compressed access unit, ready for a decoder: its NAL units each behind a 4-byte
// big-endian length, parameter sets excluded (they live in `format`). Built once by the frame
// assembler and then only read, so it may be shared across threads.
struct Sample {
    // Presentation times count RTP video clock ticks.
    static constexpr int kTimescale = 90000;

    std::vector<std::uint8_t> data;
    // The RTP timestamp of the unit; presentation time = presentationTime / kTimescale.
    std::int64_t presentationTime = 0;
    // Holds an IDR (H.264) or IRAP (H.265) picture: decoding may start here.
    bool isKey = false;
    // Live video is shown on arrival rather than scheduled by its time stamp.
    bool displayImmediately = true;
    std::shared_ptr<const VideoFormat> format;

    double presentationSeconds() const
    {
        return static_cast<double>(presentationTime) / kTimescale;
    }
};

} // namespace kestrin::streaming
