#pragma once

#include "playback/Recordings.h"
#include "window/Geometry.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kestrin::window {

// What the timeline's keys do: Left and Right step a minute, with Shift ten; Home and End go
// to the first and the last recorded span.
enum class TimelineKey { back, forward, farBack, farForward, first, last };

// One local calendar day as a horizontal bar: where its recorded spans, hour marks, playback
// marker and hover line go for a view of a given width, and which moment a point of the bar
// stands for. The day is as long as the calendar makes it (23 or 25 hours when the clocks
// change), so that every moment of it can be seen and clicked and the hour marks sit at the
// hours the wall clock shows. Pure arithmetic in the local time zone; main thread.
class Timeline
{
public:
    using TimePoint = playback::TimePoint;

    static constexpr double kInset = 12;
    static constexpr double kTrackTop = 8;
    static constexpr double kTrackHeight = 22;
    static constexpr double kTickHeight = 4;
    static constexpr double kLabelGap = 5;

    // Shows the day that holds `moment`.
    explicit Timeline(TimePoint moment = std::chrono::system_clock::now());

    void setDay(TimePoint moment);
    // The first moment of the day (local midnight, or the first hour that exists).
    TimePoint day() const { return m_start; }
    // The first moment of the next day.
    TimePoint end() const { return m_end; }
    bool contains(TimePoint t) const { return t >= m_start && t < m_end; }

    std::vector<playback::Recordings::Segment> segments;
    std::optional<TimePoint> position;

    // The bar in a view `width` wide.
    static Rect track(double width);
    // The moment under x; points left of the bar give the day's start, right of it its end.
    TimePoint timeAt(double x, double width) const;
    // Where `t` lies, not limited to the bar.
    double xOf(TimePoint t, double width) const;

    // The recorded spans within the day, each at least one unit wide.
    std::vector<Rect> spanRects(double width) const;
    // The playback marker; absent when the position lies outside the day.
    std::optional<Rect> markerRect(double width) const;
    static Rect hoverRect(double hoverX);

    // Hours between labelled marks: 1, 3 or 6 as the bar has room.
    static int hourStep(double width);
    struct HourMark {
        Rect tick;
        double x = 0;      // where the label is centred before it is kept inside the view
        std::string label; // "%02d:00"; the day's end is "24:00"
    };
    std::vector<HourMark> hourMarks(double width) const;
    // The left edge of a label centred on x, kept within the view.
    static double labelLeft(double x, double labelWidth, double width);
    static double labelTop() { return kTrackTop + kTrackHeight + kLabelGap; }

    // "HH:mm" of the moment under x, for the tool tip.
    std::string hoverText(double x, double width) const;
    // The spans and the position in words, for screen readers.
    std::string description() const;

    // Scrubbing. A step or a drag gives a moment of the day: steps from `from` stop at its
    // first and last second; Home and End are absent on a day without recordings.
    static constexpr std::chrono::minutes kKeyStep{1};
    static constexpr std::chrono::minutes kFarKeyStep{10};
    std::optional<TimePoint> keyTarget(TimelineKey key, TimePoint from) const;
    // The moment under a drag at x, kept within the day.
    TimePoint scrubTime(double x, double width) const;
    // What a screen reader says as the position moves: "09:01:00, recorded".
    std::string announcement(TimePoint t) const;

private:
    struct WallHour {
        TimePoint at;
        int hour;
    };

    TimePoint m_start;
    TimePoint m_end;
    std::vector<WallHour> m_hours; // every whole wall-clock hour of the day, the end as 24
};

} // namespace kestrin::window
