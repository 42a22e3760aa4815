#pragma once

#include "model/Device.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::discovery {

// Turns the QR code on a camera, recorder or installer sheet into a prefilled device for the
// editor: address, ports, brand, login, name and serial, as far as the code holds them.
class QRImport
{
public:
    struct Result {
        // Not saved yet; what the code does not give keeps the defaults of a new device.
        model::Device device;
        std::string password;
        // Why the user still has to type something: absent when the code held an address.
        std::optional<std::string> notice;
    };

    // The texts of every QR code in a grey picture (one byte a pixel, rows `stride` bytes
    // apart), in the detector's order; empty when there is none or the picture is unusable.
    static std::vector<std::string> codes(const std::uint8_t* grey, int width, int height,
                                          std::size_t stride);

    // Never fails: any text gives a device, with a notice when it holds no address.
    static Result parse(std::string_view text);
};

} // namespace kestrin::discovery
