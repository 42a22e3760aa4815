#include "streaming/FrameAssembler.h"

#include "base/Crypto.h"
#include "base/Text.h"
#include "streaming/RTPHeader.h"

#include <algorithm>
#include <cstdlib>

namespace kestrin::streaming {

namespace {

using Bytes = std::vector<std::uint8_t>;

// A base64 parameter set from the SDP: trimmed, padded to a multiple of 4; absent when it does
// not decode or decodes to nothing.
std::optional<Bytes> decodeParameterSet(std::string_view text)
{
    std::string padded = text::trimmed(text);
    while (padded.size() % 4 != 0) padded.push_back('=');
    Bytes bytes;
    if (!crypto::base64Decode(padded, bytes) || bytes.empty()) return std::nullopt;
    return bytes;
}

const std::string* findValue(const std::map<std::string, std::string>& fmtp, const char* key)
{
    auto found = fmtp.find(key);
    return found == fmtp.end() ? nullptr : &found->second;
}

std::span<const std::uint8_t> view(const std::optional<Bytes>& bytes)
{
    return bytes ? std::span<const std::uint8_t>(*bytes) : std::span<const std::uint8_t>();
}

[[noreturn]] void invariantBroken()
{
    std::abort();
}

// The 4-byte big-endian length in front of each NAL unit of a sample.
void writeLength(std::uint8_t* at, std::size_t size)
{
    at[0] = static_cast<std::uint8_t>(size >> 24);
    at[1] = static_cast<std::uint8_t>(size >> 16);
    at[2] = static_cast<std::uint8_t>(size >> 8);
    at[3] = static_cast<std::uint8_t>(size);
}

} // namespace

// first_mb_in_slice = 0 (H.264 §7.3.3, a ue(v) of 0 is a single 1 bit) or
// first_slice_segment_in_pic_flag (H.265 §7.3.6.1): the top bit after the NAL unit header. Data
// partitions B and C carry no slice header and never begin a picture.
bool FrameAssembler::isFirstSliceOfPicture(std::span<const std::uint8_t> nal) const
{
    if (m_codec == model::VideoCodec::h265) return nal.size() > 2 && (nal[2] & 0x80) != 0;
    const int type = nal[0] & 0x1F;
    return (type == 1 || type == 2 || type == 5) && nal.size() > 1 && (nal[1] & 0x80) != 0;
}

FrameAssembler::FrameAssembler(model::VideoCodec codec,
                               const std::map<std::string, std::string>& fmtp)
    : m_codec(codec)
{
    if (codec == model::VideoCodec::h265) {
        if (const std::string* value = findValue(fmtp, "sprop-vps")) m_vps = decodeParameterSet(*value);
        if (const std::string* value = findValue(fmtp, "sprop-sps")) m_sps = decodeParameterSet(*value);
        if (const std::string* value = findValue(fmtp, "sprop-pps")) m_pps = decodeParameterSet(*value);
        return;
    }
    const std::string* sets = findValue(fmtp, "sprop-parameter-sets");
    if (sets == nullptr) return;
    std::string_view rest = *sets;
    while (!rest.empty()) {
        std::size_t comma = rest.find(',');
        std::string_view piece = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        if (piece.empty()) continue;
        std::optional<Bytes> set = decodeParameterSet(piece);
        if (!set) continue;
        const int type = set->front() & 0x1F;
        if (type == 7) m_sps = std::move(set);
        else if (type == 8) m_pps = std::move(set);
    }
}

void FrameAssembler::handleRTP(std::span<const std::uint8_t> packet)
{
    std::optional<RTPHeader> header = RTPHeader::parse(packet);
    if (!header) return;

    if (m_lastSeq != -1 && header->sequence != ((m_lastSeq + 1) & 0xFFFF)) dropAfterLoss();
    m_lastSeq = header->sequence;

    // A fragmented NAL unit still open stays out of the unit being closed; it carries over.
    if (!m_au.empty() && header->timestamp != m_auTimestamp) emitUnit();
    m_auTimestamp = header->timestamp;

    if (m_codec == model::VideoCodec::h264) depacketizeH264(header->payload);
    else depacketizeH265(header->payload);

    if (header->marker) emitUnit();
}

// RFC 6184 §5.6–5.8: single NAL unit, STAP-A and FU-A packets.
void FrameAssembler::depacketizeH264(std::span<const std::uint8_t> payload)
{
    const int type = payload[0] & 0x1F;
    if (type >= 1 && type <= 23) {
        addNAL(payload);
    } else if (type == 24) {
        addAggregated(payload.subspan(1));
    } else if (type == 28 && payload.size() >= 2) {
        const std::uint8_t fuHeader = payload[1];
        if ((fuHeader & 0x80) != 0) {
            const std::uint8_t nalHeader[] = {
                static_cast<std::uint8_t>((fuHeader & 0x1F) | (payload[0] & 0xE0))};
            startFragment(nalHeader, payload.subspan(2));
        } else {
            continueFragment(payload.subspan(2), false);
        }
        if ((fuHeader & 0x40) != 0) continueFragment({}, true);
    }
}

// RFC 7798 §4.4: single NAL unit, aggregation and fragmentation packets; DONL is never
// negotiated, and PACI packets are skipped.
void FrameAssembler::depacketizeH265(std::span<const std::uint8_t> payload)
{
    if (payload.size() <= 2) return;
    const int type = (payload[0] >> 1) & 0x3F;
    if (type == 48) {
        addAggregated(payload.subspan(2));
    } else if (type == 49) {
        const std::uint8_t fuHeader = payload[2];
        if ((fuHeader & 0x80) != 0) {
            const std::uint8_t nalHeader[] = {
                static_cast<std::uint8_t>(((fuHeader & 0x3F) << 1) | (payload[0] & 0x81)),
                payload[1]};
            startFragment(nalHeader, payload.subspan(3));
        } else {
            continueFragment(payload.subspan(3), false);
        }
        if ((fuHeader & 0x40) != 0) continueFragment({}, true);
    } else if (type != 50) {
        addNAL(payload);
    }
}

void FrameAssembler::addAggregated(std::span<const std::uint8_t> units)
{
    std::size_t at = 0;
    while (at + 2 <= units.size()) {
        const std::size_t size = std::size_t{units[at]} << 8 | units[at + 1];
        at += 2;
        if (size == 0 || at + size > units.size()) return;
        addNAL(units.subspan(at, size));
        at += size;
    }
}

// A fragmented NAL unit is gathered in its own buffer and appended to the unit, length field
// first, once its last fragment arrives; only then is its place among the unit's NAL units known.
void FrameAssembler::startFragment(std::span<const std::uint8_t> header,
                                   std::span<const std::uint8_t> data)
{
    m_fu.clear(); // an unfinished fragmented NAL unit is abandoned
    if (m_au.size() + 4 + header.size() + data.size() > kMaxAccessUnitSize) {
        dropOversizedUnit();
        return;
    }
    m_pool->reserveMore(m_fu, 4 + header.size() + data.size());
    m_fu.resize(4);
    m_fu.insert(m_fu.end(), header.begin(), header.end());
    m_fu.insert(m_fu.end(), data.begin(), data.end());
    m_bytesCopied += m_fu.size();
}

void FrameAssembler::continueFragment(std::span<const std::uint8_t> data, bool end)
{
    if (m_fu.empty()) return;
    if (heldSize() + data.size() > kMaxAccessUnitSize) {
        dropOversizedUnit();
        return;
    }
    m_pool->reserveMore(m_fu, data.size());
    m_fu.insert(m_fu.end(), data.begin(), data.end());
    m_bytesCopied += data.size();
    if (!end) return;
    const auto nal = std::span<const std::uint8_t>(m_fu).subspan(4);
    bool key = false;
    bool picture = false;
    if (admit(nal, key, picture)) {
        markUnit(nal, key, picture);
        writeLength(m_fu.data(), nal.size());
        if (m_au.empty()) {
            // A picture sent as one fragmented slice, the common case, takes the fragment's
            // buffer as its unit rather than a copy of it.
            m_au.swap(m_fu);
        } else {
            m_pool->reserveMore(m_au, m_fu.size());
            m_au.insert(m_au.end(), m_fu.begin(), m_fu.end());
            m_bytesCopied += m_fu.size();
        }
    }
    m_fu.clear();
}

void FrameAssembler::addNAL(std::span<const std::uint8_t> nal)
{
    if (nal.empty()) return;
    bool key = false;
    bool picture = false;
    if (!admit(nal, key, picture)) return;
    if (heldSize() + 4 + nal.size() > kMaxAccessUnitSize) {
        dropOversizedUnit();
        return;
    }
    // A fragmented NAL unit still in progress comes after this one: it joins the unit when it
    // ends.
    m_pool->reserveMore(m_au, 4 + nal.size());
    const std::size_t at = m_au.size();
    m_au.resize(at + 4);
    writeLength(m_au.data() + at, nal.size());
    m_au.insert(m_au.end(), nal.begin(), nal.end());
    m_bytesCopied += 4 + nal.size();
    markUnit(nal, key, picture);
}

std::size_t FrameAssembler::heldSize() const
{
    return m_au.size() + m_fu.size();
}

bool FrameAssembler::admit(std::span<const std::uint8_t> nal, bool& key, bool& picture)
{
    if (m_codec == model::VideoCodec::h264) {
        const int type = nal[0] & 0x1F;
        switch (type) {
        case 5: key = picture = true; return true;
        case 1: case 2: case 3: case 4: picture = true; return true;
        case 7: setParam(m_sps, nal); return false;
        case 8: setParam(m_pps, nal); return false;
        case 9: return false;
        default: return true;
        }
    }
    const int type = (nal[0] >> 1) & 0x3F;
    if (type <= 9) {
        picture = true;
    } else if (type >= 16 && type <= 21) {
        key = picture = true;
    } else if (type == 32) {
        setParam(m_vps, nal);
        return false;
    } else if (type == 33) {
        setParam(m_sps, nal);
        return false;
    } else if (type == 34) {
        setParam(m_pps, nal);
        return false;
    } else if (type == 35) {
        return false;
    }
    return true;
}

void FrameAssembler::markUnit(std::span<const std::uint8_t> nal, bool key, bool picture)
{
    if (picture && !m_auHasPicture) m_auStartsPicture = isFirstSliceOfPicture(nal);
    m_auKey = m_auKey || key;
    m_auHasPicture = m_auHasPicture || picture;
}

void FrameAssembler::setParam(std::optional<Bytes>& current, std::span<const std::uint8_t> nal)
{
    if (current && std::equal(current->begin(), current->end(), nal.begin(), nal.end())) return;
    if (!current) current.emplace();
    current->assign(nal.begin(), nal.end());
    m_format.reset();
    m_formatRefused = false;
}

void FrameAssembler::emitUnit()
{
    if (!m_auHasPicture || m_au.empty()) {
        clearUnit();
        return;
    }
    if (!m_format && !m_formatRefused) {
        const bool complete = m_sps && m_pps && (m_codec == model::VideoCodec::h264 || m_vps);
        if (complete) m_format = VideoFormat::create(m_codec, view(m_vps), view(m_sps), view(m_pps));
        // Building is deterministic: the same sets are refused again until one of them changes.
        m_formatRefused = complete && !m_format;
    }
    if (!m_format) {
        clearUnit();
        return;
    }
    if (m_waitingForKeyframe) {
        // After a loss the packets that follow it may form a unit whose first slices are
        // gone; if a remaining slice is a key slice, that unit would pass for a key unit and
        // show a damaged picture. Only a unit that begins with its picture's first slice counts.
        if (!m_auKey || !m_auStartsPicture) {
            clearUnit();
            return;
        }
        m_waitingForKeyframe = false;
    }
    // The unit's buffer becomes the sample's, so its bytes are not copied again, and comes back
    // to the pool with the sample. The next unit starts in a kept buffer sized after the last
    // unit that was no key unit: most are none, and a key unit's buffer handed to the small
    // unit after it would sit idle for a whole group; a key unit grows into a large kept one.
    if (!m_auKey) m_deltaUnitSize = m_au.size();
    auto sample = m_pool->wrap(std::move(m_au));
    m_au = m_pool->take(std::max(m_deltaUnitSize + m_deltaUnitSize / 2, kMinimumUnitCapacity));
    sample->presentationTime = m_auTimestamp;
    sample->isKey = m_auKey;
    sample->displayImmediately = true;
    sample->format = m_format;
    clearUnit();
    if (onSample) onSample(std::move(sample));
}

void FrameAssembler::clearUnit()
{
    m_au.clear();
    m_auKey = false;
    m_auHasPicture = false;
    m_auStartsPicture = false;
}

void FrameAssembler::dropAfterLoss()
{
    clearUnit();
    m_fu.clear();
    m_waitingForKeyframe = true;
}

// A unit that reaches the ceiling is treated like a loss; its buffers are released so that one
// hostile burst does not pin the memory for the rest of the session.
void FrameAssembler::dropOversizedUnit()
{
    dropAfterLoss();
    Bytes().swap(m_au);
    Bytes().swap(m_fu);
}

void FrameAssembler::checkInvariants() const
{
    if (heldSize() > kMaxAccessUnitSize) invariantBroken();
    // A fragment in progress holds its length field and at least its NAL unit header.
    if (!m_fu.empty() && m_fu.size() < 5) invariantBroken();
    const std::size_t unitEnd = m_au.size();
    if (m_auKey && !m_auHasPicture) invariantBroken();
    if (m_auHasPicture && unitEnd == 0) invariantBroken();
    if (m_lastSeq < -1 || m_lastSeq > 0xFFFF) invariantBroken();
    if (m_auStartsPicture && !m_auHasPicture) invariantBroken();
    // The unit is a whole number of non-empty length-prefixed NAL units.
    std::size_t at = 0;
    while (at < unitEnd) {
        if (unitEnd - at < 5) invariantBroken();
        const std::size_t size = std::size_t{m_au[at]} << 24 | std::size_t{m_au[at + 1]} << 16 |
                                 std::size_t{m_au[at + 2]} << 8 | m_au[at + 3];
        if (size == 0 || size > unitEnd - at - 4) invariantBroken();
        at += 4 + size;
    }
    if (at != unitEnd) invariantBroken();
    if (m_format) {
        if (m_format->codec() != m_codec || !m_sps || !m_pps) invariantBroken();
        if (m_format->sps() != *m_sps || m_format->pps() != *m_pps) invariantBroken();
        if (m_codec == model::VideoCodec::h265 && (!m_vps || m_format->vps() != *m_vps)) {
            invariantBroken();
        }
        if (m_formatRefused) invariantBroken();
    }
}

} // namespace kestrin::streaming
