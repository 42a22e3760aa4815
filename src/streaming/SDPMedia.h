#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::streaming {

// The video track a live session plays: the first video section of a description.
struct SDPVideo {
    int payloadType = 96;                    // 96 when the media line gives none
    std::string encoding;                    // rtpmap encoding as written ("H264"), "" if none
    std::optional<std::string> control;      // the track's control attribute
    std::map<std::string, std::string> fmtp; // keys lower-case, values trimmed

    bool operator==(const SDPVideo&) const = default;
};

// One payload format of a media section: a payload type of its media line with what its rtpmap
// says.
struct SDPFormat {
    int payloadType = 0;
    std::string encoding; // from rtpmap; "PCMU"/"PCMA" for payload types 0/8 without one
    int clockRate = 8000; // from rtpmap, always positive
    int channels = 1;     // the rtpmap's encoding parameters for audio, always positive
    std::map<std::string, std::string> fmtp{}; // its fmtp line: keys lower-case, values trimmed

    bool operator==(const SDPFormat&) const = default;
};

// One media section, as the talk-back session lists them. The single-format fields describe
// the first payload type of the media line; `formats` lists every one.
struct SDPMedia {
    std::string kind;     // "audio", "video", … ("" when the media line has no word)
    int payloadType = 0;  // 0 when missing or not a number
    std::string encoding; // from rtpmap; "PCMU"/"PCMA" for payload types 0/8 without one
    std::optional<std::string> control;
    std::string direction = "sendrecv";
    int clockRate = 8000; // from rtpmap, always positive
    // Every payload type of the media line, in its order. Door stations offer several for the
    // back channel (Dahua: "104 102 8 97 0", AAC first).
    std::vector<SDPFormat> formats{};

    bool operator==(const SDPMedia&) const = default;
};

// What a live session needs from a description.
struct SDPDescription {
    std::optional<std::string> sessionControl; // session-level control attribute
    std::optional<SDPVideo> video;             // the first video section
};

// Both readers take the description line by line and skip what they do not understand;
// nothing here fails. Lines end at LF; CR and spaces around a line are ignored.
SDPDescription parseSDP(std::string_view text);
std::vector<SDPMedia> parseMedia(std::string_view text);

} // namespace kestrin::streaming
