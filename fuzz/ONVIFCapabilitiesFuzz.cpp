// The media service address of a GetCapabilities reply, moved to the host and web port the user
// configured. It is where every later SOAP call (with the UsernameToken) goes, so it must be a
// valid address of that device and of no other, and carry no credentials of the device's.
#include "base/Text.h"
#include "base/URL.h"
#include "deviceapi/ONVIF.h"
#include "deviceapi/XNode.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

namespace {

[[noreturn]] void fail(const char* what, const std::string& address)
{
    std::fprintf(stderr, "ONVIFCapabilitiesFuzz: %s: %s\n", what, address.c_str());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using kestrin::deviceapi::ONVIF;
    using kestrin::deviceapi::XNode;
    const auto root = XNode::parse(std::span(data, size));
    if (!root) return 0;

    struct Device {
        std::string_view typed;
        std::string_view host; // as the parser reports it
    };
    for (const Device device : {Device{"cam.example", "cam.example"},
                                Device{"192.0.2.7", "192.0.2.7"},
                                Device{"fd00::5", "[fd00::5]"},
                                Device{"[fd00::5]", "[fd00::5]"}}) {
        for (const int port : {80, 8080}) {
            const auto address = ONVIF::mediaService(*root, device.typed, port);
            if (!address) continue;
            const auto parsed = kestrin::URL::parse(*address);
            if (!parsed) fail("does not parse", *address);
            if (!parsed->user.empty() || !parsed->password.empty()) {
                fail("carries credentials", *address);
            }
            if (parsed->scheme != "http") fail("not http", *address);
            if (!kestrin::text::equalsIgnoringCase(parsed->host, device.host) ||
                parsed->port != port) {
                fail("names another host or port", *address);
            }
        }
    }
    return 0;
}
