// DESCRIBE bodies come from the camera; any text must give a description (possibly empty),
// and the addresses built from it must not crash. The video track keeps what SDPVideo
// promises: fmtp keys in lower case, values trimmed, nothing running past its line.
#include "base/Text.h"
#include "streaming/RTSPClient.h"
#include "streaming/SDPMedia.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

bool isTrimmed(std::string_view text)
{
    return kestrin::text::trim(text) == text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace kestrin::streaming;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto description = parseSDP(text);
    const std::string base = "rtsp://127.0.0.1/live/";
    (void)RTSPClient::resolve(description.sessionControl, base, base);
    if (!description.video) return 0;
    const auto& video = *description.video;
    (void)RTSPClient::resolve(video.control, base, base);
    if (video.encoding.find_first_of("/\n") != std::string::npos) std::abort();
    if (video.control && video.control->find('\n') != std::string::npos) std::abort();
    for (const auto& [key, value] : video.fmtp) {
        if (key != kestrin::text::toLowerASCII(key) || !isTrimmed(value)) std::abort();
        // Pieces end at ";" and keys at the first "=".
        if (key.find_first_of(";=\n") != std::string::npos) std::abort();
        if (value.find_first_of(";\n") != std::string::npos) std::abort();
    }
    return 0;
}
