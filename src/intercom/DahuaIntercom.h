#pragma once

#include "model/Device.h"

#include <string>

// Door release of Dahua door stations over their web interface. Holds no state.
namespace kestrin::intercom::DahuaIntercom {

// Asks the door station to release lock output `door` (1-based) once. Blocks for up to the
// request's 6-second idle limit: call it on a background queue. Throws RTSPError: the HTTP
// client's error unchanged ("Invalid address", "Web login failed", the transport's sentence,
// "HTTP " + status), or "The door station refused: " + its reply (retryable) when the reply
// holds no "OK".
void openDoor(const model::Device& device, const std::string& password, int door);

// The door-release address, with an IPv6 host in brackets.
std::string openDoorURL(const model::Device& device, int door);

} // namespace kestrin::intercom::DahuaIntercom
