// Response reading takes whatever the camera's socket delivers: status lines, header blocks,
// announced bodies and interleaved packets in any order. Any bytes must end in a parsed
// response or an RTSPError, never a crash or an allocation beyond the body ceiling. A response
// read has the body its Content-Length announces, and headers split at their first colon and
// trimmed of spaces and tabs, each within its line. The reason, the body as text and the
// error a refused status makes (which quotes the reason) are UTF-8, whatever the device sent.
#include "base/RTSPError.h"
#include "base/Text.h"
#include "streaming/RTSPClient.h"
#include "streaming/RTSPResponse.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

namespace {

using namespace kestrin::streaming;

// What the first Content-Length header (any letter case) announces: its digits, else nothing.
std::size_t announcedLength(const RTSPResponse& response)
{
    const auto value = response.header("Content-Length");
    if (!value) return 0;
    const auto digits = kestrin::text::trim(*value);
    std::size_t length = 0;
    const auto end = digits.data() + digits.size();
    const auto [stop, error] = std::from_chars(digits.data(), end, length);
    return digits.empty() || error != std::errc() || stop != end ? 0 : length;
}

bool isTrimmedLineText(std::string_view text)
{
    return kestrin::text::trim(text, kestrin::text::kSpacesAndTabs) == text &&
           text.find_first_of("\r\n") == std::string_view::npos;
}

void checkResponse(const RTSPResponse& response)
{
    if (response.body.size() > kMaxBodyLength || response.headers.size() > kMaxHeaderLines) {
        std::abort();
    }
    if (response.body.size() != announcedLength(response)) std::abort();
    if (response.status < 0) std::abort();
    if (!kestrin::text::isValidUTF8(response.reason)) std::abort();
    for (const auto& [name, value] : response.headers) {
        if (!isTrimmedLineText(name) || !isTrimmedLineText(value)) std::abort();
        if (name.find(':') != std::string::npos) std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    MemoryByteStream stream(std::span(data, size));
    try {
        for (int responses = 0; responses < 64 && !stream.atEnd(); ++responses) {
            const auto response = readResponse(stream);
            checkResponse(response);
            if (const auto session = response.header("Session")) {
                (void)RTSPClient::parseSessionHeader(*session);
            }
            (void)RTSPClient::interleavedChannel(response.header("Transport").value_or(""));
            (void)response.headerValues("WWW-Authenticate");
            (void)RTSPClient::baseAddress(response, "rtsp://127.0.0.1/live");
            if (!kestrin::text::isValidUTF8(response.bodyText())) std::abort();
            try {
                RTSPClient::check(response);
            } catch (const kestrin::RTSPError& refused) {
                // a refused status is a normal outcome, told in text
                if (!kestrin::text::isValidUTF8(refused.message)) std::abort();
            }
        }
    } catch (const kestrin::RTSPError&) {
        // closed stream, over-long line, oversized body: all reported, none fatal
    }
    return 0;
}
