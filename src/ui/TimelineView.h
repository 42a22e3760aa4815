#pragma once

#include "window/Timeline.h"

#include <QWidget>

#include <functional>
#include <optional>

namespace kestrin::ui {

// The day bar of the recordings window: recorded spans, hour marks, the playback marker and a
// line under the mouse with its time as a tool tip. A drag shows the time under the pointer
// (tool tip and marker) and seeks once, on release; with focus, the keys of TimelineKey step.
// Screen readers get the spans and the position as its description, closed by each seek's
// announcement. Main thread.
class TimelineView final : public QWidget
{
public:
    static constexpr int kHeight = 50;

    explicit TimelineView(QWidget* parent = nullptr);

    // Shows a copy of `timeline` (day, spans, position).
    void setTimeline(const window::Timeline& timeline);
    const window::Timeline& timeline() const { return m_timeline; }

    // The moment clicked, limited to the day shown (its right end is the next midnight).
    std::function<void(window::Timeline::TimePoint)> onSeek;
    std::function<void(window::TimelineKey)> onKey;
    // Says `text` (empty: nothing new) to screen readers, once per change.
    void announce(const std::string& text);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    window::Timeline m_timeline;
    std::optional<double> m_hoverX;
    // While the left button drags: the moment under the pointer, drawn as the marker.
    std::optional<window::Timeline::TimePoint> m_scrub;
    std::string m_announced;
    void describe();
};

} // namespace kestrin::ui
