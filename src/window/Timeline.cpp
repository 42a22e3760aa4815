/*
 * Maps one local day onto a horizontal bar and back, and puts its recordings into words. setDay
 * fixes the day's bounds and its whole hours; drawing, hit testing and key steps all work from
 * those bounds. timeAt and xOf are the two directions of the same linear scale, and the other
 * geometry is built on them or on track. The day is half open: m_end already belongs to the next
 * day, so results meant as positions stop one second before it.
 */
#include "window/Timeline.h"

#include "base/DateFormat.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace kestrin::window {

using namespace std::chrono_literals;

namespace {

// Every zone's offsets and changes fall on quarter hours, so stepping through the day in
// quarters finds each moment the wall clock shows a whole hour, the repeated one included.
constexpr auto kScanStep = 15min;

std::string hourLabel(int hour)
{
    char text[16];
    std::snprintf(text, sizeof text, "%02d:00", hour);
    return text;
}

} // namespace

Timeline::Timeline(TimePoint moment)
{
    setDay(moment);
}

// Replaces the bounds and hours but leaves segments and position alone, so those may lie outside
// the new day; the methods that use them clip or skip them.
void Timeline::setDay(TimePoint moment)
{
    const auto [start, last] = playback::Recordings::dayBounds(moment);
    m_start = start;
    // The bounds come as first and last second; one second more makes the end exclusive.
    m_end = last + 1s;
    m_hours.clear();
    for (TimePoint t = m_start; t < m_end; t += kScanStep) {
        const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
        std::tm local{};
        if (localtime_r(&seconds, &local) == nullptr) continue;
        // The steps are in real time and the hour is read from the wall clock, so a repeated hour
        // is stored twice and a skipped one not at all.
        if (local.tm_min == 0 && local.tm_sec == 0) m_hours.push_back({t, local.tm_hour});
    }
    // The end is stored as 24, since the wall clock would read it as an hour of the next day.
    m_hours.push_back({m_end, 24});
}

Rect Timeline::track(double width)
{
    return {kInset, kTrackTop, width - 2 * kInset, kTrackHeight};
}

Timeline::TimePoint Timeline::timeAt(double x, double width) const
{
    const Rect bar = track(width);
    // A view no wider than both insets has no bar, and the division below needs a positive width.
    if (bar.width <= 0) return m_start;
    // In a view 744 wide the bar runs from 12 to 732, so x 372 gives 0.5, which is noon on a
    // 24-hour day.
    const double fraction = std::clamp((x - bar.x) / bar.width, 0.0, 1.0);
    const std::chrono::duration<double> offset = (m_end - m_start) * fraction;
    return m_start + std::chrono::duration_cast<std::chrono::system_clock::duration>(offset);
}

// Dividing the two durations gives a plain ratio, below 0 or above 1 for moments outside the day.
// Callers that need the result on the bar must clip it themselves.
double Timeline::xOf(TimePoint t, double width) const
{
    const Rect bar = track(width);
    const std::chrono::duration<double> offset = t - m_start;
    const std::chrono::duration<double> length = m_end - m_start;
    return bar.x + bar.width * (offset / length);
}

std::vector<Rect> Timeline::spanRects(double width) const
{
    const Rect bar = track(width);
    std::vector<Rect> rects;
    for (const auto& segment : segments) {
        const double left = std::max(xOf(segment.start, width), bar.x);
        // Clipping both ends turns a span outside the day into one whose right is not beyond its
        // left, which the test below drops.
        const double right = std::min(xOf(segment.end, width), bar.right());
        // A few seconds are far less than a unit wide and would vanish.
        if (right > left) rects.push_back({left, bar.y, std::max(right - left, 1.0), bar.height});
    }
    return rects;
}

std::optional<Rect> Timeline::markerRect(double width) const
{
    if (!position || !contains(*position)) return std::nullopt;
    const Rect bar = track(width);
    // The marker is 2 wide and centred on the moment, reaching 4 beyond the bar above and below.
    return Rect{xOf(*position, width) - 1, bar.y - 4, 2, bar.height + 8};
}

Rect Timeline::hoverRect(double hoverX)
{
    return {hoverX, kTrackTop, 1, kTrackHeight};
}

// The limits are strict and apply to the bar, not the view: a view 724 wide has a bar of exactly
// 700 and gets step 3.
int Timeline::hourStep(double width)
{
    const double bar = track(width).width;
    if (bar > 700) return 1;
    if (bar > 350) return 3;
    return 6;
}

std::vector<Timeline::HourMark> Timeline::hourMarks(double width) const
{
    const Rect bar = track(width);
    const int step = hourStep(width);
    std::vector<HourMark> marks;
    for (const WallHour& hour : m_hours) {
        // Filtering by wall-clock hour keeps labels at multiples of the step even when the clocks
        // change. The closing 24 divides by 1, 3 and 6, so the day's end is marked at every step.
        if (hour.hour % step != 0) continue;
        const double x = xOf(hour.at, width);
        marks.push_back({Rect{x, bar.bottom(), 1, kTickHeight}, x, hourLabel(hour.hour)});
    }
    return marks;
}

double Timeline::labelLeft(double x, double labelWidth, double width)
{
    // Not std::clamp: a view narrower than the label would make its bounds cross.
    return std::max(0.0, std::min(x - labelWidth / 2, width - labelWidth));
}

std::string Timeline::hoverText(double x, double width) const
{
    return formatLocalTime(timeAt(x, width), "%H:%M");
}

std::string Timeline::description() const
{
    const auto clock = [this](TimePoint t) {
        // Formatted as a local time, the day's end would read as the start of the next day.
        return t >= m_end ? std::string("24:00:00") : formatLocalTime(t, "%H:%M:%S");
    };
    std::string text;
    for (const auto& segment : segments) {
        const TimePoint from = std::max(segment.start, m_start);
        const TimePoint to = std::min(segment.end, m_end);
        if (to <= from) continue;
        // Empty text means no span has been written yet, which picks the opening word here and the
        // closing sentence after the loop.
        text += text.empty() ? "Recorded " : ", ";
        text += clock(from) + "\u2013" + clock(to);
    }
    text += text.empty() ? "Nothing recorded." : ".";
    if (position && contains(*position)) text += " Position " + clock(*position) + ".";
    return text;
}

std::optional<Timeline::TimePoint> Timeline::keyTarget(TimelineKey key, TimePoint from) const
{
    const auto clamp = [this](TimePoint t) {
        return std::clamp(t, m_start, m_end - std::chrono::seconds(1));
    };
    std::vector<playback::Recordings::Segment> inDay;
    for (const auto& segment : segments) {
        // A span that only touches midnight is left out; one that began the day before counts, and
        // clamp moves its start to m_start.
        if (segment.end > m_start && segment.start < m_end) inDay.push_back(segment);
    }
    switch (key) {
    case TimelineKey::back:
        return clamp(from - kKeyStep);
    case TimelineKey::forward:
        return clamp(from + kKeyStep);
    case TimelineKey::farBack:
        return clamp(from - kFarKeyStep);
    case TimelineKey::farForward:
        return clamp(from + kFarKeyStep);
    case TimelineKey::first:
        if (inDay.empty()) return std::nullopt;
        return clamp(std::min_element(inDay.begin(), inDay.end(), [](const auto& a, const auto& b) {
                         return a.start < b.start;
                     })->start);
    // Gives the start of the span that begins latest, not the end of the recordings.
    case TimelineKey::last:
        if (inDay.empty()) return std::nullopt;
        return clamp(std::max_element(inDay.begin(), inDay.end(), [](const auto& a, const auto& b) {
                         return a.start < b.start;
                     })->start);
    }
    return std::nullopt;
}

Timeline::TimePoint Timeline::scrubTime(double x, double width) const
{
    // The bar's right end stands for the next midnight, which belongs to the next day.
    return std::min(timeAt(x, width), m_end - std::chrono::seconds(1));
}

std::string Timeline::announcement(TimePoint t) const
{
    const bool recorded = std::any_of(segments.begin(), segments.end(), [t](const auto& segment) {
        // A span's end is exclusive, so the moment a recording stops is announced as not recorded.
        return segment.start <= t && t < segment.end;
    });
    return formatLocalTime(t, "%H:%M:%S") + (recorded ? ", recorded" : ", nothing recorded");
}

} // namespace kestrin::window
