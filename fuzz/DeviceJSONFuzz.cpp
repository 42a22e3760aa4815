// devices.json is edited by hand and carried over from older installations: any bytes must
// decode to a list or to nothing, never crash, and every device read must be written back as
// the store writes it and read again as the same device.
#include "model/Device.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using kestrin::model::Device;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto document = nlohmann::json::parse(text, nullptr, false);
    if (document.is_discarded() || !document.is_array()) return 0;
    for (const auto& element : document) {
        const auto device = Device::fromJSON(element);
        if (!device) continue;
        (void)device->streamURL(1, kestrin::model::StreamQuality::main);
        (void)device->channelTitle(device->channelCount > 0 ? device->channelCount : 1);
        // Every text read from the file is valid UTF-8, so writing it back cannot fail.
        std::string written;
        try {
            written = device->toJSON().dump(2);
        } catch (const nlohmann::json::exception&) {
            std::abort();
        }
        const auto reread = Device::fromJSON(nlohmann::json::parse(written, nullptr, false));
        if (!reread || !(*reread == *device)) std::abort();
    }
    return 0;
}
