// The talk-back session lists every media section of the door station's description.
#include "streaming/SDPMedia.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const auto& media : kestrin::streaming::parseMedia(text)) {
        if (media.direction != "sendrecv" && media.direction != "sendonly" &&
            media.direction != "recvonly" && media.direction != "inactive") {
            std::abort();
        }
    }
    return 0;
}
