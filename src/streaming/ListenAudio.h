#pragma once

#include "streaming/SDPMedia.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::streaming {

// The audio track of a live stream that a tile plays when someone listens: which section of the
// description, which payload type, and how its RTP payload becomes samples.
struct ListenAudio {
    enum class Codec {
        pcma,     // G.711 A-law, 8000 Hz
        pcmu,     // G.711 µ-law, 8000 Hz
        l16,      // 16-bit linear PCM in network byte order (RFC 3551 §4.5.11)
        aacHBR,   // AAC in RFC 3640 "mpeg4-generic", high bit-rate mode
        aacLBR,   // the same, low bit-rate mode
        latm,     // AAC in MP4A-LATM (RFC 6416)
        g726,     // G.726 ADPCM packed as RFC 3551 §4.5.4 says ("G726-32"), 8000 Hz
        g726AAL2, // the same packed the other way round, as ATM's AAL2 does ("AAL2-G726-32")
    };

    int payloadType = 0;
    Codec codec = Codec::pcmu;
    int rate = 8000;                    // RTP clock rate, which is also the sample rate
    int channels = 1;                   // as the rtpmap says
    std::optional<std::string> control; // the track's control attribute
    // AudioSpecificConfig (mpeg4-generic) or StreamMuxConfig (LATM), from the fmtp's
    // hexadecimal "config"; empty for the others.
    std::vector<std::uint8_t> config;
    // RFC 3640 AU-header field widths in bits (mpeg4-generic only).
    int sizeLength = 0;
    int indexLength = 0;
    int indexDeltaLength = 0;
    // Bits per G.726 code word: 2, 3, 4 or 5 (16, 24, 32 or 40 kbit/s).
    int bitsPerSample = 0;

    bool operator==(const ListenAudio&) const = default;

    // The first audio section the device sends (not "sendonly", which is an ONVIF back channel,
    // nor "inactive"), and of it the first payload format that can be decoded: PCMA/PCMU
    // (mono, 8000 Hz whatever the rtpmap says), L16 (mono, kLowestRate … kHighestRate), AAC in
    // mpeg4-generic (AAC-hbr or AAC-lbr with a config) or MP4A-LATM (with cpresent=0 and its
    // config; a config in the stream is not read), at kLowestRate … kHighestRate with one or two
    // channels, or G.726 at any of its four bit rates (mono, 8000 Hz).
    static struct ListenChoice choose(const std::vector<SDPMedia>& media);

    static constexpr int kLowestRate = 8000;
    static constexpr int kHighestRate = 48000;

    // The sentence the tile shows, once, when the audio cannot be played.
    static constexpr std::string_view kUnsupported = "This camera's audio format isn't supported.";
};

// What a description offers to listen to.
enum class ListenOffer {
    none,        // no audio the device sends: the tile has nothing to listen to
    supported,   // `audio` is set
    unsupported, // audio in a format the program cannot decode
};

struct ListenChoice {
    ListenOffer offer = ListenOffer::none;
    std::optional<ListenAudio> audio;
    bool operator==(const ListenChoice&) const = default;
};

} // namespace kestrin::streaming
