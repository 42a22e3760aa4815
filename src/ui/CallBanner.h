#pragma once

#include "window/DoorCalls.h"

#include <QFrame>

class QLabel;
class QHBoxLayout;

namespace kestrin::ui {

// The call banner floating over the top of the wall: a dark rounded box with a line of text and
// the call's buttons. It follows its parent's size by itself.
class CallBanner final : public QFrame {
public:
    explicit CallBanner(QWidget* parent);

    void showBanner(const window::Banner& banner);
    void setText(const std::string& text);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void place();

    QLabel* m_label = nullptr;
    QHBoxLayout* m_buttons = nullptr;
};

} // namespace kestrin::ui
