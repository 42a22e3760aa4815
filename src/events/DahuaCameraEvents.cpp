/*
 * Turns the text lines of a Dahua event stream into CameraEvent values. Bytes pass through
 * m_lines, which holds an unfinished line between calls, and each finished line goes to the
 * stateless read. That looks up code, action and index in turn, and a line lacking one it needs
 * yields nothing.
 */
#include "events/DahuaCameraEvents.h"

#include "base/Text.h"
#include "model/ChannelList.h"

#include <charconv>
#include <string>

namespace kestrin::events {

namespace {

struct CodeKind {
    std::string_view code; // lower case
    EventKind kind;
    bool perChannel; // index counts channels from 0; otherwise it numbers inputs or disks
};

// Matched against lower-cased text, so an entry containing a capital would never be found.
constexpr CodeKind kCodes[] = {
    {"videomotion", EventKind::motion, true},
    {"smartmotionhuman", EventKind::person, true},
    {"smartmotionvehicle", EventKind::vehicle, true},
    {"crosslinedetection", EventKind::lineCrossed, true},
    {"crossregiondetection", EventKind::intrusion, true},
    {"videoloss", EventKind::videoLost, true},
    {"videoblind", EventKind::tampering, true},
    {"alarmlocal", EventKind::alarmInput, false},
    {"storagefailure", EventKind::storageFailure, false},
};

// The value of `key=` among the ";"-separated fields before "data=", which may hold anything.
std::optional<std::string_view> field(std::string_view lowerLine, std::string_view key)
{
    std::size_t at = 0;
    // An `at` equal to the size is still a valid start for substr and gives an empty piece; after
    // the last piece `at` becomes size + 1 and the loop ends.
    while (at <= lowerLine.size()) {
        std::size_t end = lowerLine.find(';', at);
        if (end == std::string_view::npos) end = lowerLine.size();
        const std::string_view piece =
            text::trimWhitespaceAndNewlines(lowerLine.substr(at, end - at));
        if (piece.starts_with("data=")) return std::nullopt;
        // Requiring "=" right after the key keeps "code" from matching "codec=1". "index=" gives
        // an empty value, which the number parsing in read then refuses.
        if (piece.size() > key.size() && piece.starts_with(key) && piece[key.size()] == '=')
            return piece.substr(key.size() + 1);
        at = end + 1;
    }
    return std::nullopt;
}

} // namespace

std::vector<CameraEvent> DahuaCameraEvents::feed(std::span<const std::uint8_t> chunk)
{
    std::vector<CameraEvent> events;
    for (const auto& line : m_lines.feed(chunk)) {
        if (auto event = read(line)) events.push_back(*event);
    }
    return events;
}

std::optional<CameraEvent> DahuaCameraEvents::read(std::string_view line)
{
    // The views that field returns point into this string, so it has to outlive them.
    const std::string lower = text::toLowerASCII(line);
    const auto code = field(lower, "code");
    if (!code) return std::nullopt;
    const CodeKind* known = nullptr;
    for (const auto& entry : kCodes) {
        if (entry.code == *code) known = &entry;
    }
    if (!known) return std::nullopt;

    CameraEvent event;
    event.kind = known->kind;
    const auto action = field(lower, "action");
    if (!action) return std::nullopt;
    if (*action == "start") {
        event.phase = EventPhase::start;
    } else if (*action == "stop") {
        event.phase = EventPhase::stop;
    } else if (*action == "pulse") {
        event.phase = EventPhase::pulse;
    } else {
        return std::nullopt;
    }
    if (!known->perChannel) return event; // the device as a whole
    const auto index = field(lower, "index");
    if (!index) return std::nullopt;
    int value = -1;
    const auto [end, error] = std::from_chars(index->data(), index->data() + index->size(), value);
    // The end check refuses "3x", which from_chars alone would accept as 3. Index 0 becomes
    // channel 1, so the highest index accepted is kMaximumChannels - 1.
    if (error != std::errc() || end != index->data() + index->size() || value < 0 ||
        value >= model::kMaximumChannels) {
        return std::nullopt;
    }
    event.channel = value + 1;
    return event;
}

} // namespace kestrin::events
