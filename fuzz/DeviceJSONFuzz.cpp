// devices.json is edited by hand and carried over from older installations: any bytes must
// decode to a list or to nothing, never crash.
#include "model/Device.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto document = nlohmann::json::parse(text, nullptr, false);
    if (document.is_discarded() || !document.is_array()) return 0;
    for (const auto& element : document) {
        if (const auto device = kestrin::model::Device::fromJSON(element)) {
            (void)device->streamURL(1, kestrin::model::StreamQuality::main);
            (void)device->channelTitle(device->channelCount > 0 ? device->channelCount : 1);
            try {
                (void)device->toJSON().dump();
            } catch (const nlohmann::json::exception&) {
                // invalid UTF-8 in a text value cannot be written back; the store keeps the old file
            }
        }
    }
    return 0;
}
