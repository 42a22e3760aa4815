// Dahua CGI replies are "key=value" lines from the device, read by DahuaAPI::parse.
#include "deviceapi/DahuaAPI.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto pairs = kestrin::deviceapi::DahuaAPI::parse(text);
    std::size_t used = 0;
    for (const auto& [key, value] : pairs) {
        // No pair spans a line, values are trimmed, and together they never outgrow the reply.
        if (key.find_first_of("\r\n\v\f") != std::string::npos) std::abort();
        if (value.find_first_of("\r\n\v\f") != std::string::npos) std::abort();
        if (!value.empty() && (value.front() == ' ' || value.back() == '\t')) std::abort();
        used += key.size() + value.size() + 1;
    }
    if (used > size) std::abort();
    for (const auto& [key, value] : pairs) {
        (void)kestrin::deviceapi::DahuaAPI::isFactoryName(value, 1);
    }
    return 0;
}
