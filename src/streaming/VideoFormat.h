#pragma once

#include "model/Device.h"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace kestrin::streaming {

// The codec of a video track, its parameter sets (raw NAL units without start codes or length
// fields) and the picture size they declare. Immutable once built and shared by every Sample
// assembled under it, so comparing two samples' formats is cheap.
class VideoFormat {
public:
    // Builds the format, or refuses (nullptr) when a needed set is missing or libavcodec cannot
    // make sense of the sets: H.265 needs vps, sps and pps; H.264 needs sps and pps (vps is
    // ignored). Callers drop the unit at hand and try again with the next one.
    static std::shared_ptr<const VideoFormat> create(model::VideoCodec codec,
                                                     std::span<const std::uint8_t> vps,
                                                     std::span<const std::uint8_t> sps,
                                                     std::span<const std::uint8_t> pps);

    model::VideoCodec codec() const { return m_codec; }
    const std::vector<std::uint8_t>& vps() const { return m_vps; }
    const std::vector<std::uint8_t>& sps() const { return m_sps; }
    const std::vector<std::uint8_t>& pps() const { return m_pps; }
    // The displayed picture size (cropping applied), as the SPS declares it.
    int width() const { return m_width; }
    int height() const { return m_height; }

    // The decoder configuration record of ISO/IEC 14496-15 (avcC for H.264, hvcC for H.265)
    // announcing 4-byte NAL unit lengths: what libavcodec takes as extradata for samples whose
    // NAL units are length-prefixed.
    const std::vector<std::uint8_t>& configurationRecord() const { return m_record; }

    // The largest pictures and decoded-picture buffer any level allows (H.264 level 6.2:
    // MaxFS and MaxDpbMbs of Table A-1; H.265 level 6.2: MaxLumaPs of Table A.8). A stream
    // beyond them is made up, and decoding it would take gigabytes.
    static constexpr std::int64_t kMaxH264FrameMacroblocks = 139264;
    static constexpr std::int64_t kMaxH264DecodedPictureBufferMacroblocks = 696320;
    static constexpr std::int64_t kMaxH265LumaSamples = 35651584;

    enum class Limit {
        none,
        pictureSize,     // more macroblocks or luma samples per picture than any level allows
        referenceFrames, // the declared reference frames overflow the largest picture buffer
    };
    // Which level limit the parameter sets exceed, if any.
    Limit levelLimit() const;
    // H.264 only: max_num_ref_frames of the SPS (0 for H.265).
    int referenceFrames() const { return m_referenceFrames; }

    // Same codec and byte-identical parameter sets; the size follows from those.
    bool operator==(const VideoFormat& other) const;

private:
    VideoFormat() = default;

    model::VideoCodec m_codec = model::VideoCodec::h264;
    std::vector<std::uint8_t> m_vps;
    std::vector<std::uint8_t> m_sps;
    std::vector<std::uint8_t> m_pps;
    std::vector<std::uint8_t> m_record;
    int m_width = 0;
    int m_height = 0;
    std::int64_t m_frameMacroblocks = 0; // H.264, as the SPS declares the coded frame
    int m_referenceFrames = 0;           // H.264
};

} // namespace kestrin::streaming
