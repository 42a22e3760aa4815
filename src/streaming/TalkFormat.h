#pragma once

#include "streaming/SDPMedia.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kestrin::streaming {

// The audio format of one direction of a talk-back session: G.711 (ITU-T G.711, one byte per
// sample, always 8000 Hz) or 16-bit linear PCM in network byte order (RFC 3551 §4.5.11).
struct TalkFormat {
    enum class Kind { pcma, pcmu, l16 };

    Kind kind = Kind::pcmu;
    int rate = 8000; // samples per second

    bool operator==(const TalkFormat&) const = default;

    // The lowest and highest sample rates the audio side can run at.
    static constexpr int kLowestRate = 8000;
    static constexpr int kHighestRate = 48000;

    // The format of a payload format: "PCMA" and "PCMU" (any letter case) at 8000 Hz whatever
    // the description says (RFC 3551 §4.5.14), "L16" at its clock rate when that lies within
    // kLowestRate … kHighestRate; none otherwise.
    static std::optional<TalkFormat> from(const SDPFormat& format);
    // The same for the first payload type of a media section.
    static std::optional<TalkFormat> from(const SDPMedia& media);

    // The best of a section's payload formats: PCMA, then PCMU, then L16 (the first listed of
    // each); none when it offers none of them.
    static std::optional<struct TalkChoice> choose(const SDPMedia& media);

    // Payload bytes to signed 16-bit mono samples; an odd last byte of L16 is dropped.
    std::vector<std::int16_t> decode(std::span<const std::uint8_t> bytes) const;
    // Signed 16-bit mono samples to payload bytes.
    std::vector<std::uint8_t> encode(std::span<const std::int16_t> samples) const;
};

// A format to talk with and the payload type that carries it.
struct TalkChoice {
    int payloadType = 0;
    TalkFormat format;
    bool operator==(const TalkChoice&) const = default;
};

// G.711 for single samples. Encoding truncates towards the lower edge of each quantization
// interval, as the standard's reference algorithm does; decoding gives the interval's
// reconstruction value.
std::uint8_t encodeALaw(std::int16_t sample);
std::int16_t decodeALaw(std::uint8_t code);
std::uint8_t encodeMuLaw(std::int16_t sample);
std::int16_t decodeMuLaw(std::uint8_t code);

} // namespace kestrin::streaming
