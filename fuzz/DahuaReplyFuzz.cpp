// Dahua CGI replies are "key=value" lines from the device, read by DahuaAPI::parse.
#include "deviceapi/DahuaAPI.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

// What ends a line of a reply: the ASCII breaks and Unicode's NEL, LS and PS.
constexpr std::string_view kLineBreaks[] = {"\r", "\n", "\v", "\f", "\u0085", "\u2028", "\u2029"};

bool holdsLineBreak(std::string_view text)
{
    for (const auto lineBreak : kLineBreaks) {
        if (text.find(lineBreak) != std::string_view::npos) return true;
    }
    return false;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto pairs = kestrin::deviceapi::DahuaAPI::parse(text);
    std::size_t used = 0;
    for (const auto& [key, value] : pairs) {
        // No pair spans a line, values are trimmed of spaces and tabs at both ends, and together
        // they never outgrow the reply.
        if (holdsLineBreak(key) || holdsLineBreak(value)) std::abort();
        if (!value.empty() && (isBlank(value.front()) || isBlank(value.back()))) std::abort();
        used += key.size() + value.size() + 1;
    }
    if (used > size) std::abort();
    for (const auto& [key, value] : pairs) {
        (void)kestrin::deviceapi::DahuaAPI::isFactoryName(value, 1);
    }
    return 0;
}
