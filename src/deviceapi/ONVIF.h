#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin {
class Cancellation;
}

namespace kestrin::deviceapi {

struct XNode;
class SOAPSession;

// Asks an ONVIF device for the RTSP addresses of its channels: one channel per video source,
// a main (largest) and a sub (smallest) stream each, rewritten to the host and ports the user
// configured (devices often name an internal address behind port forwarding).
class ONVIF {
public:
    // Three lists of equal length, one entry per video source, in the order in which the
    // sources first occur in the device's profile list.
    struct Streams {
        std::vector<std::string> main;
        std::vector<std::string> sub; // equal to main where no second usable profile exists
        std::vector<std::string> names;
    };

    // Blocking (several sequential SOAP calls of up to 8 s idle time each); run it on a
    // background queue. `host` as the user typed it (an IPv6 literal with or without brackets),
    // `httpPort` the ONVIF web port, `rtspPort` the RTSP port configured for the device. Throws
    // RTSPError: "Invalid address", any SOAPSession error of the capability, profile or main
    // stream-address calls, "The device reported no video streams" (not retryable), "The device
    // didn't return a stream address". Never returns a partial result.
    //
    // The whole run ends after `limit` (a recorder whose stream-address calls take seconds each
    // would otherwise keep the user waiting for minutes) with "The device took longer than …"
    // (retryable), and at once when `cancellation` is cancelled ("Cancelled", not retryable).
    static constexpr std::chrono::seconds kResolveLimit{45};
    static Streams resolve(std::string_view host, int httpPort, int rtspPort,
                           const std::string& user, const std::string& pass,
                           const std::shared_ptr<Cancellation>& cancellation = nullptr,
                           std::chrono::duration<double> limit = kResolveLimit);

    // Sets the session's clock offset from the device's clock, as every later UsernameToken
    // needs; leaves it at 0 when the device does not tell its time. Blocking, like `resolve`;
    // throws only what `call` throws for the caller's own stop.
    static void syncClock(SOAPSession& session, std::string_view deviceService, bool hasUser,
                          const std::function<XNode(std::string_view, std::string_view, bool)>& call);

    // A service address a device named for itself, moved to `host` (as the user typed it) and
    // `httpPort`, path and query kept; absent when it does not parse.
    static std::optional<std::string> movedAddress(std::string_view address, std::string_view host,
                                                   int httpPort);

    // The reading of single replies, without any I/O.

    // One channel's choice among the profiles of its video source.
    struct Channel {
        std::string mainToken; // the largest usable profile
        std::string subToken;  // the smallest; equal to mainToken when there is only one
        std::string name;      // the video source configuration's name of the main profile
    };
    // Channels of a GetProfiles reply, one per video source in first-seen order. Profiles
    // without a token or a video encoder are skipped; JPEG ones are used only when a source
    // has nothing else. At most model::kMaximumChannels sources are read, as with the other
    // channel lists: each channel costs requests.
    static std::vector<Channel> channels(const XNode& profilesReply);
    // The device's UTC clock (seconds since the epoch) from a GetSystemDateAndTime reply;
    // absent without a UTC date.
    static std::optional<double> deviceClock(const XNode& dateAndTimeReply);
    // The media service of a GetCapabilities reply, moved to `host` (as the user typed it) and
    // `httpPort`: only the path the device names is kept, since the address a device gives for
    // itself is often unreachable from here (port forwarding, another subnet). Absent when the
    // reply names no address that can be moved so.
    static std::optional<std::string> mediaService(const XNode& capabilitiesReply,
                                                   std::string_view host, int httpPort);
    // The rewritten address of a GetStreamUri reply; absent when it holds no address.
    static std::optional<std::string> streamAddress(const XNode& streamURIReply,
                                                    std::string_view host, int rtspPort);

    // A stream address as the device returned it, rewritten for the configured device: embedded
    // credentials removed; when it names the configured host itself (compared without case or
    // IPv6 brackets) only a non-554 `rtspPort` replaces its port; otherwise host and port become
    // `host` and `rtspPort`. The text comes back unchanged when it cannot be rebuilt, unless it
    // carries credentials that cannot be removed: then there is none, since the address would
    // be stored in the device list.
    static std::optional<std::string> rewrittenStreamAddress(std::string_view address,
                                                             std::string_view host, int rtspPort);
};

} // namespace kestrin::deviceapi
