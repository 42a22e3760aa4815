/*
 * Asks a device over ONVIF for its video streams and returns a main address, a grid address and a
 * name for each video source. `resolve` drives it: it measures the device's clock, finds the media
 * service, reads the profiles, lets `channels` choose two per source and requests their addresses
 * one after another. Addresses the device reports are rebuilt around the host and ports the caller
 * gave, because a device may name one that can't be reached from here. A deadline or the caller's
 * cancel ends the shared session, and with it the whole sequence.
 */
#include "deviceapi/ONVIF.h"

#include "base/Cancellation.h"
#include "base/Dispatch.h"
#include "base/RTSPError.h"
#include "base/Text.h"
#include "base/URL.h"
#include "deviceapi/SOAPSession.h"
#include "deviceapi/XNode.h"
#include "model/ChannelList.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <ctime>
#include <limits>
#include <map>
#include <optional>

namespace kestrin::deviceapi {

namespace {

// Also read as "the user chose no special port" in `rewrittenStreamAddress`; a 554 set on purpose
// can't be told apart from it.
constexpr int kDefaultRTSPPort = 554;

// What the choice of streams needs from one media profile: `source` groups profiles into channels,
// `pixels` ranks them within a group, and `token` is what a stream request names.
struct Profile {
    std::string token;
    std::string source;
    long long pixels = 0;
    std::string encoding;
    std::string name;
};

std::string escapedXML(std::string_view text)
{
    // The ampersand goes first; done later, it would escape the entities just written and turn "<"
    // into "&amp;lt;".
    std::string out = text::replaceAll(text, "&", "&amp;");
    out = text::replaceAll(out, "<", "&lt;");
    out = text::replaceAll(out, ">", "&gt;");
    return text::replaceAll(out, "\"", "&quot;");
}

// Brings the configured host into the form of `URL::bareHost`, so that an IPv6 literal compares
// equal with or without its brackets.
std::string unbracketed(std::string_view host)
{
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        return std::string(host.substr(1, host.size() - 2));
    }
    return std::string(host);
}

// A missing element and one whose text is no integer give the same absent result; callers choose
// the default.
std::optional<long long> integerIn(const XNode& node, std::string_view name)
{
    const XNode* found = node.first(name);
    long long value = 0;
    if (found == nullptr || !text::parseInt(found->text, value)) return std::nullopt;
    return value;
}


// An unknown size counts as 0, which ranks the profile below those with a known size instead of
// dropping it.
long long dimension(const XNode& encoder, std::string_view name)
{
    const auto value = integerIn(encoder, name);
    return value.value_or(0);
}

std::vector<Profile> profilesIn(const XNode& reply)
{
    std::vector<Profile> profiles;
    for (const XNode* node : reply.all("Profiles")) {
        const auto token = node->attrs.find("token");
        // Without a token the profile's stream can't be requested, and without a video encoder
        // there is no video to show.
        if (token == node->attrs.end()) continue;
        const XNode* encoder = node->first("VideoEncoderConfiguration");
        if (encoder == nullptr) continue;
        Profile profile;
        profile.token = token->second;
        const XNode* sourceConfiguration = node->first("VideoSourceConfiguration");
        const XNode* sourceToken =
            sourceConfiguration != nullptr ? sourceConfiguration->first("SourceToken") : nullptr;
        // Profiles that name no source share one group, so they become a single channel.
        profile.source = sourceToken != nullptr ? sourceToken->text : "default";
        const long long width = dimension(*encoder, "Width");
        const long long height = dimension(*encoder, "Height");
        // Sizes come from the device and may be absurd; a product that doesn't fit becomes the
        // largest value instead of undefined overflow. 1920 by 1080 gives 2073600.
        if (__builtin_mul_overflow(width, height, &profile.pixels)) {
            profile.pixels = std::numeric_limits<long long>::max();
        }
        if (const XNode* encoding = encoder->first("Encoding")) profile.encoding = encoding->text;
        const XNode* name =
            sourceConfiguration != nullptr ? sourceConfiguration->first("Name") : nullptr;
        if (name != nullptr) profile.name = name->text;
        profiles.push_back(std::move(profile));
    }
    return profiles;
}

// Only the body's content: the prefixes `trt` and `tt` must be declared by the envelope around it.
// The token is device text, so it is escaped before it goes into the XML.
std::string streamURIRequest(std::string_view token)
{
    return "<trt:GetStreamUri><trt:StreamSetup><tt:Stream>RTP-Unicast</tt:Stream><tt:Transport>"
           "<tt:Protocol>RTSP</tt:Protocol></tt:Transport></trt:StreamSetup><trt:ProfileToken>" +
           escapedXML(token) + "</trt:ProfileToken></trt:GetStreamUri>";
}

// "rtsp:///live": an address whose authority is empty. Gets the configured host and port
// written in.
std::optional<std::string> withHostInserted(std::string_view address, std::string_view host,
                                            int rtspPort)
{
    const auto separator = address.find(":///");
    // The test for 0 is needed because `all_of` below accepts an empty scheme.
    if (separator == std::string_view::npos || separator == 0) return std::nullopt;
    const auto scheme = address.substr(0, separator);
    const bool schemeOK = std::all_of(scheme.begin(), scheme.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
    // Refuses a ":///" that occurs later in an ordinary address, for example in its query: the
    // text before it then contains "/" or ":", which no scheme may.
    if (!schemeOK) return std::nullopt;
    std::string rebuilt = std::string(scheme) + "://" + bracketedHost(host) + ":" +
                          std::to_string(rtspPort) + std::string(address.substr(separator + 3));
    if (!URL::parse(rebuilt)) return std::nullopt;
    return rebuilt;
}

} // namespace

// Year, month and day must be there: a date without them would put the clock centuries off
// and every later UsernameToken out of the device's window. Missing time fields count as 0.
std::optional<double> ONVIF::deviceClock(const XNode& reply)
{
    const XNode* utc = reply.first("UTCDateTime");
    if (utc == nullptr) return std::nullopt;
    constexpr long long kLimit = 1'000'000; // keeps every field inside the range of int
    auto field = [&](std::string_view name) -> std::optional<int> {
        const auto value = integerIn(*utc, name);
        if (!value || *value < -kLimit || *value > kLimit) return std::nullopt;
        return static_cast<int>(*value);
    };
    const auto year = field("Year");
    const auto month = field("Month");
    const auto day = field("Day");
    if (!year || !month || !day) return std::nullopt;
    std::tm moment{};
    // `tm` counts years from 1900 and months from 0, so 5 March 2024 is stored as 124, 2 and 5.
    moment.tm_year = *year - 1900;
    moment.tm_mon = *month - 1;
    moment.tm_mday = *day;
    moment.tm_hour = field("Hour").value_or(0);
    moment.tm_min = field("Minute").value_or(0);
    moment.tm_sec = field("Second").value_or(0);
    // timegm reads the fields as UTC whatever the local time zone is, and carries fields outside
    // their usual range over into the next larger one.
    return static_cast<double>(timegm(&moment));
}

std::optional<std::string> ONVIF::streamAddress(const XNode& reply, std::string_view host,
                                                int rtspPort)
{
    // Absent when the reply has no address, the address doesn't parse, or its credentials can't be
    // removed.
    const XNode* uri = reply.first("Uri");
    if (uri == nullptr) return std::nullopt;
    // Checked first: the URL parser would take the path's first segment for the host.
    if (const auto hostless = withHostInserted(uri->text, host, rtspPort)) return hostless;
    if (!URL::parse(uri->text)) return std::nullopt;
    return rewrittenStreamAddress(uri->text, host, rtspPort);
}

std::vector<ONVIF::Channel> ONVIF::channels(const XNode& profilesReply)
{
    // The map sorts by source token, so the order in which the device listed its sources, which
    // becomes the channel order, is kept separately.
    std::vector<std::string> sourceOrder;
    std::map<std::string, std::vector<Profile>> groups;
    for (auto& profile : profilesIn(profilesReply)) {
        const auto known = groups.find(profile.source);
        // The limit applies to new sources only; further profiles of a source already known still
        // join its group. Looking up with `find` matters, since `groups[...]` would add the source
        // being refused.
        if (known == groups.end() && sourceOrder.size() >= static_cast<std::size_t>(model::kMaximumChannels)) {
            continue;
        }
        auto& group = groups[profile.source];
        // Must come before the move below, which leaves the profile's strings unspecified.
        if (group.empty()) sourceOrder.push_back(profile.source);
        group.push_back(std::move(profile));
    }
    std::vector<Channel> result;
    for (const auto& source : sourceOrder) {
        const auto& group = groups[source];
        std::vector<const Profile*> candidates;
        for (const auto& profile : group) {
            // JPEG profiles are passed over while the source offers any other encoding; a source
            // with nothing else keeps them all through the branch below.
            if (text::toUpperASCII(profile.encoding) != "JPEG") candidates.push_back(&profile);
        }
        if (candidates.empty()) {
            for (const auto& profile : group) candidates.push_back(&profile);
        }
        // Largest picture first, equal sizes in the device's order. With 1920 by 1080 and 640 by
        // 360, the first becomes the main stream and the second the grid stream. A single
        // candidate serves as both, which spares `resolve` the second request.
        std::stable_sort(candidates.begin(), candidates.end(),
                         [](const Profile* a, const Profile* b) { return a->pixels > b->pixels; });
        result.push_back({candidates.front()->token, candidates.back()->token,
                          candidates.front()->name});
    }
    return result;
}

std::optional<std::string> ONVIF::mediaService(const XNode& capabilitiesReply,
                                               std::string_view host, int httpPort)
{
    const XNode* media = capabilitiesReply.first("Media");
    const XNode* xaddr = media != nullptr ? media->first("XAddr") : nullptr;
    if (xaddr == nullptr) return std::nullopt;
    const auto address = URL::parse(xaddr->text);
    if (!address) return std::nullopt;
    // Only the path survives from the device's answer; scheme, host, port and query are dropped.
    // If it names port 8080 but the caller reaches the device on port 80, the request goes to port
    // 80.
    std::string rebuilt =
        "http://" + bracketedHost(host) + ":" + std::to_string(httpPort) + address->path;
    if (!URL::parse(rebuilt)) return std::nullopt;
    return rebuilt;
}

std::optional<std::string> ONVIF::movedAddress(std::string_view address, std::string_view host,
                                               int httpPort)
{
    const auto parsed = URL::parse(text::trimWhitespaceAndNewlines(address));
    if (!parsed) return std::nullopt;
    // Unlike `mediaService`, this keeps the query as well as the path; scheme, host and port are
    // again replaced.
    std::string rebuilt =
        "http://" + bracketedHost(host) + ":" + std::to_string(httpPort) + parsed->pathAndQuery();
    if (!URL::parse(rebuilt)) return std::nullopt;
    return rebuilt;
}

// Devices check the UsernameToken's Created time against their own clock, which is often far
// off; the clock call is one of the few that needs no login. Some firmware (Vivotek) wants one
// all the same: the call is then repeated with credentials, which such devices accept for the
// clock whatever its time says.
void ONVIF::syncClock(SOAPSession& session, std::string_view deviceService, bool hasUser,
                      const std::function<XNode(std::string_view, std::string_view, bool)>& call)
{
    std::optional<XNode> clockReply;
    try {
        clockReply = call(deviceService, "<tds:GetSystemDateAndTime/>", false);
    } catch (const RTSPError& error) {
        // Only a refused login is worth a second call; an unreachable device would only make
        // the user wait twice.
        if (!error.retryable && hasUser) {
            try {
                clockReply = call(deviceService, "<tds:GetSystemDateAndTime/>", true);
            } catch (const RTSPError&) {
                // Without the device's clock the local one is the best guess.
                clockReply.reset();
            }
        }
    }
    // Leaves the local time in force unless a readable clock reply corrects it below.
    session.setClockOffset(0);
    if (clockReply) {
        if (const auto clock = deviceClock(*clockReply)) {
            const double now =
                std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                    .count();
            // Device time minus local time: a device at 1000 seconds seen from a local 1300 gives
            // -300.
            session.setClockOffset(*clock - now);
        }
    }
}

std::optional<std::string> ONVIF::rewrittenStreamAddress(std::string_view address,
                                                         std::string_view host, int rtspPort)
{
    const auto clean = withoutCredentials(address);
    if (!clean) {
        const auto given = URL::parse(address);
        // Credentials that can't be cut out make the address unusable, so none is returned; an
        // address without any is passed on as it came.
        if (given && (!given->user.empty() || !given->password.empty())) return std::nullopt;
        return std::string(address);
    }
    const auto parsed = URL::parse(*clean);
    if (!parsed) return std::string(address);
    std::optional<std::string> rebuilt;
    if (text::equalsIgnoringCase(parsed->bareHost(), unbracketed(host))) {
        // The device named the address we reach it by: a port it chose stays unless the user
        // configured another one.
        rebuilt = rtspPort == kDefaultRTSPPort ? clean
                                               : withHostAndPort(*clean, parsed->host, rtspPort);
    } else {
        // For a foreign host the configured port is written in even when it is the default,
        // because a port the device chose belongs to the address being replaced.
        rebuilt = withHostAndPort(*clean, host, rtspPort);
    }
    return rebuilt.value_or(std::string(address));
}

// Blocks until every address is known or an RTSPError ends it. The three lists in the result run
// in parallel: the same index means the same channel.
ONVIF::Streams ONVIF::resolve(std::string_view host, int httpPort, int rtspPort,
                              const std::string& user, const std::string& pass,
                              const std::shared_ptr<Cancellation>& cancellation,
                              std::chrono::duration<double> limit)
{
    const std::string hostPart = bracketedHost(host);
    const std::string deviceService =
        "http://" + hostPart + ":" + std::to_string(httpPort) + "/onvif/device_service";
    if (!URL::parse(deviceService)) throw RTSPError("Invalid address", true);

    // The destructor ends the HTTP session on every way out, the error paths included.
    SOAPSession session(user, pass);

    // The deadline and the caller's cancel both end the session, which ends the call in flight
    // at once; `stopped` then turns the call's transport error into the reason.
    struct Stop {
        Cancellation cancellation;
        std::atomic<bool> timedOut{false};
    };
    // Held by this call, while the timer and the caller's handler keep weak references: one that
    // fires after the return finds nothing to lock and does nothing.
    auto stop = std::make_shared<Stop>();
    stop->cancellation.setStop([&session] { session.invalidateAndCancel(); });
    const std::weak_ptr<Stop> weakStop = stop;
    // Interactive: the shared pool may be busy with exactly the kind of slow call this bounds.
    Dispatch::backgroundAfter(std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit),
                              Priority::interactive, [weakStop] {
                                  if (const auto running = weakStop.lock()) {
                                      // Set before the cancel, so that whoever sees the
                                      // cancellation also sees its reason.
                                      running->timedOut = true;
                                      running->cancellation.cancel();
                                  }
                              });
    if (cancellation) cancellation->setStop([weakStop] {
        if (const auto running = weakStop.lock()) running->cancellation.cancel();
    });
    // Removes both handlers on every way out. Declared after `session` and `stop`, it is destroyed
    // before them, while the session its handler refers to still exists.
    struct Unhook {
        const std::shared_ptr<Cancellation>& outer;
        Stop& stop;
        ~Unhook()
        {
            if (outer) outer->clearStop();
            stop.cancellation.clearStop();
        }
    } unhook{cancellation, *stop};
    const auto stopped = [&] {
        if (!stop->cancellation.cancelled()) return;
        // The timeout takes precedence when the caller cancelled as well.
        if (stop->timedOut) {
            throw RTSPError("The device took longer than " +
                                std::to_string(static_cast<int>(limit.count())) +
                                " seconds to list its streams \u2013 try again, or enter its "
                                "stream address as a custom RTSP address",
                            true);
        }
        throw RTSPError("Cancelled", false);
    };
    // Every request goes through here: the first check starts no new one after a stop, and the
    // check in the handler replaces the error caused by the ended session with the real reason.
    // Other errors pass unchanged.
    const auto call = [&](std::string_view url, std::string_view body, bool authenticate) {
        stopped();
        try {
            return session.call(url, body, authenticate);
        } catch (const RTSPError&) {
            stopped();
            throw;
        }
    };

    // Has to precede the authenticated calls, whose time stamps depend on the offset it sets.
    syncClock(session, deviceService, !user.empty(), call);

    const XNode capabilities = call(
        deviceService, "<tds:GetCapabilities><tds:Category>Media</tds:Category></tds:GetCapabilities>",
        true);
    // A device that names no usable media service is asked at its device service address instead.
    const std::string mediaService =
        ONVIF::mediaService(capabilities, host, httpPort).value_or(deviceService);

    const XNode profileReply = call(mediaService, "<trt:GetProfiles/>", true);
    const auto plan = channels(profileReply);
    if (plan.empty()) throw RTSPError("The device reported no video streams", false);

    Streams streams;
    for (const auto& channel : plan) {
        const XNode mainReply =
            call(mediaService, streamURIRequest(channel.mainToken), true);
        const auto mainAddress = streamAddress(mainReply, host, rtspPort);
        // One channel without a main address fails the whole call, whereas a missing second stream
        // is tolerated below.
        if (!mainAddress) throw RTSPError("The device didn't return a stream address", true);

        // Starts as the main address, which stays when both tokens are the same.
        std::string subAddress = *mainAddress;
        if (channel.subToken != channel.mainToken) {
            try {
                const XNode subReply =
                    call(mediaService, streamURIRequest(channel.subToken), true);
                subAddress = streamAddress(subReply, host, rtspPort).value_or(*mainAddress);
            } catch (const RTSPError&) {
                // A channel without a usable second stream plays its main stream in the grid.
                subAddress = *mainAddress;
            }
        }
        streams.main.push_back(*mainAddress);
        streams.sub.push_back(std::move(subAddress));
        streams.names.push_back(channel.name);
    }
    return streams;
}

} // namespace kestrin::deviceapi
