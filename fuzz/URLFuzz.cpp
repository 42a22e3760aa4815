// Addresses come from users, QR codes and device replies.
#include "base/URL.h"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto url = kestrin::URL::parse(text)) {
        (void)url->bareHost();
        (void)url->pathAndQuery();
    }
    (void)kestrin::withoutCredentials(text);
    (void)kestrin::withHostAndPort(text, "::1", 554);
    return 0;
}
