#pragma once

#include "model/Device.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kestrin::ptz {

enum class PTZDirection { up, down, left, right, zoomIn, zoomOut };

// The Dahua command code: "Up", "Down", "Left", "Right", "ZoomTele", "ZoomWide".
std::string_view rawText(PTZDirection direction);

namespace PTZ {

// Queues one start (button down) or stop (button up) command on the program's one serial
// "ptz" queue and returns at once. Commands reach the camera strictly in call order, each
// after the previous one's request ended (up to 6 s), so a stop never overtakes its start.
// `onError` runs at most once, on the main thread, and only for a failed start.
void move(const model::Device& device, const std::string& password, int channel,
          PTZDirection direction, bool start, std::function<void(const std::string&)> onError);

// The request a command makes, for tests: method, address and body. Absent for brands
// without PTZ support.
struct Request {
    std::string method;
    std::string url;
    std::optional<std::string> body;
};
std::optional<Request> request(const model::Device& device, int channel, PTZDirection direction,
                               bool start);

} // namespace PTZ

} // namespace kestrin::ptz
