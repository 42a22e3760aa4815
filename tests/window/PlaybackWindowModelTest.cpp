/*
 * Tests the model of the recordings window: searching a day, playing and seeking in it, following
 * the position, naming snapshots and exporting a range. The player and the search are fakes that
 * record requests, and a test answers each search by its index, in any order it likes. A typical
 * test shows a camera, answers the search, clicks the timeline and then reads the start time back
 * from the address played. Wall time moves when a test changes the fake clock, and the periodic
 * update runs when the test calls fireNext. The time zone is fixed first, because times are
 * written as local text.
 */
#include "window/PlaybackWindowModel.h"

#include "support/FakeClock.h"
#include "support/FakeStreamSource.h"
#include "support/Fixtures.h"
#include "support/TimeZone.h"
#include "window/DeviceCatalog.h"

#include <gtest/gtest.h>

namespace kestrin::window {
namespace {

using namespace std::chrono_literals;
using playback::Recordings::DateFormat;
using playback::Recordings::Segment;
using TimePoint = PlaybackWindowModel::TimePoint;

// Dereferences the parse result unchecked, so the text must be a valid time. The time zone must
// already be set when this is called.
TimePoint local(const std::string& text)
{
    return *playback::Recordings::parse(text, DateFormat::dahua);
}

// The reverse of local, used so that a failed comparison prints a readable time.
std::string clock(TimePoint t)
{
    return playback::Recordings::format(t, DateFormat::dahua);
}

// Puts both ends on the same day. Recordings that cross midnight are therefore written out with
// local in the tests below.
Segment span(const std::string& day, const char* from, const char* to)
{
    return {local(day + " " + from), local(day + " " + to)};
}

// Records what the model asks of the player. Whether a stream runs, the text shown in its place
// and the number of stops can be checked apart from each other.
struct FakePlayer : PlaybackPlayer {
    struct Play {
        std::string url, user, password, title;
        streaming::StreamOptions options;
    };
    // How much of the recording has been played. While it is empty, the player counts nothing and
    // the model has to work from the wall clock.
    std::optional<std::chrono::milliseconds> playedTime;
    std::vector<Play> plays;
    int stops = 0;
    bool streaming = false;
    std::string text;
    StatusTone tone = StatusTone::normal;

    void play(const std::string& url, const std::string& user, const std::string& password,
              const std::string& title, const streaming::StreamOptions& options) override
    {
        plays.push_back({url, user, password, title, options});
        streaming = true;
        text.clear();
    }
    std::optional<std::chrono::milliseconds> played() const override { return playedTime; }
    void stopStream() override
    {
        ++stops;
        streaming = false;
    }
    // Stops the stream first, so showing a text also counts as a stop.
    void showEmpty(const std::string& shown, StatusTone shownTone) override
    {
        stopStream();
        text = shown;
        tone = shownTone;
    }
    // The local start time of the last address played ("yyyy-MM-dd HH:mm:ss").
    std::string playedFrom() const
    {
        if (plays.empty()) return "nothing";
        const std::string& url = plays.back().url;
        const auto at = url.find("starttime=");
        auto t = url.substr(at + 10, 19);
        t[4] = t[7] = '-';
        t[10] = ' ';
        t[13] = t[16] = ':';
        return t;
    }
};

// Keeps each request with its callback instead of answering it. A test can then answer late, out
// of order or after the window was closed.
struct FakeSearch : RecordingSearch {
    struct Request {
        int channel;
        std::string password;
        TimePoint day;
        std::function<void(Result)> done;
    };
    std::vector<Request> requests;
    void start(const model::Device&, const std::string& password, int channel, TimePoint day,
               std::function<void(Result)> done) override
    {
        requests.push_back({channel, password, day, std::move(done)});
    }
    // An answer has recordings and no error, and fail is the opposite. An empty list is still an
    // answer: a day on which nothing was recorded.
    void answer(std::size_t index, std::vector<Segment> segments)
    {
        requests.at(index).done({std::move(segments), std::nullopt});
    }
    void fail(std::size_t index, RTSPError error) { requests.at(index).done({{}, error}); }
};

// Sets just the wall time, from which the model learns what today is.
test::FakeClock startingAt(TimePoint wall)
{
    test::FakeClock clock;
    clock.wall = wall;
    return clock;
}

// The web port appears again in the text of a failed search, and the two names belong to channels
// 1 and 2. The user and the RTSP port aren't set here; the addresses below show admin and 554.
model::Device recorder(int channels)
{
    model::Device device;
    device.id = "NVR";
    device.name = "Shop";
    device.brand = model::Brand::dahua;
    device.host = "10.0.0.5";
    device.httpPort = 8080;
    device.channelCount = channels;
    device.channelNames = {"Door", "Till"};
    return device;
}

class PlaybackWindowModelTest : public ::testing::Test
{
protected:
    static constexpr const char* kDay = "2024-01-05";

    // Has to come before the clock, whose initializer already calls local. Members are initialized
    // in the order they are declared.
    test::ScopedTimeZone zone{"Europe/Berlin"};
    test::FakeClock fakeClock = startingAt(local("2024-01-05 18:00:00"));
    MemoryCatalog catalog;
    FakePlayer player;
    // Points into the object the model owns, so it is valid only as long as that model. A test
    // that builds another model has to set it again.
    FakeSearch* search = nullptr;
    std::unique_ptr<PlaybackWindowModel> model;
    int beeps = 0;

    PlaybackWindowModelTest()
    {
        catalog.list = {recorder(2)};
        // Passwords are kept by device ID. The model must look this one up for the search, the
        // playback and the export.
        catalog.passwords["NVR"] = "secret";
        auto fakeSearch = std::make_unique<FakeSearch>();
        search = fakeSearch.get();
        model = std::make_unique<PlaybackWindowModel>(catalog, player, std::move(fakeSearch),
                                                      fakeClock);
        model->hooks.beep = [this] { ++beeps; };
    }

    // Shows the recorder's first channel with these recordings today, as autoplay leaves it.
    void showWith(std::vector<Segment> segments)
    {
        model->show(recorder(2), 1);
        // Answers the newest request, so the helper can be called again within one test, as the
        // tests with tables of cases do.
        search->answer(search->requests.size() - 1, std::move(segments));
    }

    // Starts right at midnight, ends at 12:30 and has a gap after each recording but the last. The
    // seek tests rely on these exact ends.
    std::vector<Segment> day()
    {
        return {span(kDay, "00:00:00", "00:30:00"), span(kDay, "07:00:00", "08:00:00"),
                span(kDay, "09:00:00", "10:00:00"), span(kDay, "10:45:00", "11:00:00"),
                span(kDay, "12:00:00", "12:30:00")};
    }
};

TEST_F(PlaybackWindowModelTest, ShowSearchesTodayAndAutoplaysNearTheEnd)
{
    model->show(recorder(2), 2);
    EXPECT_EQ(model->windowTitle(), "Recordings \u2013 Shop \u2013 Till");
    EXPECT_EQ(model->cameraItems(), (std::vector<std::string>{"Door", "Till"}));
    // Channels count from 1 but the camera list from 0, so channel 2 is item 1.
    EXPECT_EQ(model->selectedCamera(), 1);
    EXPECT_TRUE(model->isSearching());
    EXPECT_EQ(model->status(), "Looking for recordings…");
    ASSERT_EQ(search->requests.size(), 1u);
    EXPECT_EQ(search->requests[0].channel, 2);
    EXPECT_EQ(search->requests[0].password, "secret");
    EXPECT_EQ(clock(search->requests[0].day), "2024-01-05 00:00:00");
    EXPECT_TRUE(player.plays.empty());

    // 1.5 and 1 hours make the 2.5 shown. Playback starts a minute before the last recording ends,
    // at 10:59:00, while the address asks for everything up to the end of the day.
    search->answer(0, {span(kDay, "07:00:00", "08:30:00"), span(kDay, "10:00:00", "11:00:00")});
    EXPECT_FALSE(model->isSearching());
    EXPECT_EQ(model->status(), "2.5 h recorded. Click the timeline to jump.");
    ASSERT_EQ(player.plays.size(), 1u);
    EXPECT_EQ(player.plays[0].url, "rtsp://10.0.0.5:554/cam/playback?channel=2&starttime="
                                   "2024_01_05_10_59_00&endtime=2024_01_05_23_59_59");
    EXPECT_EQ(player.plays[0].user, "admin");
    EXPECT_EQ(player.plays[0].password, "secret");
    EXPECT_EQ(player.plays[0].title, "Shop \u2013 Till");
    EXPECT_TRUE(model->isPlaying());
    EXPECT_EQ(model->timeline().segments.size(), 2u);
    EXPECT_EQ(model->timeline().position, local("2024-01-05 10:59:00"));
    EXPECT_EQ(model->clockText(), "Fri 5 Jan  10:59:00");
    // An update is already scheduled although no picture has arrived yet.
    EXPECT_EQ(fakeClock.nextDelay(), 500ms);
}

// From the Events window: the day of the event, played from the event (or the next recording
// after it when the recorder was not recording then); a later search autoplays as before.
TEST_F(PlaybackWindowModelTest, ShowAtPlaysFromTheMomentOnItsDay)
{
    model->showAt(recorder(2), 1, local("2024-01-04 09:30:00"));
    ASSERT_EQ(search->requests.size(), 1u);
    EXPECT_EQ(clock(search->requests[0].day), "2024-01-04 00:00:00");
    // The moment lies inside the recording, so playback starts exactly there and not near the
    // recording's end as autoplay would.
    search->answer(0, {span("2024-01-04", "09:00:00", "10:00:00")});
    ASSERT_EQ(player.plays.size(), 1u);
    EXPECT_EQ(model->timeline().position, local("2024-01-04 09:30:00"));

    // 08:30 is before the first recording, so playback moves on to its start at 09:00.
    model->showAt(recorder(2), 1, local("2024-01-04 08:30:00"));
    search->answer(1, {span("2024-01-04", "09:00:00", "10:00:00")});
    EXPECT_EQ(model->timeline().position, local("2024-01-04 09:00:00"));

    model->today();
    // The requested moment was used up by the search it belonged to. This one starts a minute
    // before the end again, at 08:29:00.
    search->answer(2, {span(kDay, "07:00:00", "08:30:00")});
    EXPECT_EQ(model->timeline().position, local("2024-01-05 08:29:00"));
}

TEST_F(PlaybackWindowModelTest, AutoplayPointsAndTheirClampToTheDay)
{
    struct Case {
        const char* name;
        std::vector<Segment> segments;
        const char* from;
    };
    // A recording longer than a minute plays from a minute before its end, a shorter one from its
    // start. The result is then held within the day: 02:00 the next morning less a minute becomes
    // 23:59:59, and a start at 23:59:50 the evening before becomes 00:00:00.
    const Case cases[] = {
        {"an hour: a minute before its end",
         {span(kDay, "10:00:00", "11:00:00")},
         "2024-01-05 10:59:00"},
        {"forty seconds: its start", {span(kDay, "10:00:00", "10:00:40")}, "2024-01-05 10:00:00"},
        {"exactly a minute: its start",
         {span(kDay, "10:00:00", "10:01:00")},
         "2024-01-05 10:00:00"},
        {"the last of several",
         {span(kDay, "01:00:00", "02:00:00"), span(kDay, "05:00:00", "06:00:00")},
         "2024-01-05 05:59:00"},
        {"short, begun the evening before",
         {{local("2024-01-04 23:59:50"), local("2024-01-05 00:00:20")}},
         "2024-01-05 00:00:00"},
        {"into the next day",
         {{local("2024-01-05 23:00:00"), local("2024-01-06 02:00:00")}},
         "2024-01-05 23:59:59"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, a case in which nothing plays could pass on the address left by the case
        // before.
        player.plays.clear();
        showWith(c.segments);
        EXPECT_EQ(player.playedFrom(), c.from);
    }
}

TEST_F(PlaybackWindowModelTest, OnlyTheLatestSearchIsShown)
{
    model->show(recorder(2), 1);
    // Any time of day will do: the search begins at midnight of the chosen day.
    model->dayChanged(local("2024-01-03 12:00:00"));
    model->dayChanged(local("2024-01-04 12:00:00"));
    ASSERT_EQ(search->requests.size(), 3u);
    EXPECT_EQ(clock(search->requests[2].day), "2024-01-04 00:00:00");

    // The newest search is answered first, so the two older callbacks arrive when a result is
    // already on show.
    search->answer(2, {span("2024-01-04", "09:00:00", "09:30:00")});
    EXPECT_EQ(model->status(), "0.5 h recorded. Click the timeline to jump.");
    // Older searches answering late change nothing, neither with recordings nor with errors.
    search->answer(1, {span("2024-01-03", "01:00:00", "05:00:00")});
    search->fail(0, RTSPError("Connection refused", true));
    EXPECT_EQ(model->status(), "0.5 h recorded. Click the timeline to jump.");
    ASSERT_EQ(model->timeline().segments.size(), 1u);
    EXPECT_EQ(clock(model->timeline().day()), "2024-01-04 00:00:00");
    EXPECT_TRUE(player.plays.empty()) << "a chosen day does not autoplay";
    EXPECT_EQ(player.text, "Click the timeline or \u25B6\uFE0E to play.");
    // With nothing played, the position rests at the start of the first recording.
    EXPECT_EQ(model->position(), local("2024-01-04 09:00:00"));
    EXPECT_EQ(model->clockText(), "Thu 4 Jan  09:00:00");
}

TEST_F(PlaybackWindowModelTest, SearchOutcomesInTheStatusAndThePlayer)
{
    struct Case {
        const char* name;
        std::optional<RTSPError> error;
        std::vector<Segment> segments;
        std::string status, playerText;
        StatusTone tone;
    };
    // The last case starts at 22:00 the evening before, but only its half hour after midnight
    // counts. With the half hour at 10:00 that makes 1.0 h.
    const Case cases[] = {
        {"failure",
         RTSPError("Connection refused \u2013 check the port", true),
         {},
         "",
         "Couldn't search the recordings: Connection refused \u2013 check the port\n"
         "The recorder's web port (8080) must be reachable.",
         StatusTone::warning},
        {"nothing recorded",
         std::nullopt,
         {},
         "No recordings on this day.",
         "No recordings on this day for this camera.",
         StatusTone::normal},
        {"recordings partly on the evening before",
         std::nullopt,
         {{local("2024-01-04 22:00:00"), local("2024-01-05 00:30:00")},
          span(kDay, "10:00:00", "10:30:00")},
         "1.0 h recorded. Click the timeline to jump.",
         "Click the timeline or \u25B6\uFE0E to play.",
         StatusTone::normal},
    };
    // This first search is left unanswered. The searches that follow come from a change of camera,
    // which doesn't autoplay, so the player must stay unused through all cases.
    model->show(recorder(2), 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Takes the index in the camera list, so 1 asks for channel 2.
        model->cameraChanged(1);
        const std::size_t last = search->requests.size() - 1;
        EXPECT_EQ(search->requests[last].channel, 2);
        if (c.error) {
            search->fail(last, *c.error);
        } else {
            search->answer(last, c.segments);
        }
        EXPECT_FALSE(model->isSearching());
        EXPECT_EQ(model->status(), c.status);
        EXPECT_EQ(player.text, c.playerText);
        EXPECT_EQ(player.tone, c.tone);
        EXPECT_TRUE(player.plays.empty());
    }
    EXPECT_EQ(model->windowTitle(), "Recordings \u2013 Shop \u2013 Till");
}

TEST_F(PlaybackWindowModelTest, SeeksSnapIntoRecordingsAndStayWithinTheDay)
{
    struct Case {
        const char* name;
        const char* position; // where playback is (absent: nothing played yet)
        std::function<void(PlaybackWindowModel&)> gesture;
        const char* from; // absent: nothing new plays
        bool beeps;
    };
    // Captures the pointer and not the text. This is fine for string literals, which live as long
    // as the program.
    auto click = [](const char* t) {
        return [t](PlaybackWindowModel& m) { m.timelineClicked(local(t)); };
    };
    // A recording's end isn't part of it, so a click at 08:00:00 goes on to 09:00:00. Back and
    // forward move 30 seconds: 07:59:50 forward gives 08:00:20, which is in a gap and snaps to
    // 09:00:00, while 09:00:10 back gives 08:59:40 and stays there. Where no later recording
    // exists, the seek is refused with a beep.
    const Case cases[] = {
        {"click inside a recording", nullptr, click("2024-01-05 09:10:00"), "2024-01-05 09:10:00",
         false},
        {"click into a gap: the next start", nullptr, click("2024-01-05 08:30:00"),
         "2024-01-05 09:00:00", false},
        {"click on a recording's end", nullptr, click("2024-01-05 08:00:00"), "2024-01-05 09:00:00",
         false},
        {"click after the last recording", nullptr, click("2024-01-05 13:00:00"), nullptr, true},
        {"click at the bar's right end", nullptr, click("2024-01-06 00:00:00"), nullptr, true},
        {"click before the day", nullptr, click("2024-01-04 23:00:00"), "2024-01-05 00:00:00",
         false},
        {"back into a gap is not snapped", "2024-01-05 09:00:10",
         [](PlaybackWindowModel& m) { m.back(); }, "2024-01-05 08:59:40", false},
        {"back past midnight stops at the day's start", "2024-01-05 00:00:10",
         [](PlaybackWindowModel& m) { m.back(); }, "2024-01-05 00:00:00", false},
        {"forward into a gap: the next start", "2024-01-05 07:59:50",
         [](PlaybackWindowModel& m) { m.forward(); }, "2024-01-05 09:00:00", false},
        {"forward within a recording", "2024-01-05 09:10:00",
         [](PlaybackWindowModel& m) { m.forward(); }, "2024-01-05 09:10:30", false},
        {"forward past the last recording", "2024-01-05 12:29:50",
         [](PlaybackWindowModel& m) { m.forward(); }, nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Autoplay leaves a stream running from 12:29:00, so even the cases without a position
        // start while something plays.
        showWith(day());
        if (c.position) model->timelineClicked(local(c.position));
        // Taken after the setup, which itself plays and stops, so that the differences belong to
        // the gesture alone.
        const auto plays = player.plays.size();
        const auto stops = player.stops;
        beeps = 0;
        c.gesture(*model);
        EXPECT_EQ(beeps, c.beeps ? 1 : 0);
        if (c.from) {
            ASSERT_EQ(player.plays.size(), plays + 1);
            EXPECT_EQ(player.playedFrom(), c.from);
            EXPECT_EQ(model->position(), local(c.from));
        } else {
            EXPECT_EQ(player.plays.size(), plays);
            EXPECT_EQ(player.stops, stops) << "a refused seek leaves the stream playing";
            EXPECT_TRUE(model->isPlaying());
        }
    }
}

TEST_F(PlaybackWindowModelTest, ARecordingIntoTheNextDayPlaysOnlyThisDay)
{
    showWith({{local("2024-01-05 23:00:00"), local("2024-01-06 01:00:00")}});
    // Both times lie inside the recording but on the next day. They are pulled back to the last
    // second of this day instead of being refused.
    for (const char* t : {"2024-01-06 00:00:00", "2024-01-06 00:30:00"}) {
        SCOPED_TRACE(t);
        model->timelineClicked(local(t));
        EXPECT_EQ(player.playedFrom(), "2024-01-05 23:59:59");
    }
    model->timelineClicked(local("2024-01-05 23:59:45"));
    // 30 seconds on from 23:59:45 would be 00:00:15 the next day, so the same limit applies, again
    // without a beep.
    model->forward();
    EXPECT_EQ(player.playedFrom(), "2024-01-05 23:59:59");
    EXPECT_EQ(beeps, 0);
}

TEST_F(PlaybackWindowModelTest, ClockRunsFromTheFirstPicture)
{
    showWith(day());
    model->timelineClicked(local("2024-01-05 09:00:00"));
    ASSERT_TRUE(fakeClock.nextDelay());
    // Time spent connecting must not move the position, as no picture is on show yet. Counting
    // begins with firstFrame.
    fakeClock.wall += 3s; // connecting
    fakeClock.fireNext();
    EXPECT_EQ(model->position(), local("2024-01-05 09:00:00"));
    model->firstFrame();
    fakeClock.wall += 2500ms;
    fakeClock.fireNext();
    // The position keeps the half second, whereas the clock text is cut to whole seconds.
    EXPECT_EQ(model->position(), local("2024-01-05 09:00:02") + 500ms);
    EXPECT_EQ(model->clockText(), "Fri 5 Jan  09:00:02");
    EXPECT_EQ(model->timeline().position, model->position());

    // Pause keeps the position, and the clock stands still.
    fakeClock.wall += 1500ms;
    model->playPause();
    EXPECT_FALSE(model->isPlaying());
    EXPECT_FALSE(player.streaming);
    // No update is left scheduled while paused, so nothing can move the position.
    EXPECT_FALSE(fakeClock.nextDelay());
    EXPECT_EQ(model->position(), local("2024-01-05 09:00:04"));
    fakeClock.wall += 10s;
    EXPECT_EQ(model->position(), local("2024-01-05 09:00:04"));

    // Space again resumes there, snapped into a recording when it lies in a gap.
    model->playPause();
    EXPECT_EQ(player.playedFrom(), "2024-01-05 09:00:04");
    // From 09:59:59.9, five seconds of wall time lead to 10:00:04.9, past the recording's end.
    // Pausing keeps that position, and playing again snaps to the next start at 10:45:00.
    model->timelineClicked(local("2024-01-05 10:00:00") - 100ms);
    model->firstFrame();
    fakeClock.wall += 5s;
    model->playPause();
    EXPECT_EQ(model->position(), local("2024-01-05 10:00:05") - 100ms);
    model->playPause();
    EXPECT_EQ(player.playedFrom(), "2024-01-05 10:45:00");
}

TEST_F(PlaybackWindowModelTest, AnEndedStreamMovesToTheNextRecording)
{
    // The first two recordings are a second apart, as when a recorder splits one long recording
    // into files.
    const std::vector<Segment> segments = {span(kDay, "10:00:00", "10:44:59"),
                                           span(kDay, "10:45:00", "10:50:00"),
                                           span(kDay, "11:00:00", "11:10:00")};
    showWith(segments);
    model->timelineClicked(local("2024-01-05 10:44:50"));
    model->firstFrame();
    // 9.5 seconds after 10:44:50 the next file begins just half a second ahead. Choosing it could
    // bring back the same end of stream, so the search for the next start looks further on.
    fakeClock.wall += 9500ms; // the recording ran out at 10:44:59.5
    model->streamEnded(RTSPError("The camera closed the connection", true));
    EXPECT_EQ(player.playedFrom(), "2024-01-05 11:00:00")
        << "10:45:00 starts within a second of the position: it is the one that just ended";
    EXPECT_TRUE(model->isPlaying());

    model->firstFrame();
    // Ten minutes from 11:00:00 reach the end of the last recording. There is nothing to move on
    // to, so the stream's end is shown as a plain message and not as a warning.
    fakeClock.wall += 10min;
    const auto plays = player.plays.size();
    model->streamEnded(RTSPError("The camera closed the connection", true));
    EXPECT_EQ(player.plays.size(), plays);
    EXPECT_FALSE(model->isPlaying());
    EXPECT_FALSE(player.streaming);
    EXPECT_EQ(player.text, "End of recordings for this day.");
    EXPECT_EQ(player.tone, StatusTone::normal);

    // A report after playback was stopped changes nothing.
    player.text.clear();
    model->streamEnded(RTSPError("The camera closed the connection", true));
    EXPECT_EQ(player.text, "");
    EXPECT_EQ(player.plays.size(), plays);
}

TEST_F(PlaybackWindowModelTest, AFailureThatWouldRecurIsShownAndStops)
{
    for (const char* message : {"Wrong username or password",
                                "Stream not found (404) \u2013 check the brand and "
                                "channel number",
                                "Unsupported video format \u201CMJPEG\u201D"}) {
        SCOPED_TRACE(message);
        // Starts again from a playing state, as the message before has stopped playback.
        showWith(day());
        // Several recordings follow 07:30, so an attempt to move on would show up as another play.
        model->timelineClicked(local("2024-01-05 07:30:00"));
        const auto plays = player.plays.size();
        // The error carries false here, where the reports that moved on to the next recording
        // carried true.
        model->streamEnded(RTSPError(message, false));
        EXPECT_EQ(player.plays.size(), plays) << "no walk through the later recordings";
        EXPECT_FALSE(model->isPlaying());
        EXPECT_EQ(player.text, message);
        EXPECT_EQ(player.tone, StatusTone::warning);
    }
}

TEST_F(PlaybackWindowModelTest, ClosingForgetsTheSearchAndStopsPlaying)
{
    model->show(recorder(2), 1);
    model->closed();
    // The fake still holds the callback, so the answer reaches a model that has been closed. It
    // must be dropped, or autoplay would begin.
    search->answer(0, day());
    EXPECT_TRUE(player.plays.empty()) << "a closed window must not start streaming";
    EXPECT_FALSE(model->isSearching());

    showWith(day());
    ASSERT_TRUE(player.streaming);
    model->closed();
    EXPECT_FALSE(player.streaming);
    EXPECT_FALSE(model->isPlaying());
    // Closing also cancels the periodic update.
    EXPECT_FALSE(fakeClock.nextDelay());
}

TEST_F(PlaybackWindowModelTest, DatePickerOffersTodayAfterMidnight)
{
    model->show(recorder(2), 1);
    // The latest choice is the present moment and not the end of the day, so later days can't be
    // picked.
    EXPECT_EQ(clock(model->pickerMaximum()), "2024-01-05 18:00:00");
    model->dayChanged(local("2024-01-03 12:00:00"));
    EXPECT_EQ(clock(model->pickerDay()), "2024-01-03 12:00:00");

    // The day changes while the window stays open. today has to read the clock again, as a date
    // remembered from show would still be the 5th.
    fakeClock.wall = local("2024-01-06 00:20:00");
    model->today();
    EXPECT_EQ(clock(model->pickerMaximum()), "2024-01-06 00:20:00");
    EXPECT_EQ(clock(model->pickerDay()), "2024-01-06 00:20:00");
    EXPECT_EQ(clock(search->requests.back().day), "2024-01-06 00:00:00");

    fakeClock.wall = local("2024-01-07 08:00:00");
    // Showing a camera refreshes the limit as well, not just the today button.
    model->show(recorder(2), 2);
    EXPECT_EQ(clock(model->pickerMaximum()), "2024-01-07 08:00:00");
}

TEST_F(PlaybackWindowModelTest, CameraChoices)
{
    struct Case {
        const char* name;
        model::Device device;
        std::vector<std::string> items;
        bool picker;
    };
    auto camera = recorder(1);
    // Without channel names a single camera goes by the device's name, and without that by its
    // host. Several channels are numbered instead.
    camera.channelNames.clear();
    // Copied after the channel names were cleared, so the host is the one thing left to show.
    auto unnamed = camera;
    unnamed.name.clear();
    auto big = recorder(16);
    big.channelNames.clear();
    std::vector<std::string> sixteen;
    for (int c = 1; c <= 16; ++c)
        sixteen.push_back("Camera " + std::to_string(c));
    const Case cases[] = {
        {"one channel", camera, {"Shop"}, false},
        {"one channel, no name", unnamed, {"10.0.0.5"}, false},
        {"sixteen channels", big, sixteen, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        model->show(c.device, 1);
        EXPECT_EQ(model->cameraItems(), c.items);
        EXPECT_EQ(model->showsCameraPicker(), c.picker);
    }
}

TEST_F(PlaybackWindowModelTest, SnapshotsNameTheRecordingTime)
{
    showWith(day());
    model->timelineClicked(local("2024-01-05 09:15:30"));
    // Built when the picture is asked for, from the position in the recording and not the present
    // time. The title becomes the file name, and its time is written with dots in place of colons.
    const std::string title = model->snapshotTitle();
    EXPECT_EQ(title, "Shop \u2013 Door (recording 2024-01-05 09.15.30)");

    std::string saved;
    // The saver is passed in, so the test decides the path. The status line is then made from the
    // path it returns.
    model->snapshotDelivered(streaming::Image{}, title,
                             [&](const streaming::Image&, const std::string& name) {
                                 saved = name;
                                 return std::filesystem::path("/p/Kestrin/" + name + ".jpg");
                             });
    EXPECT_EQ(saved, title);
    EXPECT_EQ(model->status(),
              "\U0001F4F7 Saved to Pictures \u203A Kestrin \u203A " + title + ".jpg");

    // Without a picture the model beeps and must not call the saver at all.
    model->snapshotDelivered(std::nullopt, title, [](const streaming::Image&, const std::string&) {
        ADD_FAILURE() << "nothing to save";
        return std::filesystem::path();
    });
    EXPECT_EQ(beeps, 1);

    model->snapshotDelivered(
        streaming::Image{}, title,
        [](const streaming::Image&, const std::string&) -> std::filesystem::path {
            // The exception must not leave snapshotDelivered. Its message ends up in the status
            // line.
            throw RTSPError("The disk is full", true);
        });
    EXPECT_EQ(model->status(), "Couldn't save the snapshot: The disk is full");
}

TEST(PlaybackWindowModelSpeedTest, TheDevicesAnswerDecidesTheSpeed)
{
    // The speed that counts is the one the device reports, so "2.0" in answer to 4 plays at 2. No
    // answer, an empty or unreadable one and a negative one all mean 1. Blanks around the number
    // are accepted, and a request for normal speed stays at 1 whatever the device says.
    const struct {
        double requested;
        std::optional<std::string> scale;
        double plays;
    } cases[] = {
        {1, std::nullopt, 1}, {4, std::nullopt, 1}, {4, "4.000", 4}, {4, "2.0", 2}, {8, " 8 ", 8},
        {0.5, "0.5", 0.5},    {2, "-2.0", 1},       {2, "fast", 1},  {2, "", 1},    {1, "4.0", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.requested) + " / " + c.scale.value_or("none"));
        EXPECT_EQ(PlaybackWindowModel::answeredSpeed(c.requested, c.scale), c.plays);
    }
    EXPECT_EQ(PlaybackWindowModel::speedLabel(0.5), "\u00BD\u00D7");
    EXPECT_EQ(PlaybackWindowModel::speedLabel(8), "8\u00D7");
}

TEST_F(PlaybackWindowModelTest, ASpeedIsAskedForWithANewPlayAndShownAsTheDevicePlaysIt)
{
    showWith(day());
    model->timelineClicked(local("2024-01-05 09:00:00"));
    ASSERT_FALSE(player.plays.empty());
    EXPECT_FALSE(player.plays.back().options.scale) << "normal speed asks for none";
    EXPECT_TRUE(player.plays.back().options.paced);
    model->firstFrame();
    // The position is the start of the play plus this time: 09:00:00 and 10 seconds.
    player.playedTime = 10s;

    // From where the picture is, at the new speed.
    model->setSpeed(4);
    EXPECT_EQ(player.playedFrom(), "2024-01-05 09:00:10");
    EXPECT_EQ(player.plays.back().options.scale, 4.0);
    EXPECT_EQ(model->speed(), 4);
    // No speed in the answer means the device plays at 1. The request for 4 is remembered all the
    // same, so faster goes on from 4 to 8 and not from 1.
    model->streamPlaying(std::nullopt);
    EXPECT_EQ(model->speed(), 1);
    EXPECT_EQ(model->requestedSpeed(), 4);
    EXPECT_EQ(model->speedNote(), "This recorder ignores the speed: it plays at 1\u00D7.");
    model->faster();
    model->streamPlaying("2.000");
    EXPECT_EQ(model->requestedSpeed(), 8);
    EXPECT_EQ(model->speedNote(), "This recorder plays at 2\u00D7 instead of 8\u00D7.");
    // At the fastest speed a further step is refused with a beep, and the same goes for slower at
    // 0.5 below.
    model->faster();
    EXPECT_EQ(beeps, 1) << "8\u00D7 is the fastest";

    // The clock follows the recording's time as the player counts it, not the wall clock.
    model->firstFrame();
    // Since the first change of speed no picture had arrived, so the position was still 09:00:10.
    // With the 40 seconds counted by the player it becomes 09:00:50, and the 5 seconds of wall
    // time are ignored.
    player.playedTime = 40s;
    fakeClock.wall += 5s;
    fakeClock.fireNext();
    EXPECT_EQ(model->position(), local("2024-01-05 09:00:50"));

    // A player that counts nothing: the wall clock at the speed the device plays.
    model->setSpeed(0.5);
    model->slower();
    EXPECT_EQ(beeps, 2);
    model->streamPlaying("0.5");
    // The note is empty when the device plays at the speed that was asked for.
    EXPECT_EQ(model->speedNote(), "");
    player.playedTime.reset();
    model->firstFrame();
    // Four seconds of wall time at half speed are two of the recording: 09:00:50 becomes 09:00:52.
    fakeClock.wall += 4s;
    fakeClock.fireNext();
    EXPECT_EQ(model->position(), local("2024-01-05 09:00:52"));
}

TEST_F(PlaybackWindowModelTest, TimelineKeysSeekFromThePositionAndAreAnnounced)
{
    showWith(day());
    model->timelineClicked(local("2024-01-05 09:30:00"));
    EXPECT_EQ(model->announcement(), "09:30:00, recorded");
    model->firstFrame();
    player.playedTime = 20s;
    // The 20 seconds played count first, then the key adds a minute: 09:30:00 becomes 09:31:20.
    model->timelineKey(TimelineKey::forward);
    EXPECT_EQ(player.playedFrom(), "2024-01-05 09:31:20") << "from where the picture is";
    // Ten minutes back from 09:31:20. The player's 20 seconds aren't added again, because no first
    // picture has arrived since the last seek.
    model->timelineKey(TimelineKey::farBack);
    EXPECT_EQ(player.playedFrom(), "2024-01-05 09:21:20");
    // Goes to the start of the last recording and not to its end, so there is something left to
    // play.
    model->timelineKey(TimelineKey::last);
    EXPECT_EQ(player.playedFrom(), "2024-01-05 12:00:00");
    EXPECT_EQ(model->announcement(), "12:00:00, recorded");
    // 12:30 lies past the day's last recording: as a click there, a beep, and no seek.
    model->timelineKey(TimelineKey::farForward);
    model->timelineKey(TimelineKey::farForward);
    EXPECT_EQ(player.playedFrom(), "2024-01-05 12:20:00");
    // Two steps of ten minutes have led from 12:00 to 12:20. The third would land on 12:30, the
    // end of the last recording, and is refused.
    const auto plays = player.plays.size();
    model->timelineKey(TimelineKey::farForward);
    EXPECT_EQ(beeps, 1);
    EXPECT_EQ(player.plays.size(), plays);
    model->timelineKey(TimelineKey::first);
    EXPECT_EQ(player.playedFrom(), "2024-01-05 00:00:00");
}

TEST_F(PlaybackWindowModelTest, AnExportOfTheDayIsQueuedAndClosingAsksWhileItRuns)
{
    test::FakeStreams streams;
    auto fakeSearch = std::make_unique<FakeSearch>();
    // The model built next replaces the fixture's, which takes the old search with it, so the
    // pointer has to follow to the new one.
    search = fakeSearch.get();
    model = std::make_unique<PlaybackWindowModel>(catalog, player, std::move(fakeSearch), fakeClock,
                                                  streams.factory());
    showWith(day());
    model->timelineClicked(local("2024-01-05 09:30:00"));
    // The suggestion is the whole recording under the marker, 09:00 to 10:00, and not just the
    // part from the marker on.
    const auto suggested = model->suggestedExport();
    ASSERT_TRUE(suggested);
    EXPECT_EQ(clock(suggested->from), "2024-01-05 09:00:00");
    EXPECT_EQ(clock(suggested->to), "2024-01-05 10:00:00");
    EXPECT_EQ(model->exportFileName(*suggested), "Shop \u2013 Door 2024-01-05 09.00.00.mp4");

    // The range is checked before anything starts. The message comes back to the caller, no stream
    // is opened and closing needs no question.
    EXPECT_EQ(model->exportRange({local("2024-01-05 13:00:00"), local("2024-01-05 14:00:00")},
                                 "/nowhere/x.mp4"),
              "Nothing was recorded between 13:00:00 and 14:00:00.");
    EXPECT_TRUE(streams.sources.empty());
    EXPECT_FALSE(model->closeQuestion());

    test::TemporaryFolder folder;
    // An empty result means that the export was accepted and queued.
    EXPECT_FALSE(model->exportRange(*suggested, folder.path() / "door.mp4"));
    ASSERT_EQ(streams.sources.size(), 1u);
    // The address runs to the end of the day, just as for playback. The range's own end lives in
    // the job as its length of one hour.
    EXPECT_EQ(streams.latest().url, "rtsp://10.0.0.5:554/cam/playback?channel=1&starttime="
                                    "2024_01_05_09_00_00&endtime=2024_01_05_23_59_59");
    EXPECT_EQ(streams.latest().password, "secret");
    EXPECT_EQ(model->exports().jobs()[0].length, 1h);
    EXPECT_TRUE(model->closeQuestion());
    // Closing cancels the running export and stops its stream, which is why closeQuestion has an
    // answer just before.
    model->closed();
    EXPECT_TRUE(streams.latest().stopped);
    EXPECT_FALSE(model->exports().isBusy());
}

} // namespace
} // namespace kestrin::window
