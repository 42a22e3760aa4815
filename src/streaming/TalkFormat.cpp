/*
 * Picks the audio format for talking back to a camera and converts 16-bit samples to and from its
 * wire bytes. choose goes through the formats a media section offers and uses from to drop those
 * that cannot be handled; the resulting TalkFormat then drives encode and decode, which work
 * sample by sample and keep no state between calls. The A-law and μ-law coders store a sign, a
 * segment number and four bits of position within the segment.
 */
#include "streaming/TalkFormat.h"

#include "base/Text.h"

namespace kestrin::streaming {

namespace {

// The first segment whose upper bound holds `magnitude`; 8 when none does. Segment k of A-law
// ends at 2^(k+5) − 1 on the 13-bit scale; μ-law's end one step higher on its biased 14-bit
// scale, which `firstBoundExponent` expresses.
int segmentOf(int magnitude, int firstBoundExponent)
{
    // With exponent 5 the bounds are 31, 63, 127 and so on to 4095, so 125 falls in segment 2;
    // with 6 they run from 63 to 8191.
    for (int segment = 0; segment < 8; ++segment) {
        if (magnitude <= (1 << (segment + firstBoundExponent)) - 1) return segment;
    }
    return 8;
}

constexpr int kMuLawClip = 8159;
constexpr int kMuLawBias = 33; // 0x84 on the 16-bit scale
constexpr int kMuLawDecodeBias = 0x84;

} // namespace

std::uint8_t encodeALaw(std::int16_t sample)
{
    int value = sample >> 3; // A-law works on 13 bits
    int mask = 0xD5;
    if (value < 0) {
        mask = 0x55;
        value = ~value; // one's complement, so that -1 lands beside +0
    }
    const int segment = segmentOf(value, 5);
    if (segment >= 8) return static_cast<std::uint8_t>(0x7F ^ mask);
    // Segments 0 and 1 share one step size. Sample 1000 becomes 125, segment 2, position 15, so
    // code 0x2F, sent as 0xFA.
    const int shift = segment < 2 ? 1 : segment;
    const int code = (segment << 4) | ((value >> shift) & 0x0F);
    return static_cast<std::uint8_t>(code ^ mask);
}

std::int16_t decodeALaw(std::uint8_t code)
{
    const int value = code ^ 0x55; // even bits are inverted on the line
    const int segment = (value >> 4) & 0x07;
    int magnitude = (value & 0x0F) << 4;
    if (segment == 0) {
        magnitude += 8;
    } else {
        // Adds the leading bit that the code leaves out (0x100) and half a step (8), to land
        // mid-step. 0xFA gives 504, doubled for segment 2 to 1008, where 1000 went in.
        magnitude += 0x108;
        magnitude <<= segment - 1;
    }
    // In A-law a set top bit means positive; in μ-law, once inverted, it means negative.
    return static_cast<std::int16_t>((value & 0x80) != 0 ? magnitude : -magnitude);
}

std::uint8_t encodeMuLaw(std::int16_t sample)
{
    int value = sample >> 2; // μ-law works on 14 bits
    int mask = 0xFF;
    if (value < 0) {
        mask = 0x7F;
        value = -value;
    }
    // Clipped before the bias is added: 8159 + 33 = 8192, one past the last segment, which yields
    // the loudest code below, 0x80 for positive and 0x00 for negative samples.
    if (value > kMuLawClip) value = kMuLawClip;
    value += kMuLawBias;
    const int segment = segmentOf(value, 6);
    if (segment >= 8) return static_cast<std::uint8_t>(0x7F ^ mask);
    // The bias guarantees a leading one above the four bits kept. Sample 1000 gives 250 + 33 =
    // 283, segment 3, position 1, code 0x31, sent as 0xCE; it decodes to 988.
    const int code = (segment << 4) | ((value >> (segment + 1)) & 0x0F);
    return static_cast<std::uint8_t>(code ^ mask);
}

std::int16_t decodeMuLaw(std::uint8_t code)
{
    const int value = ~code & 0xFF; // all bits are inverted on the line
    int magnitude = ((value & 0x0F) << 3) + kMuLawDecodeBias;
    magnitude <<= (value >> 4) & 0x07;
    return static_cast<std::int16_t>((value & 0x80) != 0 ? kMuLawDecodeBias - magnitude
                                                         : magnitude - kMuLawDecodeBias);
}

std::optional<TalkFormat> TalkFormat::from(const SDPFormat& format)
{
    const auto encoding = text::toUpperASCII(format.encoding);
    // Both G.711 formats run at 8000 Hz here, whatever clock rate was offered.
    if (encoding == "PCMA") return TalkFormat{Kind::pcma, 8000};
    if (encoding == "PCMU") return TalkFormat{Kind::pcmu, 8000};
    if (encoding == "L16" && format.clockRate >= kLowestRate && format.clockRate <= kHighestRate) {
        return TalkFormat{Kind::l16, format.clockRate};
    }
    return std::nullopt;
}

std::optional<TalkFormat> TalkFormat::from(const SDPMedia& media)
{
    // Looks at the section's first payload type alone; choose considers the whole list.
    return from(SDPFormat{media.payloadType, media.encoding, media.clockRate});
}

std::optional<TalkChoice> TalkFormat::choose(const SDPMedia& media)
{
    std::vector<SDPFormat> formats = media.formats;
    if (formats.empty()) formats.push_back({media.payloadType, media.encoding, media.clockRate});
    // Our order of preference comes first and the camera's order decides only within a kind: from
    // "104 102 8 97 0" with AAC first, payload type 8 (PCMA) is taken.
    for (const Kind wanted : {Kind::pcma, Kind::pcmu, Kind::l16}) {
        for (const auto& offered : formats) {
            const auto format = from(offered);
            if (format && format->kind == wanted) return TalkChoice{offered.payloadType, *format};
        }
    }
    return std::nullopt;
}

std::vector<std::int16_t> TalkFormat::decode(std::span<const std::uint8_t> bytes) const
{
    std::vector<std::int16_t> samples;
    switch (kind) {
    case Kind::pcma:
        samples.reserve(bytes.size());
        for (const auto byte : bytes)
            samples.push_back(decodeALaw(byte));
        break;
    case Kind::pcmu:
        samples.reserve(bytes.size());
        for (const auto byte : bytes)
            samples.push_back(decodeMuLaw(byte));
        break;
    case Kind::l16:
        samples.reserve(bytes.size() / 2);
        // Big-endian pairs; an odd last byte is dropped, so 5 bytes give 2 samples.
        for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
            samples.push_back(static_cast<std::int16_t>(
                static_cast<std::uint16_t>((bytes[i] << 8) | bytes[i + 1])));
        }
        break;
    }
    return samples;
}

std::vector<std::uint8_t> TalkFormat::encode(std::span<const std::int16_t> samples) const
{
    std::vector<std::uint8_t> bytes;
    switch (kind) {
    case Kind::pcma:
        bytes.reserve(samples.size());
        for (const auto sample : samples)
            bytes.push_back(encodeALaw(sample));
        break;
    case Kind::pcmu:
        bytes.reserve(samples.size());
        for (const auto sample : samples)
            bytes.push_back(encodeMuLaw(sample));
        break;
    case Kind::l16:
        bytes.reserve(samples.size() * 2);
        for (const auto sample : samples) {
            // High byte first, matching decode: -2 becomes 0xFFFE and goes out as FF FE.
            const auto word = static_cast<std::uint16_t>(sample);
            bytes.push_back(static_cast<std::uint8_t>(word >> 8));
            bytes.push_back(static_cast<std::uint8_t>(word & 0xFF));
        }
        break;
    }
    return bytes;
}

} // namespace kestrin::streaming
