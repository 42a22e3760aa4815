// ONVIF event-service answers (subscriptions, renewals, pulled notifications) come from devices
// on the network and are read by the event readers after XNode has parsed them.
#include "deviceapi/XNode.h"
#include "events/ONVIFEvents.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using kestrin::events::ONVIFEvents;
    const auto root = kestrin::deviceapi::XNode::parse(std::span(data, size));
    if (!root) return 0;

    for (const auto& answer : {ONVIFEvents::created(*root), ONVIFEvents::renewed(*root)}) {
        if (!answer) continue;
        if (answer->lifetime < ONVIFEvents::kShortestLifetime ||
            answer->lifetime > ONVIFEvents::kLongestLifetime) {
            std::abort();
        }
    }
    const auto notifications = ONVIFEvents::notifications(*root);
    if (notifications.size() > ONVIFEvents::kMaxMessages) std::abort();

    // Every channel a token maps to is one of the sources the profiles offered.
    const auto sources = ONVIFEvents::sources(*root);
    for (const auto& notification : notifications) {
        const auto channel = ONVIFEvents::channel(sources, notification.sourceToken);
        if (channel && (*channel < 1 || static_cast<std::size_t>(*channel) >
                                            std::max<std::size_t>(sources.size(), 1)))
            std::abort();
    }
    (void)ONVIFEvents::eventsService(*root);
    return 0;
}
