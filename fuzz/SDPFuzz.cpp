// DESCRIBE bodies come from the camera; any text must give a description (possibly empty),
// and the addresses built from it must not crash.
#include "streaming/RTSPClient.h"
#include "streaming/SDPMedia.h"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace kestrin::streaming;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto description = parseSDP(text);
    const std::string base = "rtsp://127.0.0.1/live/";
    (void)RTSPClient::resolve(description.sessionControl, base, base);
    if (description.video) (void)RTSPClient::resolve(description.video->control, base, base);
    return 0;
}
