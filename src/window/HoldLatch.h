#pragma once

#include <functional>

namespace kestrin::window {

// A press-and-hold control's promise: every press is followed by exactly one release, whether
// the button is let go, hidden, disabled, loses the mouse grab or is destroyed. A PTZ camera
// keeps moving until it hears the release, so a lost one leaves it turning. Main thread.
class HoldLatch
{
public:
    HoldLatch() = default;
    HoldLatch(const HoldLatch&) = delete;
    HoldLatch& operator=(const HoldLatch&) = delete;
    ~HoldLatch() { release(); }

    // Calls onPress, unless a press is already held.
    void press()
    {
        if (m_held) return;
        m_held = true;
        if (onPress) onPress();
    }
    // Calls onRelease once for the held press; nothing when none is held.
    void release()
    {
        if (!m_held) return;
        m_held = false;
        if (onRelease) onRelease();
    }
    bool isHeld() const { return m_held; }

    std::function<void()> onPress;
    std::function<void()> onRelease;

private:
    bool m_held = false;
};

} // namespace kestrin::window
