/*
 * Checks the arithmetic between a day's moments and positions on a horizontal bar: hour marks,
 * recorded spans, the position marker, clicks, drags, keys and the spoken texts. The bar starts 12
 * units into the view and is 24 units narrower than it, and the day runs from local midnight up
 * to, but not including, the next one. Moments are written and read as local text, so each test
 * that uses them fixes the time zone before it builds a Timeline. On days when the clocks change,
 * positions follow real elapsed time while labels follow the wall clock.
 */
#include "window/Timeline.h"

#include "support/TimeZone.h"

#include <gtest/gtest.h>

namespace kestrin::window {
namespace {

using namespace std::chrono_literals;
using playback::Recordings::DateFormat;
using playback::Recordings::Segment;
using TimePoint = Timeline::TimePoint;

// Reads the text in the current time zone. The result is dereferenced unchecked, so the text must
// be a valid moment.
TimePoint local(const char* text)
{
    return *playback::Recordings::parse(text, DateFormat::dahua);
}

// The inverse of local, so failures show readable times instead of tick counts.
std::string clock(TimePoint t)
{
    return playback::Recordings::format(t, DateFormat::dahua);
}

// Keeps the order of the marks, which lets one comparison check both the texts and their sequence.
std::vector<std::string> labels(const Timeline& timeline, double width)
{
    std::vector<std::string> texts;
    for (const auto& mark : timeline.hourMarks(width))
        texts.push_back(mark.label);
    return texts;
}

TEST(TimelineTest, HourStepAndLabelsFollowTheWidth)
{
    // Has to come before the Timeline, whose day is the local day of the moment it is given.
    test::ScopedTimeZone zone("Europe/Berlin");
    const Timeline timeline(local("2024-01-05 10:00:00"));
    struct Case {
        double width;
        double track;
        int step;
        std::vector<std::string> labels;
    };
    // The step depends on the width: a 336-unit bar gets a label every 6 hours, bars of 376 and
    // 700 units every 3, and the 776-unit bar below one each hour.
    const Case cases[] = {
        {400,
         376,
         3,
         {"00:00", "03:00", "06:00", "09:00", "12:00", "15:00", "18:00", "21:00", "24:00"}},
        {360, 336, 6, {"00:00", "06:00", "12:00", "18:00", "24:00"}},
        {724,
         700,
         3,
         {"00:00", "03:00", "06:00", "09:00", "12:00", "15:00", "18:00", "21:00", "24:00"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        EXPECT_EQ(Timeline::track(c.width), (Rect{12, 8, c.track, 22}));
        EXPECT_EQ(Timeline::hourStep(c.width), c.step);
        EXPECT_EQ(labels(timeline, c.width), c.labels);
    }
    const auto hourly = timeline.hourMarks(800);
    // Both ends are marked, 00:00 and 24:00, so an ordinary day of 24 hours has 25 marks.
    ASSERT_EQ(hourly.size(), 25u);
    EXPECT_EQ(Timeline::hourStep(800), 1);
    EXPECT_EQ(hourly[13].label, "13:00");
    // Thirteen of 24 hours along 776 units is about 420.33, plus the margin of 12 gives 432.33.
    EXPECT_DOUBLE_EQ(hourly[13].x, 12 + 776.0 * 13 / 24);
    // The tick hangs below the bar: the bar spans 8 to 30 in height, and the tick starts at 30.
    EXPECT_EQ(hourly[13].tick, (Rect{hourly[13].x, 30, 1, 4}));
}

// A label is centred on its mark and then pushed into the view. At 200 a 32-unit label starts at
// 184; at 388 it would start at 372 and end past 400, so it moves to 368. If it does not fit at
// all, the left edge wins and it starts at 0.
TEST(TimelineTest, LabelsStayInsideTheView)
{
    struct Case {
        const char* name;
        double x, labelWidth, viewWidth, left;
    };
    const Case cases[] = {
        {"first label would start left of the view", 12, 32, 400, 0},
        {"last label ends at the right edge", 388, 32, 400, 368},
        {"middle label is centred", 200, 32, 400, 184},
        {"view narrower than the label", 10, 32, 20, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DOUBLE_EQ(Timeline::labelLeft(c.x, c.labelWidth, c.viewWidth), c.left);
    }
    // One unit below the ticks, which end at 34.
    EXPECT_DOUBLE_EQ(Timeline::labelTop(), 35);
}

TEST(TimelineTest, PointsBecomeMomentsOfTheDay)
{
    test::ScopedTimeZone zone("Europe/Berlin");
    const Timeline timeline(local("2024-01-05 10:00:00"));
    struct Case {
        const char* name;
        double x;
        const char* moment;
        const char* hover;
    };
    // Points outside the bar count as its nearest end. The right edge is the next day's midnight,
    // so its hover text is 00:00 and not the 24:00 of the hour label.
    const Case cases[] = {
        {"left of the bar", -40, "2024-01-05 00:00:00", "00:00"},
        {"the bar's left edge", 12, "2024-01-05 00:00:00", "00:00"},
        {"the middle", 12 + 188, "2024-01-05 12:00:00", "12:00"},
        {"the bar's right edge", 12 + 376, "2024-01-06 00:00:00", "00:00"},
        {"right of the bar", 399, "2024-01-06 00:00:00", "00:00"},
        {"a quarter of the day", 12 + 94, "2024-01-05 06:00:00", "06:00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(clock(timeline.timeAt(c.x, 400)), c.moment);
        EXPECT_EQ(timeline.hoverText(c.x, 400), c.hover);
    }
    EXPECT_EQ(Timeline::hoverRect(57.5), (Rect{57.5, 8, 1, 22}));
}

TEST(TimelineTest, SpansAreClippedToTheDayAndAtLeastOneUnitWide)
{
    test::ScopedTimeZone zone("Europe/Berlin");
    Timeline timeline(local("2024-01-05 10:00:00"));
    const double width = 400; // a 376-unit bar: 86,400 s / 376 ≈ 230 s a unit
    // Expected edges come from xOf, so this test is about clipping and minimum width; the position
    // formula itself is checked by the numbers in the other tests.
    const auto at = [&](const char* t) { return timeline.xOf(local(t), width); };
    struct Case {
        const char* name;
        Segment segment;
        std::optional<Rect> rect;
    };
    // At about 230 s a unit this is less than a thousandth of a unit, too thin to see, which is
    // why its rectangle is widened to 1.
    const auto fifth = 200ms;
    const Case cases[] = {
        {"from the previous evening to 01:00",
         {local("2024-01-04 21:00:00"), local("2024-01-05 01:00:00")},
         Rect{12, 8, at("2024-01-05 01:00:00") - 12, 22}},
        {"from 23:00 into the next day",
         {local("2024-01-05 23:00:00"), local("2024-01-06 02:00:00")},
         Rect{at("2024-01-05 23:00:00"), 8, 388 - at("2024-01-05 23:00:00"), 22}},
        {"a fifth of a second",
         {local("2024-01-05 12:00:00"), local("2024-01-05 12:00:00") + fifth},
         Rect{200, 8, 1, 22}},
        {"the previous day only",
         {local("2024-01-04 08:00:00"), local("2024-01-04 09:00:00")},
         std::nullopt},
        {"the next day only",
         {local("2024-01-06 00:00:00"), local("2024-01-06 09:00:00")},
         std::nullopt},
        {"no length", {local("2024-01-05 08:00:00"), local("2024-01-05 08:00:00")}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One segment at a time, so the number of rectangles says directly whether it was drawn. A
        // segment starting exactly at the next midnight is left out, and so is one without length,
        // which must not be widened to 1.
        timeline.segments = {c.segment};
        const auto rects = timeline.spanRects(width);
        if (c.rect) {
            ASSERT_EQ(rects.size(), 1u);
            EXPECT_DOUBLE_EQ(rects[0].x, c.rect->x);
            EXPECT_DOUBLE_EQ(rects[0].width, c.rect->width);
            EXPECT_EQ(rects[0].y, c.rect->y);
            EXPECT_EQ(rects[0].height, c.rect->height);
        } else {
            EXPECT_TRUE(rects.empty());
        }
    }
}

TEST(TimelineTest, MarkerOnlyWithinTheDay)
{
    test::ScopedTimeZone zone("Europe/Berlin");
    Timeline timeline(local("2024-01-05 10:00:00"));
    // Already local midnight, although the Timeline was built from ten in the morning.
    const TimePoint day = timeline.day();
    struct Case {
        const char* name;
        std::optional<TimePoint> position;
        // The centre of the marker, not its left edge; no value means that no marker is drawn.
        std::optional<double> x;
    };
    const Case cases[] = {
        {"no position", std::nullopt, std::nullopt},
        {"midnight at the start", day, 12},
        {"noon", day + 12h, 200},
        {"a tenth of a second before the end", day + 86399900ms, 12 + 376 * (86399.9 / 86400)},
        {"the end", day + 86400s, std::nullopt},
        {"the evening before", day - 1s, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        timeline.position = c.position;
        const auto marker = timeline.markerRect(400);
        // Has to stop the case on a mismatch, because the lines below dereference both optionals.
        ASSERT_EQ(marker.has_value(), c.x.has_value());
        if (!marker) continue;
        // The marker is 2 wide, so it begins one unit left of its centre: noon at 200 gives 199.
        // It reaches from 4 to 34, four units beyond the bar above and below.
        EXPECT_NEAR(marker->x, *c.x - 1, 1e-9);
        EXPECT_EQ(marker->y, 4);
        EXPECT_EQ(marker->width, 2);
        EXPECT_EQ(marker->height, 30);
    }
}

TEST(TimelineTest, DaysWhenTheClocksChangeHaveTheirRealLengthAndWallClockLabels)
{
    test::ScopedTimeZone zone("Europe/Berlin");
    struct Case {
        const char* day;
        std::chrono::hours length;
        // The labels of an hourly bar, and where the wall clock shows 03:00 and 23:00, in
        // real hours after midnight.
        std::vector<std::string> hourly;
        double realHoursTo3, realHoursTo23;
    };
    // In spring the clock jumps from 02:00 to 03:00, so there is no 02:00 label; in autumn that
    // hour happens twice and so does the label. The loop adds 03:00 to 24:00 to both, which gives
    // 24 and 26 marks.
    std::vector<std::string> spring{"00:00", "01:00"};
    std::vector<std::string> autumn{"00:00", "01:00", "02:00", "02:00"};
    for (int h = 3; h <= 24; ++h) {
        char text[8];
        std::snprintf(text, sizeof text, "%02d:00", h);
        spring.push_back(text);
        autumn.push_back(text);
    }
    const Case cases[] = {
        {"2024-03-31", 23h, spring, 2, 22},
        {"2024-10-27", 25h, autumn, 4, 24},
        {"2026-03-29", 23h, spring, 2, 22},
        {"2026-10-25", 25h, autumn, 4, 24},
    };
    const double width = 800; // a 776-unit bar
    for (const Case& c : cases) {
        SCOPED_TRACE(c.day);
        // Noon lies after the change on these days, so the start of the day has to be found on the
        // other side of it.
        const Timeline timeline(local((std::string(c.day) + " 12:00:00").c_str()));
        EXPECT_EQ(timeline.end() - timeline.day(), c.length);
        EXPECT_EQ(clock(timeline.day()), std::string(c.day) + " 00:00:00");
        EXPECT_EQ(labels(timeline, width), c.hourly);

        // The length as a fraction-capable number of hours, so the divisions below are not integer
        // ones.
        const double hours = std::chrono::duration<double, std::ratio<3600>>(c.length).count();
        for (const auto& mark : timeline.hourMarks(width)) {
            if (mark.label == "03:00") {
                // Two real hours into a 23-hour day is 12 + 776 * 2 / 23, about 79.5; four into a
                // 25-hour day is about 136.2. A fixed 24-hour scale would miss both.
                EXPECT_DOUBLE_EQ(mark.x, 12 + 776 * c.realHoursTo3 / hours);
            }
            if (mark.label == "23:00") {
                EXPECT_DOUBLE_EQ(mark.x, 12 + 776 * c.realHoursTo23 / hours);
            }
        }
        // The last hour can be seen and clicked, and the right edge is the next midnight.
        const double lastHour = 12 + 776 * (hours - 0.25) / hours;
        EXPECT_EQ(timeline.hoverText(lastHour, width), "23:45");
        EXPECT_EQ(timeline.timeAt(788, width), timeline.end());
        EXPECT_EQ(clock(timeline.end() - 1s), std::string(c.day) + " 23:59:59");
        // A three-hour step still labels the wall clock's hours.
        EXPECT_EQ(labels(timeline, 400),
                  (std::vector<std::string>{"00:00", "03:00", "06:00", "09:00", "12:00", "15:00",
                                            "18:00", "21:00", "24:00"}));
    }
}

// The text uses the same clipping as the bar. A span running past midnight ends at 24:00:00, since
// 00:00:00 would read as ending before it began, and spans or a position outside the day are left
// out.
TEST(TimelineTest, DescriptionListsTheSpansOfTheDayAndThePosition)
{
    test::ScopedTimeZone zone("Europe/Berlin");
    Timeline timeline(local("2024-01-05 10:00:00"));
    struct Case {
        const char* name;
        std::vector<Segment> segments;
        std::optional<TimePoint> position;
        const char* text;
    };
    const Case cases[] = {
        {"nothing", {}, std::nullopt, "Nothing recorded."},
        {"spans clipped to the day",
         {{local("2024-01-04 22:00:00"), local("2024-01-05 01:30:00")},
          {local("2024-01-05 09:00:05"), local("2024-01-05 09:10:00")},
          {local("2024-01-05 23:00:00"), local("2024-01-06 03:00:00")},
          {local("2024-01-06 05:00:00"), local("2024-01-06 06:00:00")}},
         local("2024-01-05 09:01:02"),
         "Recorded 00:00:00\u201301:30:00, 09:00:05\u201309:10:00, 23:00:00\u201324:00:00. "
         "Position 09:01:02."},
        {"position on another day", {}, local("2024-01-06 09:01:02"), "Nothing recorded."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        timeline.segments = c.segments;
        // Assigned in each case, even when empty, because the Timeline is shared and would
        // otherwise keep the last position.
        timeline.position = c.position;
        EXPECT_EQ(timeline.description(), c.text);
    }
}

TEST(TimelineTest, KeysAndDragsGiveMomentsOfTheDay)
{
    test::ScopedTimeZone zone("Europe/Berlin");
    Timeline timeline(local("2024-01-05 10:00:00"));
    // The first and third spans cross midnight and the fourth belongs to the next day, so the keys
    // for first and last have to work on clipped spans rather than on the raw list.
    timeline.segments = {{local("2024-01-04 23:00:00"), local("2024-01-05 00:10:00")},
                         {local("2024-01-05 09:00:00"), local("2024-01-05 10:00:00")},
                         {local("2024-01-05 22:30:00"), local("2024-01-06 01:00:00")},
                         {local("2024-01-06 08:00:00"), local("2024-01-06 09:00:00")}};
    // Plain steps move one minute and far steps ten. From 00:04 a far step back would land on the
    // previous day, so it stops at 00:00:00; from 23:59:30 a step forward stops at 23:59:59.
    const struct {
        TimelineKey key;
        const char* from;
        const char* to; // nullptr: nowhere to go
    } cases[] = {
        {TimelineKey::back, "2024-01-05 09:30:00", "2024-01-05 09:29:00"},
        {TimelineKey::forward, "2024-01-05 09:30:00", "2024-01-05 09:31:00"},
        {TimelineKey::farBack, "2024-01-05 09:30:00", "2024-01-05 09:20:00"},
        {TimelineKey::farForward, "2024-01-05 09:30:00", "2024-01-05 09:40:00"},
        // Steps stop at the day's first and last second.
        {TimelineKey::farBack, "2024-01-05 00:04:00", "2024-01-05 00:00:00"},
        {TimelineKey::forward, "2024-01-05 23:59:30", "2024-01-05 23:59:59"},
        // The first span began the day before: it starts the day; the next day's is not.
        {TimelineKey::first, "2024-01-05 12:00:00", "2024-01-05 00:00:00"},
        {TimelineKey::last, "2024-01-05 12:00:00", "2024-01-05 22:30:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " key " + std::to_string(static_cast<int>(c.key)));
        const auto to = timeline.keyTarget(c.key, local(c.from));
        ASSERT_TRUE(to);
        EXPECT_EQ(clock(*to), c.to);
    }
    // With no spans there is nothing to jump to, so these two keys give no moment instead of the
    // start or end of the day.
    Timeline empty(local("2024-01-05 10:00:00"));
    EXPECT_FALSE(empty.keyTarget(TimelineKey::first, local("2024-01-05 10:00:00")));
    EXPECT_FALSE(empty.keyTarget(TimelineKey::last, local("2024-01-05 10:00:00")));

    // A drag past either end of the bar holds at the day's first and last second.
    const double width = 1000;
    EXPECT_EQ(clock(timeline.scrubTime(-50, width)), "2024-01-05 00:00:00");
    // Differs from timeAt, which gives the next midnight at the right edge. A drag stops one
    // second earlier, so the result still belongs to this day.
    EXPECT_EQ(clock(timeline.scrubTime(width + 50, width)), "2024-01-05 23:59:59");
    EXPECT_EQ(clock(timeline.scrubTime(width / 2, width)), "2024-01-05 12:00:00");

    // Adds whether the moment lies inside a span: 09:01 falls into the one from 09:00 to 10:00,
    // while noon is in the gap before 22:30.
    EXPECT_EQ(timeline.announcement(local("2024-01-05 09:01:00")), "09:01:00, recorded");
    EXPECT_EQ(timeline.announcement(local("2024-01-05 12:00:00")), "12:00:00, nothing recorded");
}

} // namespace
} // namespace kestrin::window
