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

// One media section, as the talk-back session lists them.
struct SDPMedia {
    std::string kind;     // "audio", "video", … ("" when the media line has no word)
    int payloadType = 0;  // 0 when missing or not a number
    std::string encoding; // from rtpmap; "PCMU"/"PCMA" for payload types 0/8 without one
    std::optional<std::string> control;
    std::string direction = "sendrecv";
    int clockRate = 8000; // from rtpmap, always positive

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
