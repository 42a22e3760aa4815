#pragma once

#include <optional>
#include <string>

namespace kestrin::window {

// The door calls as the wall's tiles and menus drive them. Main thread.
class CallControl
{
public:
    virtual ~CallControl() = default;
    // The door station or camera of the running talk session, if any.
    virtual std::optional<std::string> talkDeviceID() const = 0;
    virtual void toggleTalk(const std::string& deviceID) = 0;
    // `confirm`: ask first (everywhere but beside the station's own picture and voice).
    virtual void openDoor(const std::string& deviceID, bool confirm) = 0;
    virtual void hangUp() = 0;
    // A short message in the call banner (a saved snapshot, an opened door).
    virtual void flashBanner(const std::string& text) = 0;
};

} // namespace kestrin::window
