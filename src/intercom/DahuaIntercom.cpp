#include "intercom/DahuaIntercom.h"

#include "base/RTSPError.h"
#include "base/Text.h"
#include "base/URL.h"
#include "deviceapi/HTTPDigestClient.h"

#include <chrono>

namespace kestrin::intercom::DahuaIntercom {

namespace {

constexpr std::chrono::duration<double> kTimeout{6};

} // namespace

std::string openDoorURL(const model::Device& device, int door)
{
    return "http://" + bracketedHost(device.host) + ":" + std::to_string(device.httpPort) +
           "/cgi-bin/accessControl.cgi?action=openDoor&channel=" + std::to_string(door) +
           "&UserID=101&Type=Remote";
}

void openDoor(const model::Device& device, const std::string& password, int door)
{
    deviceapi::HTTPDigestClient client(device.username, password);
    std::string reply;
    try {
        reply = client.send("GET", openDoorURL(device, door), std::nullopt, kTimeout);
    } catch (...) {
        client.invalidateAndCancel(); // no connection outlives the call
        throw;
    }
    client.invalidateAndCancel();
    // Firmware answers "OK" with varying case and line ends; anything else is a refusal
    // whose text is worth showing.
    if (text::toUpperASCII(reply).find("OK") != std::string::npos) return;
    throw RTSPError(
        "The door station refused: " + std::string(text::trimWhitespaceAndNewlines(reply)), true);
}

} // namespace kestrin::intercom::DahuaIntercom
