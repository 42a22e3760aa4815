/*
 * Turns the text of an SDP description into the structures that playback and talk-back work from.
 * Both parsers make one pass through forEachLine and keep a current section that each "m=" line
 * replaces; attribute lines apply to that section, so their meaning depends on where they stand.
 * parseSDP follows the first video section and the session's control attribute, while parseMedia
 * gathers every section with its numeric payload types. The helpers answer malformed input with an
 * absent value or an empty list, and the parsers then skip the line or fall back to a default.
 */
#include "streaming/SDPMedia.h"

#include "base/Text.h"

#include <algorithm>
#include <limits>

namespace kestrin::streaming {

namespace {

// Calls `handle` with every line, trimmed of CR and spaces at both ends.
template <typename Handler> void forEachLine(std::string_view text, Handler&& handle)
{
    std::size_t position = 0;
    // The bound is inclusive, so a text ending in LF gives one last empty line and an empty text
    // gives exactly one; both parsers ignore empty lines. After the last line `end + 1` passes the
    // size, which ends the loop.
    while (position <= text.size()) {
        auto end = text.find('\n', position);
        if (end == std::string_view::npos) end = text.size();
        handle(text::trim(text.substr(position, end - position), "\r "));
        position = end + 1;
    }
}

// Fields separated by runs of spaces; leading spaces ignored.
std::vector<std::string_view> fields(std::string_view line)
{
    std::vector<std::string_view> result;
    std::size_t position = 0;
    while (true) {
        const auto start = line.find_first_not_of(' ', position);
        if (start == std::string_view::npos) break;
        auto end = line.find(' ', start);
        if (end == std::string_view::npos) end = line.size();
        result.push_back(line.substr(start, end - start));
        position = end;
    }
    return result;
}

std::optional<int> decimal(std::string_view text)
{
    long long value = 0;
    if (!text::parseInt(text, value)) return std::nullopt;
    // Checked before narrowing: 4294967392 cast to a 32-bit int would become 96 and pass for a
    // real payload type.
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
        return std::nullopt;
    }
    return static_cast<int>(value);
}

// "<payload> <rest>" split at the first space; absent unless both parts are there.
std::optional<std::pair<std::string_view, std::string_view>> splitPayload(std::string_view rest)
{
    const auto space = rest.find(' ');
    // Only the first space splits, so "96 a=1; b=2" gives "96" and "a=1; b=2".
    if (space == std::string_view::npos || space == 0 || space + 1 >= rest.size()) {
        return std::nullopt;
    }
    return std::pair{rest.substr(0, space), rest.substr(space + 1)};
}

constexpr std::string_view kControl = "a=control:";
constexpr std::string_view kRTPMap = "a=rtpmap:";
constexpr std::string_view kFMTP = "a=fmtp:";

} // namespace

namespace {

// Stores the "key=value" pieces of an fmtp parameter list; keys lower-case, values trimmed.
void readFormatParameters(std::string_view parameters, std::map<std::string, std::string>& fmtp)
{
    while (!parameters.empty()) {
        const auto semicolon = parameters.find(';');
        const auto piece = parameters.substr(0, semicolon);
        // Moved on before the piece is examined, so that the `continue` for a piece without '='
        // cannot loop forever.
        parameters = semicolon == std::string_view::npos ? std::string_view{}
                                                         : parameters.substr(semicolon + 1);
        // The first '=' splits, because base64 values may end in '=' themselves:
        // "sprop-parameter-sets=Z0IA==" keeps "Z0IA==" whole.
        const auto equals = piece.find('=');
        if (equals == std::string_view::npos) continue;
        auto key = text::toLowerASCII(text::trim(piece.substr(0, equals), " \t"));
        // A repeated key overwrites the earlier value, also when it comes from a second fmtp line,
        // since both fill the same map.
        fmtp[std::move(key)] = text::trimmed(piece.substr(equals + 1));
    }
}

} // namespace

SDPDescription parseSDP(std::string_view text)
{
    // `video` is entered once, for the first video section; later video sections count as `other`.
    // While the section is `video`, result.video is set, which the dereferences below rely on.
    enum class Section { session, video, other };
    SDPDescription result;
    auto section = Section::session;
    std::vector<std::string_view> otherFormats; // payload types of the current other section
    forEachLine(text, [&](std::string_view line) {
        if (line.starts_with("m=")) {
            const auto parts = fields(line);
            if (line.starts_with("m=video") && !result.video) {
                SDPVideo video;
                // The line is split with its "m=" still on, so "m=video 0 RTP/AVP 97" has its
                // first payload type, 97, in field 3.
                if (parts.size() >= 4) video.payloadType = decimal(parts[3]).value_or(96);
                result.video = std::move(video);
                section = Section::video;
            } else {
                section = Section::other;
                // The minimum keeps the range valid when a media line has fewer than four fields;
                // the list is then empty.
                otherFormats.assign(parts.begin() + std::min<std::ptrdiff_t>(3, std::ssize(parts)),
                                    parts.end());
            }
            return;
        }
        if (line.starts_with(kControl)) {
            const std::string value(line.substr(kControl.size()));
            // A control line in an `other` section matches neither case and is dropped, so an
            // audio track's address cannot replace the video's.
            if (section == Section::session) result.sessionControl = value;
            if (section == Section::video) result.video->control = value;
            return;
        }
        if (section == Section::other && result.video && line.starts_with(kFMTP)) {
            // Some cameras ("streamed by the RTSP server", WebRTC issue 419) put the video's
            // fmtp behind the audio section. A line for the video's payload type that is not
            // one of this section's own formats can only mean the video; without it the
            // parameter sets would be lost.
            const auto parts = splitPayload(line.substr(kFMTP.size()));
            // An unreadable payload number compares unequal to the video's type and leaves here
            // too.
            if (!parts || decimal(parts->first) != result.video->payloadType) return;
            for (const auto format : otherFormats) {
                // With video type 96, "a=fmtp:96 ..." behind "m=audio 0 RTP/AVP 0" goes to the
                // video, but behind "m=audio 0 RTP/AVP 96" it belongs to the audio and is left
                // alone.
                if (decimal(format) == decimal(parts->first)) return;
            }
            readFormatParameters(parts->second, result.video->fmtp);
            return;
        }
        if (section != Section::video) return;
        auto& video = *result.video;
        if (line.starts_with(kRTPMap)) {
            const auto parts = splitPayload(line.substr(kRTPMap.size()));
            if (parts && decimal(parts->first) == video.payloadType) {
                const auto description = parts->second;
                // "H264/90000" gives "H264"; without a slash the whole description is taken.
                video.encoding = std::string(description.substr(0, description.find('/')));
            }
        } else if (line.starts_with(kFMTP)) {
            // The payload number is not compared: cameras that announce one payload type in
            // the media line and another in fmtp still mean this track.
            if (const auto parts = splitPayload(line.substr(kFMTP.size()))) {
                readFormatParameters(parts->second, video.fmtp);
            }
        }
    });
    return result;
}

std::vector<SDPMedia> parseMedia(std::string_view text)
{
    std::vector<SDPMedia> media;
    forEachLine(text, [&](std::string_view line) {
        if (line.starts_with("m=")) {
            const auto parts = fields(line.substr(2));
            SDPMedia section;
            if (!parts.empty()) section.kind = std::string(parts[0]);
            // Here the "m=" is cut off before splitting, which leaves the field positions as they
            // are: "audio 0 RTP/AVP 8 0" has its first payload type, 8, in field 3.
            if (parts.size() >= 4) section.payloadType = decimal(parts[3]).value_or(0);
            // RTP's audio profile fixes types 0 and 8, so devices may leave out their rtpmap. An
            // rtpmap that does come later overwrites the name.
            if (section.payloadType == 0) section.encoding = "PCMU";
            if (section.payloadType == 8) section.encoding = "PCMA";
            for (std::size_t i = 3; i < parts.size(); ++i) {
                const auto type = decimal(parts[i]);
                // Media lines may name formats by word instead of number; such a field gets no
                // entry in `formats`.
                if (!type) continue;
                SDPFormat format{*type, "", 8000};
                if (*type == 0) format.encoding = "PCMU";
                if (*type == 8) format.encoding = "PCMA";
                section.formats.push_back(std::move(format));
            }
            media.push_back(std::move(section));
            return;
        }
        // Lines before the first "m=" describe the session, which this reader does not report.
        if (media.empty()) return;
        auto& section = media.back();
        if (line.starts_with(kControl)) {
            section.control = std::string(line.substr(kControl.size()));
        } else if (line.starts_with(kRTPMap)) {
            const auto parts = splitPayload(line.substr(kRTPMap.size()));
            if (!parts) return;
            const auto type = decimal(parts->first);
            if (!type) return;
            const auto description = parts->second;
            const auto slash = description.find('/');
            std::optional<int> clockRate;
            std::optional<int> channels;
            if (slash != std::string_view::npos) {
                auto rate = description.substr(slash + 1);
                const auto secondSlash = rate.find('/');
                // "MPEG4-GENERIC/48000/2" leaves "48000/2" here: clock rate 48000, then 2
                // channels. A rate that is no number stays absent, so the encoding is still stored
                // and the clock rate keeps its earlier value.
                clockRate = decimal(rate.substr(0, secondSlash));
                // A clock rate of 0 or less names no format anyone can send; taken as it
                // stands it would become the talk session's sample rate.
                if (clockRate && *clockRate <= 0) return;
                if (secondSlash != std::string_view::npos) {
                    channels = decimal(rate.substr(secondSlash + 1));
                    // An unusable channel count loses only itself; encoding and clock rate still
                    // apply.
                    if (channels && *channels <= 0) channels.reset();
                }
            }
            const std::string encoding(description.substr(0, slash));
            // No early exit, so a payload type listed twice in the media line has both entries
            // filled.
            for (auto& format : section.formats) {
                if (format.payloadType != *type) continue;
                format.encoding = encoding;
                if (clockRate) format.clockRate = *clockRate;
                if (channels) format.channels = *channels;
            }
            // The single-format fields describe the first payload type alone, so an rtpmap for
            // another type must stop here.
            if (*type != section.payloadType) return;
            section.encoding = encoding;
            if (clockRate) section.clockRate = *clockRate;
        } else if (line.starts_with(kFMTP)) {
            const auto parts = splitPayload(line.substr(kFMTP.size()));
            if (!parts) return;
            const auto type = decimal(parts->first);
            for (auto& format : section.formats) {
                // Unlike in parseSDP's video section the payload number has to match, since
                // several formats share this section and each keeps its own parameters. An absent
                // number equals none of them.
                if (type == format.payloadType) readFormatParameters(parts->second, format.fmtp);
            }
        } else if (line == "a=sendonly" || line == "a=recvonly" || line == "a=sendrecv" ||
                   line == "a=inactive") {
            // If several direction lines appear, the last one stands.
            section.direction = std::string(line.substr(2));
        }
    });
    return media;
}

} // namespace kestrin::streaming
