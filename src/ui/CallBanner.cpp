/*
 * Shows a line of text and a row of buttons that is rebuilt from the description at each showing.
 * Buttons and text are set before the banner is placed, because placing measures the finished
 * content. A later change of text or a resize of the parent only places it again. The parent must
 * exist from construction on: its resize events are filtered and its width is what the banner is
 * centred in.
 */
#include "ui/CallBanner.h"

#include "ui/PlainText.h"
#include "ui/Symbols.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

namespace kestrin::ui {

namespace {

QString tintStyle(window::BannerButton::Tint tint)
{
    switch (tint) {
    case window::BannerButton::Tint::green:
        return "background: #2f9e44;";
    case window::BannerButton::Tint::red:
        return "background: #e03131;";
    case window::BannerButton::Tint::none:
        break;
    }
    return "background: rgba(255,255,255,40);";
}

} // namespace

CallBanner::CallBanner(QWidget* parent) : QFrame(parent)
{
    setObjectName("callBanner");
    setAccessibleName("Call");
    setStyleSheet("#callBanner { background: rgba(31,31,31,235); border-radius: 10px; }"
                  "QLabel { color: white; font-size: 15px; font-weight: 600; }"
                  "QPushButton { color: white; border-radius: 6px; padding: 4px 10px; }");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 10, 12, 10);
    row->setSpacing(16);
    m_label = new QLabel(this);
    m_label->setTextFormat(Qt::PlainText);
    row->addWidget(m_label);
    m_buttons = new QHBoxLayout;
    m_buttons->setSpacing(8);
    row->addLayout(m_buttons);
    parent->installEventFilter(this);
    // A child that was never hidden explicitly would appear along with its parent; the banner has
    // to wait for showBanner.
    hide();
}

void CallBanner::showBanner(const window::Banner& banner)
{
    // Deletion is deferred because a button's action may lead back here while its own click is
    // still being delivered.
    while (QLayoutItem* item = m_buttons->takeAt(0)) {
        if (QWidget* old = item->widget()) old->deleteLater();
        delete item;
    }
    for (const window::BannerButton& described : banner.buttons) {
        auto* button = new QPushButton(symbol(qt(described.symbol)), qt(described.title), this);
        // The banner appears under the user's typing; Return or Space must not answer a call or
        // open a door that nobody looked at.
        button->setFocusPolicy(Qt::NoFocus);
        button->setStyleSheet(tintStyle(described.tint));
        // The action is copied into the handler, since the description is only borrowed for this
        // call.
        connect(button, &QPushButton::clicked, this, [action = described.action] { action(); });
        m_buttons->addWidget(button);
    }
    m_label->setText(qt(banner.text));
    show();
    place();
    raise();
}

void CallBanner::setText(const std::string& text)
{
    m_label->setText(qt(text));
    place();
}

bool CallBanner::eventFilter(QObject* watched, QEvent* event)
{
    // Resizes while hidden can be passed over, as showBanner places the banner anew.
    if (watched == parentWidget() && event->type() == QEvent::Resize && isVisible()) place();
    return QFrame::eventFilter(watched, event);
}

void CallBanner::place()
{
    const QWidget* area = parentWidget();
    adjustSize();
    // Keeps at least 12 pixels free on both sides: with a hint of 400, a parent 1000 wide gives
    // width 400 at x = 300, and one 300 wide gives 276 at x = 12.
    const int width = std::min(sizeHint().width(), area->width() - 24);
    const int height = sizeHint().height();
    setGeometry((area->width() - width) / 2, 12, width, height);
}

} // namespace kestrin::ui
