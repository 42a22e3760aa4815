/*
 * Paints a day's recordings as a bar and turns mouse and keyboard input into callbacks. Geometry
 * and time conversions come from window::Timeline, which is given the current width on each call,
 * so no layout is stored here. The widget does not move the position itself: it reports through
 * onSeek or onKey, and the marker moves for good once setTimeline brings a new position. Between
 * press and release m_scrub stands in for that position, while m_hoverX tracks the pointer
 * separately.
 */
#include "ui/TimelineView.h"

#include "ui/PlainText.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QToolTip>

namespace kestrin::ui {

namespace {

const QColor kTrackColour(46, 46, 46);          // white at 0.18
const QColor kRecordedColour(52, 199, 89, 217); // the desktop's green at 0.85
const QColor kTickColour(255, 255, 255, 64);    // white at 0.25
const QColor kMarkerColour(255, 59, 48);        // red
const QColor kHoverColour(255, 255, 255, 153);  // white at 0.6

QRectF toQt(const window::Rect& r)
{
    return {r.x, r.y, r.width, r.height};
}

} // namespace

TimelineView::TimelineView(QWidget* parent) : QWidget(parent)
{
    setFixedHeight(kHeight);
    setMinimumWidth(120);
    // Without tracking, Qt sends move events only while a button is held, and the hover line and
    // its tool tip would not follow the pointer.
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName("Timeline");
    setAccessibleDescription(qt(m_timeline.description()));
}

// Replaces the whole timeline but leaves a drag in progress and the last announcement as they are.
void TimelineView::setTimeline(const window::Timeline& timeline)
{
    m_timeline = timeline;
    describe();
    update();
}

void TimelineView::describe()
{
    // The last seek's announcement closes it: what a screen reader says of the change.
    QString description = qt(m_timeline.description());
    if (!m_announced.empty()) description += " Moved to " + qt(m_announced) + ".";
    // Setting the description notifies assistive technology, so an unchanged text is not set again
    // when timelines arrive repeatedly.
    if (description != accessibleDescription()) setAccessibleDescription(description);
}

void TimelineView::paintEvent(QPaintEvent*)
{
    const double width = this->width();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);

    QPainterPath track;
    track.addRoundedRect(toQt(window::Timeline::track(width)), 4, 4);
    painter.fillPath(track, kTrackColour);

    for (const window::Rect& span : m_timeline.spanRects(width))
        painter.fillRect(toQt(span), kRecordedColour);

    QFont font = this->font();
    font.setPixelSize(10);
    painter.setFont(font);
    QColor labelColour = palette().color(QPalette::WindowText);
    labelColour.setAlphaF(0.55f);
    const QFontMetricsF metrics(font);
    for (const auto& mark : m_timeline.hourMarks(width)) {
        painter.fillRect(toQt(mark.tick), kTickColour);
        const QString label = qt(mark.label);
        // The label is measured first because its place depends on its own width as well as on the
        // bar's.
        const double labelWidth = metrics.horizontalAdvance(label);
        const QPointF topLeft(window::Timeline::labelLeft(mark.x, labelWidth, width),
                              window::Timeline::labelTop());
        painter.setPen(labelColour);
        painter.drawText(QRectF(topLeft, QSizeF(labelWidth, metrics.height())),
                         Qt::AlignLeft | Qt::AlignTop, label);
        painter.setPen(Qt::NoPen);
    }

    // The drag is applied to a copy, so m_timeline keeps the real position and a new timeline
    // arriving meanwhile does not pull the marker from under the pointer.
    window::Timeline shown = m_timeline;
    if (m_scrub) shown.position = m_scrub;
    if (const auto marker = shown.markerRect(width)) painter.fillRect(toQt(*marker), kMarkerColour);
    if (m_hoverX) painter.fillRect(toQt(window::Timeline::hoverRect(*m_hoverX)), kHoverColour);
}

void TimelineView::announce(const std::string& text)
{
    // A repeated text is ignored, so two seeks in a row to the same announced moment are described
    // once.
    if (text.empty() || text == m_announced) return;
    m_announced = text;
    describe();
}

void TimelineView::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) return;
    // A press only starts the drag and shows the marker; onSeek waits for the release.
    m_scrub = m_timeline.scrubTime(event->position().x(), width());
    update();
}

void TimelineView::keyPressEvent(QKeyEvent* event)
{
    const bool far = event->modifiers().testFlag(Qt::ShiftModifier);
    std::optional<window::TimelineKey> key;
    switch (event->key()) {
    case Qt::Key_Left:
        key = far ? window::TimelineKey::farBack : window::TimelineKey::back;
        break;
    case Qt::Key_Right:
        key = far ? window::TimelineKey::farForward : window::TimelineKey::forward;
        break;
    case Qt::Key_Home:
        key = window::TimelineKey::first;
        break;
    case Qt::Key_End:
        key = window::TimelineKey::last;
        break;
    default:
        // Other keys go to the base class, which leaves them unhandled so that a parent can use
        // them.
        QWidget::keyPressEvent(event);
        return;
    }
    // Each case that reaches this point has set the key, so it can be read without a check.
    if (onKey) onKey(*key);
}

void TimelineView::mouseMoveEvent(QMouseEvent* event)
{
    const double x = event->position().x();
    m_hoverX = x;
    // Only a left press sets m_scrub, so plain hovering does not move the marker.
    if (m_scrub) m_scrub = m_timeline.scrubTime(x, width());
    const QString text = qt(m_timeline.hoverText(x, width()));
    setToolTip(text);
    QToolTip::showText(event->globalPosition().toPoint(), text, this);
    update();
}

void TimelineView::mouseReleaseEvent(QMouseEvent* event)
{
    // A release counts only if it ends a drag that began here with the left button.
    if (event->button() != Qt::LeftButton || !m_scrub) return;
    // The drag ends before the callback runs, so a handler that calls setTimeline gets its own
    // position shown. The time is worked out afresh from the point of release.
    m_scrub.reset();
    update();
    if (onSeek) onSeek(m_timeline.scrubTime(event->position().x(), width()));
}

void TimelineView::leaveEvent(QEvent* event)
{
    // Removes the hover line only; m_scrub is left for the release to clear.
    m_hoverX.reset();
    QToolTip::hideText();
    update();
    QWidget::leaveEvent(event);
}

} // namespace kestrin::ui
