#pragma once

#include "events/CameraEvent.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::deviceapi {
struct XNode;
}

namespace kestrin::events {

// The reading and writing of ONVIF event-service messages for a pull-point subscription
// (ONVIF Core, "Real-time Pull-Point Notification Interface"), without any I/O.
class ONVIFEvents
{
public:
    // A pull-point subscription as CreatePullPointSubscription or Renew answered it.
    struct Subscription {
        std::string address; // where Pull, Renew and Unsubscribe go; empty after Renew
        // How long the subscription lives from the answer on, from the device's own current
        // and termination times (its clock may be set to anything).
        std::chrono::seconds lifetime{0};
    };
    // A subscription shorter than this is renewed as if it were this long; longer ones are
    // trusted up to an hour.
    static constexpr std::chrono::seconds kShortestLifetime{10};
    static constexpr std::chrono::seconds kLongestLifetime{3600};
    // Notifications read from one PullMessages answer at most.
    static constexpr std::size_t kMaxMessages = 256;

    // One notification of interest: the token names a video source or its configuration.
    struct Notification {
        EventKind kind = EventKind::motion;
        std::string sourceToken;
        bool active = false;
        bool operator==(const Notification&) const = default;
    };

    // Request bodies for SOAPSession::call.
    static std::string createRequest(std::chrono::seconds lifetime);
    static std::string pullRequest(std::chrono::seconds timeout, std::size_t limit);
    static std::string renewRequest(std::chrono::seconds lifetime);
    static std::string unsubscribeRequest();

    // The events service's address from a GetCapabilities reply; absent when it names none.
    static std::optional<std::string> eventsService(const deviceapi::XNode& capabilitiesReply);
    // The subscription of a CreatePullPointSubscription answer (absent without an address) or
    // a Renew answer (absent without a termination time).
    static std::optional<Subscription> created(const deviceapi::XNode& reply);
    static std::optional<Subscription> renewed(const deviceapi::XNode& reply);
    // The motion notifications of a PullMessages answer, in order: tns1:VideoSource/MotionAlarm
    // (State) and tns1:RuleEngine/CellMotionDetector/Motion (IsMotion), whatever prefix the
    // device binds to the topic namespace, or none.
    static std::vector<Notification> notifications(const deviceapi::XNode& pullReply);

    // Channels of a GetProfiles reply as video source tokens, in first-seen order as the stream
    // addresses number them; each entry also holds the tokens of the source's configurations,
    // which rule-engine events name instead.
    struct Source {
        std::string token;
        std::vector<std::string> configurationTokens;
    };
    static std::vector<Source> sources(const deviceapi::XNode& profilesReply);
    // The 1-based channel a notification's token names; absent when none does. A device with a
    // single source puts every token on channel 1.
    static std::optional<int> channel(const std::vector<Source>& sources, std::string_view token);

    // Whether the subscription must be renewed now: a pull that starts now may block for
    // `pullTimeout`, and it must come back with time to spare before the subscription ends.
    static bool renewDue(std::chrono::steady_clock::time_point now,
                         std::chrono::steady_clock::time_point expires,
                         std::chrono::seconds pullTimeout);

    // "2027-01-04T01:38:09Z" (fractions and a numeric offset allowed) as seconds since the
    // epoch; absent when it does not parse.
    static std::optional<std::int64_t> dateTime(std::string_view text);
};

} // namespace kestrin::events
