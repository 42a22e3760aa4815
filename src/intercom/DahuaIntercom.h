#pragma once

#include "model/Device.h"

#include <string>

// Door release of Dahua door stations over their web interface. Holds no state.
namespace kestrin::intercom::DahuaIntercom {

// Asks the door station to release lock output `door` (1-based) once, through the CGI call, or
// through JSON-RPC (login, accessControl instance, openDoor, destroy) when the CGI call is
// missing (404). Blocks for up to the 6-second idle limit per request: call it on a background
// queue. Throws RTSPError: the HTTP client's error unchanged ("Invalid address", "Web login
// failed", the transport's sentence, "HTTP " + status), "The door station refused: " + its
// reply (retryable) when the reply holds no "OK" or the call fails, or, for a 400, a sentence
// saying that the door may have opened all the same (not retryable).
void openDoor(const model::Device& device, const std::string& password, int door);

// The door-release address, with an IPv6 host in brackets.
std::string openDoorURL(const model::Device& device, int door);

} // namespace kestrin::intercom::DahuaIntercom
