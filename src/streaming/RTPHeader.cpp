/*
 * Splits one RTP packet into header fields and a payload view by moving a start offset past the
 * optional parts and an end offset back over the padding.
 */
#include "streaming/RTPHeader.h"

namespace kestrin::streaming {

namespace {

std::uint32_t readUInt16(std::span<const std::uint8_t> bytes, std::size_t at)
{
    return static_cast<std::uint32_t>(bytes[at] << 8 | bytes[at + 1]);
}

std::uint32_t readUInt32(std::span<const std::uint8_t> bytes, std::size_t at)
{
    return readUInt16(bytes, at) << 16 | readUInt16(bytes, at + 2);
}

} // namespace

std::optional<RTPHeader> RTPHeader::parse(std::span<const std::uint8_t> packet)
{
    if (packet.size() < 12) return std::nullopt;
    const std::uint8_t first = packet[0];
    // Top bits 10 mean version 2; the other six are flags and the CSRC count.
    if (first < 0x80 || first > 0xBF) return std::nullopt;

    RTPHeader header;
    header.marker = (packet[1] & 0x80) != 0;
    header.payloadType = static_cast<std::uint8_t>(packet[1] & 0x7F);
    header.sequence = static_cast<std::uint16_t>(readUInt16(packet, 2));
    header.timestamp = readUInt32(packet, 4);
    header.ssrc = readUInt32(packet, 8);

    std::size_t start = 12 + 4 * std::size_t{first & 0x0Fu};
    if ((first & 0x10) != 0) {
        if (packet.size() < start + 4) return std::nullopt;
        // The extension's length counts 32-bit words after its own 4 bytes, so 3 skips 16 bytes.
        start += 4 + 4 * std::size_t{readUInt16(packet, start + 2)};
    }
    std::size_t end = packet.size();
    if ((first & 0x20) != 0) {
        const std::size_t padding = packet.back();
        // The last byte counts the padding, itself included. A count above the packet size makes
        // end 0, which the next test rejects, as it does an overlong extension.
        end = padding <= end ? end - padding : 0;
    }
    if (start >= end) return std::nullopt;
    header.payload = packet.subspan(start, end - start);
    return header;
}

} // namespace kestrin::streaming
