#pragma once

#include "window/HoldLatch.h"

#include <QToolButton>

#include <functional>

namespace kestrin::ui {

// A button that acts while held: onPress on mouse-down, onRelease once the hold ends for any
// reason (let go, hidden, disabled, the grab lost to a popup or another window, destroyed).
class HoldButton final : public QToolButton
{
public:
    explicit HoldButton(QWidget* parent = nullptr);
    ~HoldButton() override;

    void setOnPress(std::function<void()> callback) { m_latch.onPress = std::move(callback); }
    void setOnRelease(std::function<void()> callback) { m_latch.onRelease = std::move(callback); }
    bool isHeld() const { return m_latch.isHeld(); }
    // Ends a hold now (the owner going away calls it while its callbacks are still valid).
    void releaseHold() { m_latch.release(); }

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool event(QEvent* event) override;

private:
    window::HoldLatch m_latch;
};

} // namespace kestrin::ui
