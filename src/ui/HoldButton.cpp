/*
 * Turns mouse and widget events into press and release calls on a latch that holds the callbacks.
 * The mouse release, hiding, disabling, a lost grab and destruction all lead to the same
 * release(), so more than one may follow a single press.
 */
#include "ui/HoldButton.h"

#include <QMouseEvent>

namespace kestrin::ui {

HoldButton::HoldButton(QWidget* parent) : QToolButton(parent) {}

HoldButton::~HoldButton()
{
    m_latch.release();
}

void HoldButton::mousePressEvent(QMouseEvent* event)
{
    QToolButton::mousePressEvent(event);
    if (event->button() == Qt::LeftButton) m_latch.press();
}

void HoldButton::mouseReleaseEvent(QMouseEvent* event)
{
    QToolButton::mouseReleaseEvent(event);
    if (event->button() == Qt::LeftButton) m_latch.release();
}

void HoldButton::hideEvent(QHideEvent* event)
{
    m_latch.release();
    QToolButton::hideEvent(event);
}

void HoldButton::changeEvent(QEvent* event)
{
    // EnabledChange is also sent when the button becomes enabled, hence the second test.
    if (event->type() == QEvent::EnabledChange && !isEnabled()) m_latch.release();
    QToolButton::changeEvent(event);
}

bool HoldButton::event(QEvent* event)
{
    // A popup or another window taking the mouse means no release will reach this button.
    if (event->type() == QEvent::UngrabMouse || event->type() == QEvent::WindowDeactivate) {
        m_latch.release();
    }
    return QToolButton::event(event);
}

} // namespace kestrin::ui
