// ONVIF replies (clock, profiles, stream addresses) come from devices on the network and are
// read by ONVIF's reply readers after XNode has parsed them.
#include "base/URL.h"
#include "deviceapi/ONVIF.h"
#include "deviceapi/XNode.h"

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using kestrin::deviceapi::ONVIF;
    using kestrin::deviceapi::XNode;
    const auto root = XNode::parse(std::span(data, size));
    if (!root) return 0;

    (void)ONVIF::deviceClock(*root);

    // Every chosen token is one the reply offered, and there is never more than one channel per
    // offered profile.
    std::set<std::string> offered;
    const auto profiles = root->all("Profiles");
    for (const XNode* profile : profiles) {
        if (const auto token = profile->attrs.find("token"); token != profile->attrs.end()) {
            offered.insert(token->second);
        }
    }
    const auto channels = ONVIF::channels(*root);
    if (channels.size() > profiles.size()) std::abort();
    for (const auto& channel : channels) {
        if (!offered.contains(channel.mainToken) || !offered.contains(channel.subToken)) {
            std::abort();
        }
    }

    // A stream address handed on is always one the URL parser accepts.
    for (const std::string_view host : {"cam.example", "fd00::5", "[::1]"}) {
        for (const int port : {554, 8554}) {
            if (const auto address = ONVIF::streamAddress(*root, host, port)) {
                if (!kestrin::URL::parse(*address)) std::abort();
            }
        }
    }
    return 0;
}
