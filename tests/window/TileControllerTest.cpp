/*
 * Drives a TileController on a fake clock, executor and stream source and checks what comes out:
 * the look it keeps, the calls to its owner, its callbacks and the clips it writes. A test usually
 * applies a plan or plays an address, emits events on the latest fake source and then reads the
 * look. Status changes, failures and answers reach the tile through the main run loop, so runHops
 * has to follow an emit before they can be checked, while samples for snapshots and clips are
 * taken during the emit itself. Retries and the recording time move with the fake clock, and
 * snapshot decoding waits for the fake executor.
 */
#include "window/TileController.h"

#include "support/ClipFile.h"
#include "support/EncodedStream.h"
#include "support/FakeClock.h"
#include "support/FakeExecutor.h"
#include "support/FakeStreamSource.h"
#include "support/Fixtures.h"

extern "C" {
#include <libavutil/log.h>
}

#include <gtest/gtest.h>

#include <fstream>

namespace kestrin::window {
namespace {

using Event = streaming::RTSPClient::Event;
using Mode = TileController::Mode;

// Runs what is already queued on the main loop and returns. A check of status, notes or owner
// reports placed between an emit and this call would still see the old state.
void runHops()
{
    RunLoop::main().runUntil(std::chrono::steady_clock::now());
}

// A plan for a tile with a camera. Two calls with the same url give the same address and login, so
// applying both keeps one stream; another url forces a new one. The title is also what the clip's
// file name begins with.
TilePlan playing(const std::string& url = "rtsp://cam/1")
{
    TilePlan plan;
    plan.plays = true;
    plan.url = url;
    plan.username = "admin";
    plan.password = "pw";
    plan.title = "Door";
    plan.talkTitle = "Talk";
    plan.talkIcon = "mic.fill";
    plan.showsPlaybackButton = true;
    return plan;
}

// A plan that plays nothing. With the default empty hint the status line is expected to be
// invisible, with a text it is shown in the normal tone.
TilePlan empty(const std::string& hint = {})
{
    TilePlan plan;
    plan.hint = hint;
    return plan;
}

// An owner that records each call in order, so that a test can compare both the content and the
// number of reports.
struct Reports final : TileOwner {
    std::vector<std::pair<int, TileGesture>> gestures;
    std::vector<std::pair<ptz::PTZDirection, bool>> ptz;
    std::vector<DropPayload> drops;
    // The answer tileDropped gives. The payload is recorded before answering, so a refused drop
    // still counts as one the owner was asked about.
    bool takesDrops = true;
    int firstFrames = 0;
    std::vector<RTSPError> ended;

    void tileGesture(int tile, TileGesture gesture) override
    {
        gestures.push_back({tile, gesture});
    }
    // The tile number is dropped here; the gesture list is where the tests check that the right
    // tile reports.
    void tilePTZ(int, ptz::PTZDirection direction, bool pressed) override
    {
        ptz.push_back({direction, pressed});
    }
    bool tileDropped(int, const DropPayload& payload) override
    {
        drops.push_back(payload);
        return takesDrops;
    }
    void tileFirstFrame(int) override { ++firstFrames; }
    void tileEnded(int, const RTSPError& error) override { ended.push_back(error); }
    // The scale stays an optional text, which keeps "the device named no speed" apart from any
    // speed it did name.
    void tilePlaying(int, const std::optional<std::string>& scale) override
    {
        scales.push_back(scale);
    }
    std::vector<std::optional<std::string>> scales;
};

class TileControllerTest : public ::testing::Test
{
protected:
    // Sets a process-wide level once for the suite, so that libav's messages stay out of the test
    // output.
    static void SetUpTestSuite() { av_log_set_level(AV_LOG_QUIET); }

    // Builds a tile wired to the fixture: number 7, which the gesture test expects back, with the
    // owner and callbacks set before any plan is applied. The callbacks capture the fixture and
    // the tile is given its clock and executor, so a tile must not outlive the test; the tests
    // hold it in a local variable.
    std::unique_ptr<TileController> make(Mode mode = Mode::wall)
    {
        auto tile =
            std::make_unique<TileController>(7, mode, m_streams.factory(), m_clock, m_executor);
        tile->setOwner(&m_reports);
        tile->onLookChanged = [this] { ++m_lookChanges; };
        tile->onFlash = [this] { ++m_flashes; };
        return tile;
    }

    test::FakeClock m_clock;
    test::FakeExecutor m_executor;
    test::FakeStreams m_streams;
    Reports m_reports;
    int m_lookChanges = 0;
    int m_flashes = 0;
};

// Each case sets the flags on a new tile, checks the look, then ends the drag and the hover and
// checks that just those two effects disappear.
TEST_F(TileControllerTest, OverlaysBorderAndDropsFollowTheFlags)
{
    struct Case {
        const char* name;
        Mode mode;
        bool content, hovering, ptz, intercom, selected, dragOver;
        // What the tile shows.
        bool hoverBar, ptzPad, intercomBar;
        // Expected width: 0 for a plain tile, 2 for a selected one, 3 while a drag is over it. The
        // drag wins over the selection, as in the case that has both.
        int border;
        bool acceptsDrops;
    };
    const Case cases[] = {
        {"empty, at rest", Mode::wall, false, false, false, false, false, false, false, false,
         false, 0, true},
        {"empty, hovered: no bar", Mode::wall, false, true, false, false, false, false, false,
         false, false, 0, true},
        {"camera, hovered", Mode::wall, true, true, false, false, false, false, true, false, false,
         0, true},
        {"camera with its pad open", Mode::wall, true, false, true, false, false, false, false,
         true, false, 0, true},
        {"empty with the pad asked for: no pad", Mode::wall, false, false, true, false, false,
         false, false, false, false, 0, true},
        {"door station", Mode::wall, true, false, false, true, false, false, false, false, true, 0,
         true},
        {"selected", Mode::wall, true, false, false, false, true, false, false, false, false, 2,
         true},
        {"a drag over a selected tile", Mode::wall, true, false, false, false, true, true, false,
         false, false, 3, true},
        {"recordings tile, hovered and dragged over", Mode::playback, false, true, false, false,
         false, true, false, false, false, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto tile = make(c.mode);
        TilePlan plan = c.content ? playing() : empty();
        plan.isIntercom = c.intercom;
        plan.isSelected = c.selected;
        // A playback tile gets no plan in this table, so its case checks the look it was
        // constructed with plus the hover and the drag.
        if (c.mode == Mode::wall) tile->apply(plan);
        // Comes after the plan, since the pad needs content to show. On an empty tile the request
        // is still remembered: ptzButtonChecked is expected to be true while ptzPad stays false.
        if (c.ptz) tile->togglePTZ();
        if (c.hovering) tile->hoverEntered();
        if (c.dragOver) {
            // The return value tells the caller whether a drop would be taken, so it has to agree
            // with acceptsDrops in the look.
            EXPECT_EQ(tile->dragEntered(), c.acceptsDrops);
        }
        const TileLook& look = tile->look();
        EXPECT_EQ(look.hoverBar, c.hoverBar);
        EXPECT_EQ(look.ptzPad, c.ptzPad);
        EXPECT_EQ(look.ptzButtonChecked, c.ptz);
        EXPECT_EQ(look.intercomBar, c.intercomBar);
        EXPECT_EQ(look.borderWidth, c.border);
        EXPECT_EQ(look.acceptsDrops, c.acceptsDrops);

        // The highlight and the hover bar end with the drag and the pointer.
        tile->dragLeft();
        tile->hoverLeft();
        // Leaving goes back to the selection's border and not simply to none: the selected tile
        // under a drag falls from 3 to 2, the others end at 0.
        EXPECT_EQ(tile->look().borderWidth, c.selected ? 2 : 0);
        EXPECT_FALSE(tile->look().hoverBar);
    }
}

// An empty tile is emptied again only when it shows something: a camera, a running stream or
// another text than its hint. Emptying stops the stream and clears the picture.
TEST_F(TileControllerTest, AnEmptyTileIsRedrawnOnlyWhenItShowsSomethingElse)
{
    struct Case {
        const char* name;
        // Brings the tile into its starting state. Just the first two of these open a stream; the
        // others leave the source list empty.
        std::function<void(TileController&)> before;
        std::string hint;
        bool redrawn;
    };
    const Case cases[] = {
        {"a camera goes", [](TileController& t) { t.apply(playing()); }, "", true},
        {"a stream without a camera", [](TileController& t) { t.play("rtsp://x/1", "", "", ""); },
         "", true},
        {"another hint", [](TileController& t) { t.apply(empty()); }, kEmptyTileHint, true},
        {"a failure's text", [](TileController& t) { t.showEmpty("Off", StatusTone::warning); }, "",
         true},
        {"the same hint", [](TileController& t) { t.apply(empty(kEmptyTileHint)); }, kEmptyTileHint,
         false},
        {"nothing, no hint", [](TileController& t) { t.apply(empty()); }, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto tile = make();
        c.before(*tile);
        // Taken as a copy before the second plan. What counts is whether the counter moved, not
        // its value, because the setup may already have changed the picture.
        const auto picture = tile->look().pictureChanges;
        // Counted before emptying, so that the check for a stopped source is skipped in cases that
        // never opened one, where latest() would have nothing to return.
        const auto sources = m_streams.sources.size();
        tile->apply(empty(c.hint));
        EXPECT_EQ(tile->look().pictureChanges != picture, c.redrawn);
        EXPECT_FALSE(tile->stream().isPlaying());
        if (sources > 0) {
            EXPECT_TRUE(m_streams.latest().stopped);
        }
        // The status must match even when nothing was redrawn. An empty hint gives an invisible
        // line, and the warning tone of "Off" has to fall back to normal.
        EXPECT_EQ(tile->look().status, (TileStatus{c.hint, StatusTone::normal, !c.hint.empty()}));
        EXPECT_EQ(tile->look().title, "");
        EXPECT_FALSE(tile->look().hasContent);
        // The fixture's list is shared by the cases; left filled, it would make the next case look
        // as if it had opened a stream.
        m_streams.sources.clear();
    }
}

TEST_F(TileControllerTest, TheTalkButtonIsThePlansAndTheSameStreamGoesOn)
{
    auto tile = make();
    TilePlan plan = playing();
    plan.isIntercom = true;
    tile->apply(plan);
    // Changes the talk fields alone. Address, user and password stay as they were, so the second
    // apply must update the button without opening a second source.
    plan.isTalking = true;
    plan.talkTitle = "Hang Up";
    plan.talkIcon = "phone.down.fill";
    plan.talkTintedRed = true;
    tile->apply(plan);
    EXPECT_EQ(m_streams.sources.size(), 1u);
    const TileLook& look = tile->look();
    EXPECT_EQ(look.talkTitle, "Hang Up");
    EXPECT_EQ(look.talkIcon, "phone.down.fill");
    EXPECT_TRUE(look.talkTintedRed);
    EXPECT_TRUE(look.intercomBar);
    EXPECT_EQ(look.title, "Door");
    // No event was emitted, so the status is still the one set when the stream started; a restart
    // or a cleared line would show here or in the source count.
    EXPECT_EQ(look.status, (TileStatus{TileStream::kConnecting, StatusTone::normal, true}));

    // The plan of a tile that no longer plays hides the bar whatever it says of talking.
    tile->apply(empty());
    EXPECT_FALSE(tile->look().intercomBar);
}

TEST_F(TileControllerTest, TheStatusLineFollowsTheStreamWhileItPlays)
{
    auto tile = make();
    tile->apply(playing());
    // The camera has answered but no frame has come, hence "waiting for video" rather than a
    // hidden status line.
    m_streams.latest().emit(Event::playing(model::VideoCodec::h264));
    runHops();
    EXPECT_EQ(tile->look().status.text, TileStream::kWaitingForVideo);
    // The true marks the error as retryable. That is what adds the "Retrying…" line below the
    // message and schedules another attempt on the clock.
    m_streams.latest().emit(Event::failed(RTSPError("Connection reset", true)));
    runHops();
    EXPECT_EQ(tile->look().status,
              (TileStatus{"Connection reset\nRetrying…", StatusTone::warning, true}));
    // Stopped, the tile keeps what it showed until it is told what to show.
    tile->stopStream();
    // The failure had scheduled a retry. Firing the clock after the stop shows that it was
    // cancelled: with the timer still alive, a second source would appear.
    m_clock.fireNext();
    EXPECT_EQ(tile->look().status.text, "Connection reset\nRetrying…");
    EXPECT_EQ(m_streams.sources.size(), 1u);
}

// Checks that input on a wall tile is passed on with the tile's number and in the order it
// happened, and that a drop returns the owner's own answer.
TEST_F(TileControllerTest, GesturesOfTheWallGoToTheOwner)
{
    auto tile = make();
    tile->apply(playing());
    tile->clicked();
    tile->doubleClicked();
    tile->talkPressed();
    tile->openDoorPressed();
    tile->snapshotPressed();
    tile->playbackPressed();
    const std::vector<std::pair<int, TileGesture>> expected{
        {7, TileGesture::click},    {7, TileGesture::doubleClick}, {7, TileGesture::talk},
        {7, TileGesture::openDoor}, {7, TileGesture::snapshot},    {7, TileGesture::playback}};
    EXPECT_EQ(m_reports.gestures, expected);

    // Press and release are two reports. The release matters as much as the press, because it
    // carries the false that tells the owner the button was let go.
    tile->ptzPressed(ptz::PTZDirection::left, true);
    tile->ptzPressed(ptz::PTZDirection::left, false);
    ASSERT_EQ(m_reports.ptz.size(), 2u);
    EXPECT_FALSE(m_reports.ptz[1].second);

    // Raises the drag border first, so that the border of 0 checked after the drops shows that
    // dropping ends the highlight without a dragLeft.
    tile->dragEntered();
    EXPECT_TRUE(tile->dropped(DropPayload{"3", {}}));
    m_reports.takesDrops = false;
    EXPECT_FALSE(tile->dropped(DropPayload{{}, "NVR|2"}));
    ASSERT_EQ(m_reports.drops.size(), 2u);
    EXPECT_EQ(m_reports.drops[1].channel, "NVR|2");
    EXPECT_EQ(tile->look().borderWidth, 0);

    // The recordings tile takes no drop and asks no one.
    auto recordings = make(Mode::playback);
    // takesDrops is still false at this point, so the result alone would not show who refused. The
    // count staying at two does: the owner was not called.
    EXPECT_FALSE(recordings->dropped(DropPayload{"3", {}}));
    EXPECT_EQ(m_reports.drops.size(), 2u);
}

// A playback tile hands the end of its stream to the owner and leaves the clock without a timer,
// since starting again is the owner's decision.
TEST_F(TileControllerTest, TheRecordingsTileReportsItsStreamInsteadOfRetrying)
{
    auto tile = make(Mode::playback);
    EXPECT_FALSE(tile->look().playbackButton);
    tile->play("rtsp://nvr/playback", "admin", "pw", "Door");
    test::TemporaryFolder folder;
    test::StreamRecipe recipe;
    recipe.frames = 2;
    // Encoded samples from the recipe stand in for the camera. There are two of them, so the
    // single first-frame report checked below proves that the second one is not reported.
    for (const auto& sample : test::assembledSamples(recipe, folder.path()))
        m_streams.latest().emit(Event::frame(sample));
    m_streams.latest().emit(Event::failed(RTSPError("End of the recording", false)));
    runHops();
    EXPECT_EQ(m_reports.firstFrames, 1);
    ASSERT_EQ(m_reports.ended.size(), 1u);
    EXPECT_EQ(m_reports.ended[0].message, "End of the recording");
    // An empty delay means that nothing at all is waiting on the clock, so no later tick can
    // reopen the recording.
    EXPECT_FALSE(m_clock.nextDelay());
}

TEST_F(TileControllerTest, APlaybackSpeedGoesToTheDeviceAndItsAnswerToTheOwner)
{
    auto tile = make(Mode::playback);
    streaming::StreamOptions fast;
    // Asks for four times the speed while the answer below says "2.000", so the test can tell the
    // device's reply from the speed that was requested.
    fast.scale = 4;
    fast.paced = true;
    tile->play("rtsp://nvr/playback", "admin", "pw", "Door", fast);
    ASSERT_EQ(m_streams.sources.size(), 1u);
    EXPECT_EQ(m_streams.latest().options, fast);
    Event playing = Event::playing(model::VideoCodec::h264);
    // The scale travels as the device's text and must arrive unchanged, trailing zeros included.
    playing.scale = "2.000";
    m_streams.latest().emit(playing);
    runHops();
    ASSERT_EQ(m_reports.scales.size(), 1u);
    EXPECT_EQ(m_reports.scales[0], "2.000");
    // No frame has been shown, so the count is zero. That is different from an empty optional,
    // which is the answer for a stream that does not count at all.
    EXPECT_EQ(tile->played(), std::chrono::milliseconds(0));

    // The same address at another speed is another stream; at the same speed it plays on.
    tile->play("rtsp://nvr/playback", "admin", "pw", "Door", fast);
    EXPECT_EQ(m_streams.sources.size(), 1u);
    // Default options differ from the fast ones, and options belong to what identifies a stream,
    // so the same address and login connect again.
    tile->play("rtsp://nvr/playback", "admin", "pw", "Door", {});
    EXPECT_EQ(m_streams.sources.size(), 2u);
    // An optional holding 0 ms would be true here, so this checks for no value and not for a zero.
    EXPECT_FALSE(tile->played()) << "live video counts no recording time";
}

// Follows a snapshot through its stages: the flash at the press, one task on the executor, then
// the answer once that task has run, unless the tile is gone by then.
TEST_F(TileControllerTest, SnapshotsDecodeOnTheExecutorAndAnswerWhileTheTileLives)
{
    test::TemporaryFolder folder;
    test::StreamRecipe recipe;
    recipe.frames = 4;
    recipe.width = 160;
    recipe.height = 120;
    const auto samples = test::assembledSamples(recipe, folder.path());
    // Without samples the first case would quietly turn into the "nothing kept yet" one, so the
    // test stops here instead.
    ASSERT_FALSE(samples.empty());

    struct Case {
        const char* name;
        bool frames;
        bool destroyed;
        int answers;
        bool image;
    };
    const Case cases[] = {
        {"a picture", true, false, 1, true},
        {"nothing kept yet", false, false, 1, false},
        {"the tile went meanwhile", true, true, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture outlives the cases, so the count starts again for each one.
        m_flashes = 0;
        auto tile = make();
        tile->apply(playing());
        if (c.frames) {
            for (const auto& sample : samples)
                m_streams.latest().emit(Event::frame(sample));
        }
        int answers = 0;
        std::optional<streaming::Image> image;
        // The callback writes to locals of this round. That works because runAll is called before
        // they go out of scope.
        tile->snapshot([&](std::optional<streaming::Image> picture) {
            ++answers;
            image = std::move(picture);
        });
        // The flash comes at once, while the answer must not: an answer before runAll would mean
        // decoding on the calling thread. A task is queued even when no frame has been kept.
        EXPECT_EQ(m_flashes, 1);
        EXPECT_EQ(answers, 0);
        ASSERT_EQ(m_executor.pending(), 1u);
        // The samples were taken at the press: a new camera meanwhile changes nothing.
        tile->apply(playing("rtsp://other/1"));
        // Destroyed with the task still queued. The task must then run without calling back, which
        // is why this case expects zero answers.
        if (c.destroyed) tile.reset();
        m_executor.runAll();
        EXPECT_EQ(answers, c.answers);
        EXPECT_EQ(image.has_value(), c.image);
        if (image) {
            // The recipe's size shows that the picture was decoded from the first camera's
            // samples, although the tile has moved on to another address.
            EXPECT_EQ(image->width, 160);
            EXPECT_EQ(image->height, 120);
        }
    }
}

TEST_F(TileControllerTest, RecordingShowsItsTimeAndEndsWithTheTilesStream)
{
    test::TemporaryFolder encoded;
    test::StreamRecipe recipe;
    recipe.frames = 20;
    // Twenty frames with a key frame every ten give two groups, indexes 0 to 9 and 10 to 19. The
    // expected clip length rests on this.
    recipe.keyInterval = 10;
    const auto samples = test::assembledSamples(recipe, encoded.path());
    ASSERT_EQ(samples.size(), 20u);

    const struct {
        const char* name;
        // The way the recording ends. Each of them must leave the same finished file behind.
        std::function<void(TileController&, test::FakeStreams&)> end;
    } cases[] = {
        {"Stop", [](TileController& tile, test::FakeStreams&) { tile.stopRecording(); }},
        {"the tile cleared",
         [](TileController& tile, test::FakeStreams&) { tile.apply(empty(kEmptyTileHint)); }},
        {"another camera",
         [](TileController& tile, test::FakeStreams&) { tile.apply(playing("rtsp://cam/2")); }},
        {"the stream failed",
         [](TileController&, test::FakeStreams& streams) {
             // A failure reaches the tile through the main loop, so this case needs the hop before
             // the recording can have ended; the other cases act on the tile directly.
             streams.latest().emit(Event::failed(RTSPError("Connection reset", true)));
             runHops();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so that finding exactly one file below means one recording
        // made one file.
        test::TemporaryFolder clips;
        auto tile = make();
        EXPECT_FALSE(tile->startRecording(clips.path())) << "nothing plays yet";
        tile->apply(playing());
        // Recording starts at the group of pictures on screen.
        for (std::size_t i = 0; i < 12; ++i)
            m_streams.latest().emit(Event::frame(samples[i]));
        ASSERT_TRUE(tile->startRecording(clips.path()));
        EXPECT_TRUE(tile->look().recording);
        EXPECT_EQ(tile->look().recordingTime, "0:00");
        for (std::size_t i = 12; i < 20; ++i)
            m_streams.latest().emit(Event::frame(samples[i]));
        // The time is cut and not rounded: 3.5 seconds show as 0:03.
        m_clock.advance(std::chrono::milliseconds(3500));
        EXPECT_EQ(tile->look().recordingTime, "0:03");

        c.end(*tile, m_streams);
        EXPECT_FALSE(tile->isRecording());
        EXPECT_FALSE(tile->look().recording);
        // Runs queued work before the folder is listed, so that the file is read in its final
        // state.
        m_executor.runAll();
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(clips.path())) {
            files.push_back(entry.path());
        }
        ASSERT_EQ(files.size(), 1u);
        EXPECT_TRUE(files[0].filename().string().starts_with("Door "));
        const auto clip = test::readClip(files[0]);
        // Frames 10 and 11 from the buffer plus 12 to 19 received while recording make 10. A clip
        // begun at the first kept frame of the stream would have 20, one begun at the press 8.
        EXPECT_EQ(clip.packets.size(), 10u);
        // Nothing of a later stream goes into the file that ended.
        if (m_streams.sources.size() > 1 || std::string(c.name) == "the stream failed") {
            // Lets a retry that is waiting come due, so that after the failure latest() is the
            // reconnected stream. Sources add up over the cases, so this block runs from the
            // second case on.
            m_clock.advance(TileStream::kRetryDelay);
            for (const auto& sample : samples)
                m_streams.latest().emit(Event::frame(sample));
            EXPECT_EQ(test::readClip(files[0]).packets.size(), 10u);
        }
        tile.reset();
    }
}

TEST_F(TileControllerTest, ARecordingThatCannotWriteEndsWithTheSentenceInTheTile)
{
    test::TemporaryFolder encoded;
    test::StreamRecipe recipe;
    recipe.frames = 2;
    const auto samples = test::assembledSamples(recipe, encoded.path());
    test::TemporaryFolder clips;
    // A regular file where a folder is needed: no directory can be created beneath it, which makes
    // the recording fail on any platform without touching permissions. The temporary stream closes
    // at the end of the statement.
    std::ofstream(clips.path() / "plain") << "x";

    auto tile = make();
    tile->apply(playing());
    // Starting succeeds even though the path is unusable. The error comes up later and is reported
    // back, so a true result does not promise a file.
    ASSERT_TRUE(tile->startRecording(clips.path() / "plain" / "Kestrin"));
    for (const auto& sample : samples)
        m_streams.latest().emit(Event::frame(sample));
    EXPECT_TRUE(tile->look().recording) << "the stream's thread reports through the main thread";
    runHops();
    EXPECT_FALSE(tile->isRecording());
    EXPECT_FALSE(tile->look().recording);
    // Compares just the beginning, since the rest of the sentence contains the temporary folder's
    // path.
    EXPECT_TRUE(tile->look().recordingNote.starts_with("Couldn't create the folder \u201C"))
        << tile->look().recordingNote;
    // The sentence stays until the next recording or camera.
    tile->apply(playing("rtsp://cam/2"));
    EXPECT_EQ(tile->look().recordingNote, "");
}

// Minutes lose their leading zero below an hour and gain it once hours are shown: 750 s is 12:30,
// 3723 s is 1 h, 2 min and 3 s, so 1:02:03. A negative time, such as -4 s, shows as 0:00.
TEST(TileControllerRecordingTimeTest, MinutesAndSecondsThenHours)
{
    const struct {
        long long seconds;
        const char* shown;
    } cases[] = {{0, "0:00"},    {7, "0:07"},     {59, "0:59"},      {60, "1:00"},
                 {750, "12:30"}, {3599, "59:59"}, {3723, "1:02:03"}, {-4, "0:00"}};
    for (const auto& c : cases) {
        EXPECT_EQ(TileController::recordingTime(std::chrono::seconds(c.seconds)), c.shown)
            << c.seconds;
    }
}

TEST_F(TileControllerTest, TheSpeakerFollowsWhatTheStreamOffersAndSaysWhyItCannotPlay)
{
    auto tile = make();
    tile->apply(playing());
    EXPECT_FALSE(tile->look().speakerButton); // until the camera has answered
    Event answer = Event::playing(model::VideoCodec::h264);
    // The offer arrives with the playing event, so the button can appear no earlier than that
    // answer.
    answer.listenOffer = streaming::ListenOffer::supported;
    m_streams.latest().emit(answer);
    runHops();
    EXPECT_TRUE(tile->look().speakerButton);
    EXPECT_EQ(tile->look().speakerTitle, "Listen");

    tile->setListening(true);
    // No hop is needed in this direction: setListening passes the wish to the source during the
    // call. Failures come back through the main loop.
    EXPECT_TRUE(m_streams.latest().listening);
    EXPECT_EQ(tile->look().speakerTitle, "Mute");
    m_streams.latest().emit(Event::listenFailed(RTSPError("The camera refused to send its audio "
                                                          "(RTSP status 461).",
                                                          false)));
    runHops();
    // A refusal of sound has its own line. Putting it in the status would hide that the video
    // stream is still running.
    EXPECT_EQ(tile->look().audioNote, "The camera refused to send its audio (RTSP status 461).");
    EXPECT_EQ(tile->look().status.text, TileStream::kWaitingForVideo); // the video goes on

    // Emptied, the tile is silent and forgets the note; the next camera's answer decides anew.
    tile->apply(empty());
    EXPECT_FALSE(tile->isListening());
    EXPECT_FALSE(tile->look().speakerButton);
    EXPECT_TRUE(tile->look().audioNote.empty());
    tile->apply(playing("rtsp://cam/2"));
    // The event is reused with another offer. Now there is no button to press, and a note gives
    // the reason instead.
    answer.listenOffer = streaming::ListenOffer::unsupported;
    m_streams.latest().emit(answer);
    runHops();
    // Emptying the tile switched listening off, so the choice made for the first camera is not
    // carried over to this one.
    EXPECT_FALSE(m_streams.latest().listening);
    EXPECT_FALSE(tile->look().speakerButton);
    EXPECT_EQ(tile->look().audioNote, streaming::ListenAudio::kUnsupported);

    // The recordings window's tile has no speaker.
    auto playback = make(Mode::playback);
    playback->play("rtsp://cam/3", "admin", "pw", "Cam");
    // The offer is a supported one, so the missing button can come from the tile's mode alone.
    answer.listenOffer = streaming::ListenOffer::supported;
    m_streams.latest().emit(answer);
    runHops();
    EXPECT_FALSE(playback->look().speakerButton);
}

} // namespace
} // namespace kestrin::window
