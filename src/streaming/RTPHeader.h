#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace kestrin::streaming {

// The fixed RTP header (RFC 3550 §5.1) of one received packet and where its payload lies,
// with CSRCs, the header extension and padding excluded. `payload` views the parsed bytes.
struct RTPHeader {
    bool marker = false;
    std::uint8_t payloadType = 0;
    std::uint16_t sequence = 0;
    std::uint32_t timestamp = 0;
    std::uint32_t ssrc = 0;
    std::span<const std::uint8_t> payload;

    // Absent for what a receiver skips: fewer than 12 bytes, a version other than 2, an
    // extension or padding running past the packet, or an empty payload.
    static std::optional<RTPHeader> parse(std::span<const std::uint8_t> packet);
};

} // namespace kestrin::streaming
