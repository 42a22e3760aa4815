// Addresses come from users, QR codes and device replies. An address handed on without its
// credentials must read back as the same place and carry none.
#include "base/URL.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using kestrin::URL;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto url = URL::parse(text);
    if (url) {
        (void)url->bareHost();
        (void)url->pathAndQuery();
    }
    if (const auto clean = kestrin::withoutCredentials(text)) {
        const auto reread = URL::parse(*clean);
        if (!url || !reread) std::abort();
        if (!reread->user.empty() || !reread->password.empty()) std::abort();
        if (reread->scheme != url->scheme || reread->host != url->host ||
            reread->port != url->port || reread->pathAndQuery() != url->pathAndQuery()) {
            std::abort();
        }
    }
    (void)kestrin::withHostAndPort(text, "::1", 554);
    return 0;
}
