#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrin::deviceapi {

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
    static Streams resolve(std::string_view host, int httpPort, int rtspPort,
                           const std::string& user, const std::string& pass);

    // A stream address as the device returned it, rewritten for the configured device: embedded
    // credentials removed; when it names the configured host itself (compared without case or
    // IPv6 brackets) only a non-554 `rtspPort` replaces its port; otherwise host and port become
    // `host` and `rtspPort`. The text comes back unchanged when it cannot be rebuilt.
    static std::string rewrittenStreamAddress(std::string_view address, std::string_view host,
                                              int rtspPort);
};

} // namespace kestrin::deviceapi
