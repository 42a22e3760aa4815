/*
 * Turns the press or release of a direction button into one HTTP request in the form the device's
 * brand expects, and sends it in the background. A move becomes a job on a serial queue; the job
 * builds the request, sends it through a client made for that one command, and passes a failed
 * start to the main thread. Building the request touches no network, so its address and body
 * depend only on the arguments.
 */
#include "ptz/PTZ.h"

#include "base/Dispatch.h"
#include "base/RTSPError.h"
#include "base/Text.h"
#include "base/URL.h"
#include "deviceapi/HTTPDigestClient.h"

namespace kestrin::ptz {

namespace {

// Also bounds how long an unreachable camera can hold up the commands queued behind it, for other
// cameras too.
constexpr std::chrono::duration<double> kTimeout{6};
// Goes only into the Hikvision body, where its sign gives the direction; the Dahua address carries
// fixed arguments instead.
constexpr int kSpeed = 60;

SerialQueue& queue()
{
    // Never destroyed: a command may still be waiting for its camera when the process exits.
    static auto* ptzQueue = new SerialQueue("ptz");
    return *ptzQueue;
}

struct Axes {
    int pan = 0;
    int tilt = 0;
    int zoom = 0;
};

Axes axes(PTZDirection direction)
{
    switch (direction) {
    case PTZDirection::up: return {0, kSpeed, 0};
    case PTZDirection::down: return {0, -kSpeed, 0};
    case PTZDirection::left: return {-kSpeed, 0, 0};
    case PTZDirection::right: return {kSpeed, 0, 0};
    case PTZDirection::zoomIn: return {0, 0, kSpeed};
    case PTZDirection::zoomOut: return {0, 0, -kSpeed};
    }
    return {};
}

// Runs one command; true when the camera accepted it.
bool perform(const model::Device& device, const std::string& password, const PTZ::Request& request)
{
    deviceapi::HTTPDigestClient client(device.username, password);
    try {
        const std::string reply = client.send(request.method, request.url, request.body, kTimeout);
        // For Dahua a normal return is not enough: the body must also contain "OK", in either
        // letter case. For Hikvision the absence of an RTSPError counts as acceptance.
        if (model::capabilities(device.brand).ptz == model::PTZInterface::dahua) {
            return text::toUpperASCII(reply).find("OK") != std::string::npos;
        }
        return true;
    } catch (const RTSPError&) {
        // The cause is dropped here, so move can only give one general message for every failed
        // request.
        return false;
    }
}

} // namespace

std::string_view rawText(PTZDirection direction)
{
    switch (direction) {
    case PTZDirection::up: return "Up";
    case PTZDirection::down: return "Down";
    case PTZDirection::left: return "Left";
    case PTZDirection::right: return "Right";
    case PTZDirection::zoomIn: return "ZoomTele";
    case PTZDirection::zoomOut: return "ZoomWide";
    }
    return "";
}

namespace PTZ {

std::optional<Request> request(const model::Device& device, int channel, PTZDirection direction,
                               bool start)
{
    const std::string base =
        "http://" + bracketedHost(device.host) + ":" + std::to_string(device.httpPort);
    const std::string c = std::to_string(channel);
    const model::PTZInterface interface = model::capabilities(device.brand).ptz;
    if (interface == model::PTZInterface::dahua) {
        return Request{"GET",
                       base + "/cgi-bin/ptz.cgi?action=" + (start ? "start" : "stop") +
                           "&channel=" + c + "&code=" + std::string(rawText(direction)) +
                           "&arg1=0&arg2=4&arg3=0",
                       std::nullopt};
    }
    if (interface == model::PTZInterface::hikvision) {
        // A stop ignores the direction and sends zero for all three axes, while a start to the
        // left sends pan -60, tilt 0, zoom 0.
        const Axes a = start ? axes(direction) : Axes{};
        return Request{"PUT", base + "/ISAPI/PTZCtrl/channels/" + c + "/continuous",
                       "<PTZData><pan>" + std::to_string(a.pan) + "</pan><tilt>" +
                           std::to_string(a.tilt) + "</tilt><zoom>" + std::to_string(a.zoom) +
                           "</zoom></PTZData>"};
    }
    return std::nullopt;
}

void move(const model::Device& device, const std::string& password, int channel,
          PTZDirection direction, bool start, std::function<void(const std::string&)> onError)
{
    // Everything is captured by value because the job may run long after the caller's arguments
    // are gone.
    queue().async([device, password, channel, direction, start, onError = std::move(onError)] {
        const auto command = request(device, channel, direction, start);
        const bool worked = command && perform(device, password, *command);
        // A failed stop stays silent.
        if (worked || !start || !onError) return;
        const std::string message =
            command ? "This camera didn't move. It may not be a PTZ camera, or the web port (" +
                          std::to_string(device.httpPort) + ") isn't reachable."
                    : "Moving cameras is supported for Dahua and Hikvision devices.";
        Dispatch::main([onError, message] { onError(message); });
    });
}

} // namespace PTZ

} // namespace kestrin::ptz
