/*
 * Remembers which PTZ buttons are down and where each press was sent, in a short list searched by
 * tile and direction.
 */
#include "window/PTZHolds.h"

#include <algorithm>

namespace kestrin::window {

std::optional<PTZTarget> PTZHolds::press(PTZTarget target)
{
    // Removing any earlier entry first keeps at most one per button.
    auto stale = release(target.tile, target.direction);
    m_held.push_back(std::move(target));
    return stale;
}

std::optional<PTZTarget> PTZHolds::release(int tile, ptz::PTZDirection direction)
{
    const auto it = std::find_if(m_held.begin(), m_held.end(), [&](const PTZTarget& held) {
        return held.tile == tile && held.direction == direction;
    });
    if (it == m_held.end()) return std::nullopt;
    // Moved out before the erase, which destroys the element and invalidates the iterator.
    PTZTarget target = std::move(*it);
    m_held.erase(it);
    return target;
}

std::vector<PTZTarget> PTZHolds::releaseAll()
{
    std::vector<PTZTarget> held;
    held.swap(m_held);
    return held;
}

bool PTZHolds::isHeld(int tile, ptz::PTZDirection direction) const
{
    return std::any_of(m_held.begin(), m_held.end(), [&](const PTZTarget& held) {
        return held.tile == tile && held.direction == direction;
    });
}

} // namespace kestrin::window
