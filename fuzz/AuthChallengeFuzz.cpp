// WWW-Authenticate values come from the camera. The parameter scan must never crash and must
// find exactly what the regular expression (\w+)\s*=\s*(?:"([^"]*)"|([^,\s]*)) finds; the
// comparison runs on short inputs, where std::regex itself is safe. The Digest answer to a
// challenge the client computes must read back with the challenge's realm, nonce and opaque.
#include "base/Text.h"
#include "streaming/AuthChallenge.h"

#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::map<std::string, std::string> parseWithRegex(const std::string& value)
{
    static const std::regex pattern(R"re((\w+)\s*=\s*(?:"([^"]*)"|([^,\s]*)))re");
    std::map<std::string, std::string> result;
    for (std::sregex_iterator it(value.begin(), value.end(), pattern), end; it != end; ++it) {
        const auto& match = *it;
        result[kestrin::text::toLowerASCII(match[1].str())] =
            match[2].matched ? match[2].str() : match[3].str();
    }
    return result;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace kestrin::streaming;
    const std::string text(reinterpret_cast<const char*>(data), size);

    std::vector<std::string> values;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        values.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (const auto challenge = AuthChallenge::choose(values)) {
        const auto answer = digestAuthorization(
            *challenge, "admin", "secret",
            {"DESCRIBE", "rtsp://127.0.0.1/live", "00000001", "0123456789abcdef"});
        if (!challenge->isBasic && digestAlgorithmSupported(*challenge)) {
            if (!answer.starts_with("Digest ")) std::abort();
            const auto read = AuthChallenge::parseParameters(answer);
            for (const char* key : {"realm", "nonce", "opaque"}) {
                const auto found = read.find(key);
                const bool present = found != read.end();
                if (present != (std::string_view(key) != "opaque" || challenge->has(key))) {
                    std::abort();
                }
                if (present && found->second != challenge->parameter(key)) std::abort();
            }
            if (read.find("username") == read.end() || read.at("username") != "admin") {
                std::abort();
            }
        }
    }
    for (const auto& value : values) {
        const auto parsed = AuthChallenge::parseParameters(value);
        if (value.size() <= 512 && parsed != parseWithRegex(value)) std::abort();
    }
    return 0;
}
