// Response reading takes whatever the camera's socket delivers: status lines, header blocks,
// announced bodies and interleaved packets in any order. Any bytes must end in a parsed
// response or an RTSPError, never a crash or an allocation beyond the body ceiling.
#include "base/RTSPError.h"
#include "streaming/RTSPClient.h"
#include "streaming/RTSPResponse.h"

#include <cstdint>
#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace kestrin::streaming;
    MemoryByteStream stream(std::span(data, size));
    try {
        for (int responses = 0; responses < 64 && !stream.atEnd(); ++responses) {
            const auto response = readResponse(stream);
            if (response.body.size() > kMaxBodyLength ||
                response.headers.size() > kMaxHeaderLines) {
                std::abort();
            }
            if (const auto session = response.header("Session")) {
                (void)RTSPClient::parseSessionHeader(*session);
            }
            (void)RTSPClient::interleavedChannel(response.header("Transport").value_or(""));
            (void)response.headerValues("WWW-Authenticate");
            (void)RTSPClient::baseAddress(response, "rtsp://127.0.0.1/live");
            (void)response.bodyText();
            try {
                RTSPClient::check(response);
            } catch (const kestrin::RTSPError&) {
                // a refused status is a normal outcome
            }
        }
    } catch (const kestrin::RTSPError&) {
        // closed stream, over-long line, oversized body: all reported, none fatal
    }
    return 0;
}
