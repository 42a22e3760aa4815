/*
 * Picks the audio format to listen to from a session description's media sections. The choice
 * walks the sections and hands each format of the first eligible one to a dispatcher, which
 * compares the lower-cased encoding name and calls the parser for that codec family. A parser
 * returns nothing as soon as a parameter rules the format out, so a filled result has passed every
 * check made here. The helpers keep no state between calls.
 */
#include "streaming/ListenAudio.h"

#include "base/Text.h"

#include <charconv>

namespace kestrin::streaming {

namespace {

// Turns pairs of hex digits into bytes, "1210" into 0x12 and 0x10. Empty text, an odd length or a
// bad digit refuses the whole string.
std::optional<std::vector<std::uint8_t>> hexBytes(std::string_view text)
{
    if (text.empty() || text.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        unsigned value = 0;
        const auto* first = text.data() + i;
        const auto [end, error] = std::from_chars(first, first + 2, value, 16);
        // from_chars succeeds on a valid prefix, so "1g" would yield 1; comparing the end pointer
        // makes sure both characters were digits.
        if (error != std::errc{} || end != first + 2) return std::nullopt;
        bytes.push_back(static_cast<std::uint8_t>(value));
    }
    return bytes;
}

// Tells an absent key (nullopt) from an unusable value (-1, for text that is not a number or lies
// outside 0 to 32). As -1 equals no expected width, a bad value refuses the format while an absent
// one does not.
std::optional<int> fmtpNumber(const SDPFormat& format, const std::string& key)
{
    const auto found = format.fmtp.find(key);
    if (found == format.fmtp.end()) return std::nullopt;
    long long value = 0;
    if (!text::parseInt(found->second, value) || value < 0 || value > 32) return -1;
    return static_cast<int>(value);
}

// An absent key reads as empty text, which matches no mode and is refused by hexBytes.
// Lower-casing does not change the value of hex digits.
std::string fmtpText(const SDPFormat& format, const std::string& key)
{
    const auto found = format.fmtp.find(key);
    return found == format.fmtp.end() ? std::string() : text::toLowerASCII(found->second);
}

bool aacShape(const SDPFormat& format)
{
    return format.clockRate >= ListenAudio::kLowestRate &&
           format.clockRate <= ListenAudio::kHighestRate && format.channels <= 2;
}

// RFC 3640 §3.3.6 (AAC-lbr) and §3.3.5 (AAC-hbr): the mode fixes the AU-header widths, and a
// description that states other widths is not one a decoder of that mode can follow.
std::optional<ListenAudio> mpeg4Generic(const SDPFormat& format)
{
    if (!aacShape(format)) return std::nullopt;
    const auto mode = fmtpText(format, "mode");
    ListenAudio audio;
    if (mode == "aac-hbr") {
        audio.codec = ListenAudio::Codec::aacHBR;
        audio.sizeLength = 13;
        audio.indexLength = audio.indexDeltaLength = 3;
    } else if (mode == "aac-lbr") {
        audio.codec = ListenAudio::Codec::aacLBR;
        audio.sizeLength = 6;
        audio.indexLength = audio.indexDeltaLength = 2;
    } else {
        return std::nullopt;
    }
    const struct {
        const char* key;
        int expected;
    } widths[] = {{"sizelength", audio.sizeLength},
                  {"indexlength", audio.indexLength},
                  {"indexdeltalength", audio.indexDeltaLength}};
    // A width left out is taken from the mode; one that is stated must agree. With aac-hbr,
    // sizelength 13 passes and 16 refuses the format.
    for (const auto& width : widths) {
        const auto given = fmtpNumber(format, width.key);
        if (given && *given != width.expected) return std::nullopt;
    }
    const auto config = hexBytes(fmtpText(format, "config"));
    // An AudioSpecificConfig is at least two bytes: object type, rate index, channels.
    if (!config || config->size() < 2) return std::nullopt;
    audio.config = *config;
    return audio;
}

// Accepts only a description that states cpresent as 0 and carries a config of two bytes or more;
// a missing cpresent reads as empty text and is refused just like 1.
std::optional<ListenAudio> latm(const SDPFormat& format)
{
    if (!aacShape(format)) return std::nullopt;
    ListenAudio audio;
    audio.codec = ListenAudio::Codec::latm;
    // RFC 6416 §7.3: cpresent defaults to 1, a StreamMuxConfig in every packet, which is not
    // read here; only a config given in the description is.
    if (fmtpText(format, "cpresent") != "0") return std::nullopt;
    const auto config = hexBytes(fmtpText(format, "config"));
    if (!config || config->size() < 2) return std::nullopt;
    audio.config = *config;
    return audio;
}

// "G726-32" (RFC 3551) or "AAL2-G726-32" (RFC 3551 §4.5.4's other packing).
std::optional<ListenAudio> g726(std::string_view encoding, const SDPFormat& format)
{
    ListenAudio audio;
    audio.codec = ListenAudio::Codec::g726;
    if (encoding.starts_with("aal2-")) {
        audio.codec = ListenAudio::Codec::g726AAL2;
        // Drops the five characters of "aal2-" so that both packings share the table below.
        encoding.remove_prefix(5);
    }
    const struct {
        std::string_view name;
        int bits;
    } rates[] = {{"g726-16", 2}, {"g726-24", 3}, {"g726-32", 4}, {"g726-40", 5}};
    // The name must match in full, and bitsPerSample still being 0 afterwards means that none did.
    // The bits follow from the bit rate at 8000 samples per second: 32 kbit/s gives 4.
    for (const auto& rate : rates) {
        if (encoding == rate.name) audio.bitsPerSample = rate.bits;
    }
    if (audio.bitsPerSample == 0 || format.channels != 1 || format.clockRate != 8000) {
        return std::nullopt;
    }
    return audio;
}

std::optional<ListenAudio> decodable(const SDPFormat& format)
{
    const auto encoding = text::toLowerASCII(format.encoding);
    std::optional<ListenAudio> audio;
    if (encoding == "pcma" || encoding == "pcmu") {
        if (format.channels != 1) return std::nullopt;
        audio.emplace();
        audio->codec = encoding == "pcma" ? ListenAudio::Codec::pcma : ListenAudio::Codec::pcmu;
        audio->rate = 8000;
        audio->channels = 1;
    } else if (encoding == "l16") {
        if (format.channels != 1 || format.clockRate < ListenAudio::kLowestRate ||
            format.clockRate > ListenAudio::kHighestRate) {
            return std::nullopt;
        }
        audio.emplace();
        audio->codec = ListenAudio::Codec::l16;
    } else if (encoding == "mpeg4-generic") {
        audio = mpeg4Generic(format);
    } else if (encoding == "mp4a-latm") {
        // A loose test that lets the "aal2-" prefix through; g726 then does the exact matching.
        audio = latm(format);
    } else if (encoding.find("g726-") != std::string::npos) {
        audio = g726(encoding, format);
    }
    if (!audio) return std::nullopt;
    audio->payloadType = format.payloadType;
    // The two G.711 codecs keep the 8000 Hz and single channel set above, whatever clock rate the
    // description gives; the others take both values from the description.
    if (audio->codec != ListenAudio::Codec::pcma && audio->codec != ListenAudio::Codec::pcmu) {
        audio->rate = format.clockRate;
        audio->channels = format.channels;
    }
    return audio;
}

} // namespace

// The first audio section that is neither sendonly nor inactive decides the result. Its formats
// are tried in the order listed and the first decodable one wins; if none is, the answer is
// unsupported and later sections are not looked at.
ListenChoice ListenAudio::choose(const std::vector<SDPMedia>& media)
{
    for (const auto& section : media) {
        if (section.kind != "audio" || section.direction == "sendonly" ||
            section.direction == "inactive") {
            continue;
        }
        for (const auto& format : section.formats) {
            if (auto audio = decodable(format)) {
                // The control value belongs to the section, not the format, so it can only be
                // filled in here.
                audio->control = section.control;
                return {ListenOffer::supported, std::move(audio)};
            }
        }
        return {ListenOffer::unsupported, std::nullopt};
    }
    // Reached only when no section was eligible, which keeps "no audio offered" apart from
    // "offered but not decodable".
    return {};
}

} // namespace kestrin::streaming
