#pragma once

#include "model/Device.h"
#include "ptz/PTZ.h"

#include <optional>
#include <string>
#include <vector>

namespace kestrin::window {

// Where a PTZ press went: resolved when the button went down, so that its release stops the
// same camera even if the tile was given another one while the button was held.
struct PTZTarget {
    model::Device device;
    std::string password;
    int channel = 1;
    ptz::PTZDirection direction = ptz::PTZDirection::up;
    int tile = 0;
};

// The PTZ buttons held down right now, one per tile and direction. Every press is matched by
// exactly one release. Main thread.
class PTZHolds
{
public:
    // Records a press. When the same button is still recorded as held (its release was lost),
    // that hold's target is returned: stop it before starting the new one.
    std::optional<PTZTarget> press(PTZTarget target);
    // The target of the matching press, forgotten now; absent for a release without a press,
    // which must send nothing.
    std::optional<PTZTarget> release(int tile, ptz::PTZDirection direction);
    // Every held button, forgotten now: for a window that stops its tiles.
    std::vector<PTZTarget> releaseAll();
    bool isHeld(int tile, ptz::PTZDirection direction) const;

private:
    std::vector<PTZTarget> m_held;
};

} // namespace kestrin::window
