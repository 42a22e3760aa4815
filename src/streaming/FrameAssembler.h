#pragma once

#include "model/Device.h"
#include "streaming/Sample.h"
#include "streaming/SampleBufferPool.h"
#include "streaming/VideoFormat.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kestrin::streaming {

// Turns the RTP packets of one H.264 (RFC 6184) or H.265 (RFC 7798) video track into access
// units. Parameter sets are kept out of band and make up the unit's VideoFormat; after any
// packet loss nothing is delivered until the next whole key unit, so a decoder never sees a
// picture with slices or references missing. One assembler per video session, used from that session's
// thread only; `onSample` runs on that thread inside handleRTP.
class FrameAssembler {
public:
    // Ceiling on the bytes held for one access unit (the unit plus the NAL unit being
    // reassembled from fragments). A peer that never sets the marker nor changes the timestamp
    // would otherwise grow the unit without bound. 16 MiB is above the raw size of a 4K 4:2:0
    // picture (12.4 MB), which bounds what an encoder emits for one picture in practice, and
    // several times the largest key frames of 4K and 12 MP cameras at their top bit rates
    // (1–3 MB). A unit that reaches it is dropped as a loss.
    static constexpr std::size_t kMaxAccessUnitSize = 16 * 1024 * 1024;
    // The smallest buffer a unit starts in. Small: a sub stream's P frames take a few
    // kilobytes, its group of pictures is held twice over (kept for snapshots, and the buffers
    // the group before it handed back), and a larger unit grows into a kept buffer anyway.
    static constexpr std::size_t kMinimumUnitCapacity = 4 * 1024;

    // `fmtp` holds the track's format parameters (lower-case keys): "sprop-parameter-sets"
    // for H.264, "sprop-vps", "sprop-sps", "sprop-pps" for H.265. Values that do not decode
    // are ignored; the stream's own parameter sets may supply them later.
    FrameAssembler(model::VideoCodec codec, const std::map<std::string, std::string>& fmtp);

    // Receives each finished access unit, the first always a key unit. Set before packets
    // arrive.
    std::function<void(std::shared_ptr<const Sample>)> onSample;

    // One RTP packet of the video track (an interleaved frame's payload). Malformed packets
    // are skipped silently.
    void handleRTP(std::span<const std::uint8_t> packet);

    // The format the next unit is delivered with; absent until one could be built, and again
    // whenever a parameter set changes until the next unit rebuilds it.
    const std::shared_ptr<const VideoFormat>& format() const { return m_format; }
    bool waitingForKeyframe() const { return m_waitingForKeyframe; }
    // True while the stream's parameter sets were all there but no format could be built from
    // them: until the camera sends other sets, no frame of it will ever be delivered.
    bool formatRefused() const { return m_formatRefused; }
    // Bytes written into the unit and fragment buffers so far. However a peer orders its
    // packets, this stays within twice the payload received plus a few bytes per packet: no
    // packet makes the assembler move what it already holds.
    std::uint64_t bytesCopied() const { return m_bytesCopied; }

    // Where the units' buffers come from and go back to once their samples are dropped,
    // whichever thread drops them last.
    const SampleBufferPool& bufferPool() const { return *m_pool; }

    // Aborts the process if the internal state is inconsistent (for fuzzing).
    void checkInvariants() const;

private:
    void depacketizeH264(std::span<const std::uint8_t> payload);
    void depacketizeH265(std::span<const std::uint8_t> payload);
    void addAggregated(std::span<const std::uint8_t> units);
    void startFragment(std::span<const std::uint8_t> header, std::span<const std::uint8_t> data);
    void continueFragment(std::span<const std::uint8_t> data, bool end);
    void addNAL(std::span<const std::uint8_t> nal);
    std::size_t heldSize() const;
    bool admit(std::span<const std::uint8_t> nal, bool& key, bool& picture);
    void markUnit(std::span<const std::uint8_t> nal, bool key, bool picture);
    void emitUnit();
    void setParam(std::optional<std::vector<std::uint8_t>>& current,
                  std::span<const std::uint8_t> nal);
    void clearUnit();
    void dropAfterLoss();
    void dropOversizedUnit();
    bool isFirstSliceOfPicture(std::span<const std::uint8_t> nal) const;

    model::VideoCodec m_codec;
    std::shared_ptr<SampleBufferPool> m_pool = SampleBufferPool::create();
    std::optional<std::vector<std::uint8_t>> m_vps;
    std::optional<std::vector<std::uint8_t>> m_sps;
    std::optional<std::vector<std::uint8_t>> m_pps;
    std::shared_ptr<const VideoFormat> m_format;
    // The current sets were refused; set again only when one of them changes.
    bool m_formatRefused = false;
    std::vector<std::uint8_t> m_au;
    bool m_auKey = false;
    bool m_auHasPicture = false;
    // The unit's first picture slice is the first slice of its picture.
    bool m_auStartsPicture = false;
    std::uint32_t m_auTimestamp = 0;
    std::size_t m_deltaUnitSize = 0; // bytes of the last unit that was not a key unit
    // The fragmented NAL unit in progress behind room for its length field; empty when none
    // is. It has a buffer of its own so that NAL units completed meanwhile and the closing of
    // units never move it (a peer could otherwise make every tiny packet move megabytes).
    std::vector<std::uint8_t> m_fu;
    int m_lastSeq = -1;
    bool m_waitingForKeyframe = true;
    std::uint64_t m_bytesCopied = 0;
};

} // namespace kestrin::streaming
