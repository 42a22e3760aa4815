/*
 * Builds the SOAP bodies for a pull-point subscription and reads the replies back into plain
 * values, working only on strings and already parsed XNode trees and keeping no state between
 * calls. Replies pass through small helpers that tolerate missing nodes, so an unusable answer
 * comes back as an absent value or an empty list and not as an exception of its own. Timestamps
 * end in dateTime(), whose results lifetime() subtracts from each other to get a span that does
 * not depend on how the device's clock is set. The list that sources() builds must be handed to
 * channel(), because a source's position in it is its channel number.
 */
#include "events/ONVIFEvents.h"

#include "base/Text.h"
#include "deviceapi/XNode.h"
#include "model/ChannelList.h"

#include <algorithm>
#include <charconv>

namespace kestrin::events {

namespace {

constexpr std::string_view kEventsNamespace = "http://www.onvif.org/ver10/events/wsdl";
constexpr std::string_view kNotificationNamespace = "http://docs.oasis-open.org/wsn/b-2";

// Writes the span as an XML Schema duration counted in seconds only, so 60 seconds becomes "PT60S"
// and 3600 becomes "PT3600S"; no carry into minutes or hours is needed.
std::string duration(std::chrono::seconds span)
{
    return "PT" + std::to_string(span.count()) + "S";
}

// "tns1:RuleEngine/CellMotionDetector/Motion" as "ruleengine/cellmotiondetector/motion":
// the prefix of every step dropped, whatever the device bound to the namespace.
std::string plainTopic(std::string_view topic)
{
    std::string plain;
    std::size_t at = 0;
    topic = text::trimWhitespaceAndNewlines(topic);
    // The bound is inclusive so that an empty last step is still visited: "a/" gives "a/", while a
    // leading slash disappears because nothing precedes it. After the last step, at is size + 1,
    // which ends the loop.
    while (at <= topic.size()) {
        std::size_t end = topic.find('/', at);
        if (end == std::string_view::npos) end = topic.size();
        std::string_view step = topic.substr(at, end - at);
        // Searching from the right drops everything up to the last colon of the step, so
        // "tns1:VideoSource" leaves "videosource" and a step without a prefix stays whole.
        if (const std::size_t colon = step.rfind(':'); colon != std::string_view::npos)
            step.remove_prefix(colon + 1);
        if (!plain.empty()) plain += '/';
        plain += text::toLowerASCII(step);
        at = end + 1;
    }
    return plain;
}

// The Value of the SimpleItem called `name` below `node`.
std::optional<std::string> simpleItem(const deviceapi::XNode* node, std::string_view name)
{
    // Null is accepted so that callers can pass the result of first() unchecked; a message without
    // a Source or Data element then simply has no such item.
    if (!node) return std::nullopt;
    for (const deviceapi::XNode* item : node->all("SimpleItem")) {
        const auto key = item->attrs.find("Name");
        const auto value = item->attrs.find("Value");
        if (key != item->attrs.end() && value != item->attrs.end() && key->second == name)
            return value->second;
    }
    return std::nullopt;
}

// Accepts both spellings of an XML boolean, in any letter case and with surrounding whitespace.
// Any other text is absent and not false, so notifications() skips the message and reports no stop
// for it.
std::optional<bool> truth(std::string_view text)
{
    const std::string lower = text::toLowerASCII(text::trimWhitespaceAndNewlines(text));
    if (lower == "true" || lower == "1") return true;
    if (lower == "false" || lower == "0") return false;
    return std::nullopt;
}

// Reads exactly count decimal digits starting at position at, without sign or space. The length
// check comes first, so text that is too short fails before a character is read; after a false
// result, value may hold a partial number and must not be used.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& value)
{
    if (at + count > text.size()) return false;
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's civil-from-days inverse).
std::int64_t daysFromCivil(int year, int month, int day)
{
    // Years are counted from March, which puts the leap day at the end of the year; January and
    // February therefore belong to the year before. For 1970-01-01 this gives year 1969, era 4,
    // yearOfEra 369, dayOfYear 306 and dayOfEra 135080, and 4 * 146097 + 135080 - 719468 is 0.
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int yearOfEra = static_cast<int>(year - era * 400);
    const int dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

// Takes the difference of two times from the same answer, so an error in the device's clock
// cancels out: 12:00:00 and 12:01:00 give 60 seconds whatever the real time is. Absent only when
// the termination time is missing or unreadable.
std::optional<std::chrono::seconds> lifetime(const deviceapi::XNode& answer)
{
    const deviceapi::XNode* current = answer.first("CurrentTime");
    const deviceapi::XNode* termination = answer.first("TerminationTime");
    if (!termination) return std::nullopt;
    const auto ends = ONVIFEvents::dateTime(termination->text);
    if (!ends) return std::nullopt;
    // Without the device's current time its clock cannot be compared with ours; the shortest
    // lifetime is the safe guess.
    const auto now = current ? ONVIFEvents::dateTime(current->text) : std::nullopt;
    std::int64_t seconds = now ? *ends - *now : 0;
    // The clamp also covers a termination time at or before the current one: a negative or zero
    // difference becomes 10 seconds, and anything beyond an hour becomes 3600.
    seconds = std::clamp<std::int64_t>(seconds, ONVIFEvents::kShortestLifetime.count(),
                                       ONVIFEvents::kLongestLifetime.count());
    return std::chrono::seconds(seconds);
}

} // namespace

std::string ONVIFEvents::createRequest(std::chrono::seconds span)
{
    return "<tev:CreatePullPointSubscription xmlns:tev=\"" + std::string(kEventsNamespace) +
           "\"><tev:InitialTerminationTime>" + duration(span) +
           "</tev:InitialTerminationTime></tev:CreatePullPointSubscription>";
}

std::string ONVIFEvents::pullRequest(std::chrono::seconds timeout, std::size_t limit)
{
    return "<tev:PullMessages xmlns:tev=\"" + std::string(kEventsNamespace) + "\"><tev:Timeout>" +
           duration(timeout) + "</tev:Timeout><tev:MessageLimit>" + std::to_string(limit) +
           "</tev:MessageLimit></tev:PullMessages>";
}

std::string ONVIFEvents::renewRequest(std::chrono::seconds span)
{
    return "<wsnt:Renew xmlns:wsnt=\"" + std::string(kNotificationNamespace) +
           "\"><wsnt:TerminationTime>" + duration(span) + "</wsnt:TerminationTime></wsnt:Renew>";
}

std::string ONVIFEvents::unsubscribeRequest()
{
    return "<wsnt:Unsubscribe xmlns:wsnt=\"" + std::string(kNotificationNamespace) + "\"/>";
}

// An empty XAddr counts as none. The address is returned as the device wrote it; the pull point
// passes it through ONVIF::movedAddress before calling it.
std::optional<std::string> ONVIFEvents::eventsService(const deviceapi::XNode& capabilitiesReply)
{
    const deviceapi::XNode* events = capabilitiesReply.first("Events");
    const deviceapi::XNode* address = events ? events->first("XAddr") : nullptr;
    if (!address || address->text.empty()) return std::nullopt;
    return address->text;
}

std::optional<ONVIFEvents::Subscription> ONVIFEvents::created(const deviceapi::XNode& reply)
{
    const deviceapi::XNode* answer = reply.first("CreatePullPointSubscriptionResponse");
    if (!answer) return std::nullopt;
    const deviceapi::XNode* reference = answer->first("SubscriptionReference");
    const deviceapi::XNode* address = reference ? reference->first("Address") : nullptr;
    if (!address || address->text.empty()) return std::nullopt;
    Subscription subscription;
    subscription.address = address->text;
    // A missing termination time is tolerated here, unlike in renewed(), because the address alone
    // makes the subscription usable; assuming the shortest lifetime just brings the first renewal
    // forward.
    subscription.lifetime = lifetime(*answer).value_or(kShortestLifetime);
    return subscription;
}

std::optional<ONVIFEvents::Subscription> ONVIFEvents::renewed(const deviceapi::XNode& reply)
{
    const deviceapi::XNode* answer = reply.first("RenewResponse");
    if (!answer) return std::nullopt;
    const auto span = lifetime(*answer);
    if (!span) return std::nullopt;
    return Subscription{{}, *span};
}

std::vector<ONVIFEvents::Notification> ONVIFEvents::notifications(const deviceapi::XNode& pullReply)
{
    std::vector<Notification> found;
    const deviceapi::XNode* answer = pullReply.first("PullMessagesResponse");
    if (!answer) return found;
    for (const deviceapi::XNode* message : answer->all("NotificationMessage")) {
        // The limit counts accepted notifications, so messages skipped for their topic or content
        // do not use it up.
        if (found.size() >= kMaxMessages) break;
        const deviceapi::XNode* topic = message->first("Topic");
        if (!topic) continue;
        const std::string plain = plainTopic(topic->text);
        const deviceapi::XNode* body = message->first("Message");
        // The notification's Message element wraps another Message that carries Source and Data.
        // When no inner one is found, the outer element is read directly.
        const deviceapi::XNode* inner = body ? body->first("Message") : nullptr;
        if (inner) body = inner;
        if (!body) continue;
        const deviceapi::XNode* source = body->first("Source");
        const deviceapi::XNode* data = body->first("Data");
        std::optional<std::string> token;
        std::optional<std::string> state;
        // The two topics name their items differently, and each has a second token name to fall
        // back on. A rule-engine token may be that of a configuration, which channel() resolves
        // through configurationTokens.
        if (plain == "videosource/motionalarm") {
            token = simpleItem(source, "Source");
            if (!token) token = simpleItem(source, "VideoSourceToken");
            state = simpleItem(data, "State");
        } else if (plain == "ruleengine/cellmotiondetector/motion") {
            token = simpleItem(source, "VideoSourceConfigurationToken");
            if (!token) token = simpleItem(source, "VideoSource");
            state = simpleItem(data, "IsMotion");
        } else {
            continue;
        }
        const auto active = state ? truth(*state) : std::nullopt;
        if (!active) continue;
        // A missing token does not discard the notification, since channel() can still place it
        // when the device has no more than one source.
        found.push_back({EventKind::motion, token.value_or(""), *active});
    }
    return found;
}

std::vector<ONVIFEvents::Source> ONVIFEvents::sources(const deviceapi::XNode& profilesReply)
{
    std::vector<Source> found;
    // Several profiles often share one video source, so they are merged by source token. Profiles
    // (A, c1), (A, c2), (B, c3) become A with c1 and c2, then B with c3, and channel() maps "c3"
    // to 2.
    for (const deviceapi::XNode* profile : profilesReply.all("Profiles")) {
        const deviceapi::XNode* configuration = profile->first("VideoSourceConfiguration");
        if (!configuration) continue;
        const deviceapi::XNode* sourceToken = configuration->first("SourceToken");
        const std::string token = sourceToken ? sourceToken->text : "default";
        auto entry = std::find_if(found.begin(), found.end(),
                                  [&](const Source& s) { return s.token == token; });
        if (entry == found.end()) {
            // Skips the profile but keeps reading, because a later one may still add a
            // configuration token to a source already listed.
            if (found.size() >= static_cast<std::size_t>(model::kMaximumChannels)) continue;
            found.push_back({token, {}});
            entry = found.end() - 1;
        }
        const auto key = configuration->attrs.find("token");
        if (key != configuration->attrs.end() &&
            std::find(entry->configurationTokens.begin(), entry->configurationTokens.end(),
                      key->second) == entry->configurationTokens.end()) {
            entry->configurationTokens.push_back(key->second);
        }
    }
    return found;
}

std::optional<int> ONVIFEvents::channel(const std::vector<Source>& sources, std::string_view token)
{
    for (std::size_t i = 0; i < sources.size(); ++i) {
        const auto& tokens = sources[i].configurationTokens;
        // Source and configuration tokens are tried together for each entry, so the earliest entry
        // that matches either way decides the channel.
        if (sources[i].token == token ||
            std::find(tokens.begin(), tokens.end(), token) != tokens.end()) {
            return static_cast<int>(i) + 1;
        }
    }
    // An empty list also gives channel 1, so a device whose profiles name no video source still
    // reports its events.
    if (sources.size() <= 1) return 1;
    return std::nullopt;
}

// With a 10 second pull, renewal falls due once 20 seconds or less remain, which is 40 seconds
// into a 60 second subscription. A lifetime of 20 seconds or less is renewed before each pull.
bool ONVIFEvents::renewDue(std::chrono::steady_clock::time_point now,
                           std::chrono::steady_clock::time_point expires,
                           std::chrono::seconds pullTimeout)
{
    // Ten seconds covers a slow answer to the pull and the renewal's own round trip.
    return now + pullTimeout + std::chrono::seconds(10) >= expires;
}

std::optional<std::int64_t> ONVIFEvents::dateTime(std::string_view text)
{
    text = text::trimWhitespaceAndNewlines(text);
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The length test must come before the first indexed character; the short-circuit then keeps
    // text[4] to text[16] within bounds.
    if (!digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' ||
        !digits(text, 5, 2, month) || text[7] != '-' || !digits(text, 8, 2, day) ||
        (text[10] != 'T' && text[10] != 't') || !digits(text, 11, 2, hour) || text[13] != ':' ||
        !digits(text, 14, 2, minute) || text[16] != ':' || !digits(text, 17, 2, second)) {
        return std::nullopt;
    }
    // Second 60 is let through for leap seconds and counts as the first second of the next minute.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return std::nullopt;
    std::size_t at = 19;
    // Fractions are skipped, not rounded, so 09.9 counts as 09.
    if (at < text.size() && text[at] == '.') {
        ++at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9')
            ++at;
    }
    // A time without a zone is read as UTC.
    std::int64_t offset = 0;
    if (at < text.size()) {
        const std::string_view zone = text.substr(at);
        int zoneHours = 0, zoneMinutes = 0;
        if (zone == "Z" || zone == "z") {
            offset = 0;
        } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') &&
                   digits(zone, 1, 2, zoneHours) && zone[3] == ':' &&
                   digits(zone, 4, 2, zoneMinutes)) {
            offset = (zoneHours * 3600 + zoneMinutes * 60) * (zone[0] == '-' ? -1 : 1);
        } else {
            return std::nullopt;
        }
    }
    // The offset is subtracted because local time runs ahead of UTC for a positive zone:
    // 1970-01-02T01:00:00+02:00 is 86400 + 3600 - 7200 = 82800, or 23:00 UTC on the first.
    return daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
}

} // namespace kestrin::events
