/*
 * Drives DoorCalls through rings, talks, door openings and short messages, with fakes in place of
 * the network, the sound and the window. The fixture is itself the CallServices that DoorCalls
 * calls, so each request ends up in a field the tests read, such as banner, alerts or doors. Tests
 * answer through the callbacks kept there: onRing, a button's action, doorDone or the channel's
 * handler. Timers move with clock.advance(), and talk events take effect once runMainTasks() has
 * run. updateListeners() has to come before a test can use rings.
 */
#include "window/DoorCalls.h"

#include "base/Dispatch.h"
#include "support/FakeClock.h"
#include "support/QuietTalk.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace kestrin::window {
namespace {

using namespace std::chrono_literals;
using intercom::TalkSession;
using streaming::RTSPClient;

// Uses the current time as the deadline, so it handles what is already due and does not wait for
// later work.
void runMainTasks()
{
    RunLoop::main().runUntil(std::chrono::steady_clock::now());
}

using test::FakeClock;

// Stands in for a listener on a door station: a test calls onRing to ring, and stop() just leaves
// a mark to check. Here deviceID holds the id and the password together, as in "A:pa2".
struct FakeRing final : RingSource {
    std::string deviceID;
    bool stopped = false;
    std::function<void()> onRing;
    void stop() override { stopped = true; }
};

using test::QuietAudio;
using test::QuietChannel;

// Builds a device that gets a listener. Both the brand and isDoorStation count for that: the
// listener test changes one of them on each station and both listeners end.
model::Device station(std::string id, std::string name, std::string host)
{
    model::Device device;
    device.id = std::move(id);
    device.name = std::move(name);
    device.host = std::move(host);
    device.brand = model::Brand::dahua;
    device.isDoorStation = true;
    device.username = "admin";
    return device;
}

// The fixture is the rest of the program as the calls see it.
class DoorCallsTest : public ::testing::Test, public CallServices
{
protected:
    void SetUp() override
    {
        // Clears tasks an earlier test may have left on the shared main loop, so they can't run in
        // the middle of this one.
        runMainTasks();
        catalog.list = {station("A", "Front gate", "10.0.0.5"), station("B", "", "10.0.0.6")};
        catalog.passwords = {{"A", "pa"}, {"B", "pb"}};
        calls = std::make_unique<DoorCalls>(catalog, clock, *this);
    }

    void playRingSound() override { ++sounds; }
    void bringToFront() override { log.push_back("front"); }
    void presentRing(const std::string& id) override { log.push_back("present " + id); }
    void showBanner(const Banner& shown) override
    {
        banner = shown;
        bannerVisible = true;
    }
    // Replaces the text alone, so the buttons of the banner on show stay as they are. A banner
    // must have been shown before, since the optional is dereferenced unchecked.
    void setBannerText(const std::string& text) override { banner->text = text; }
    // Leaves the last banner's value in place, so tests look at bannerVisible to learn whether it
    // is still on show.
    void hideBanner() override { bannerVisible = false; }
    void refresh() override { ++refreshes; }
    void alert(const Alert& shown) override { alerts.push_back(shown); }
    // Holds the action back instead of running it. A test says yes by calling pendingProceed, and
    // says no by leaving it alone.
    void confirm(const Confirmation& question, std::function<void()> proceed) override
    {
        confirmations.push_back(question);
        pendingProceed = std::move(proceed);
    }
    // Leaves the request open until the test calls doorDone: nullopt means the door opened, a text
    // is the reason it did not.
    void openDoor(const model::Device& device, const std::string& password,
                  std::function<void(std::optional<std::string>)> done) override
    {
        doors.push_back(device.id + ":" + password);
        doorDone = std::move(done);
    }
    // Sessions share the fixture's one channel and one audio, so tests can send events and read
    // the open and muted states without picking a session.
    std::shared_ptr<TalkSession> makeTalk(const model::Device& device, const std::string&) override
    {
        auto session = std::make_shared<TalkSession>(device.id, channel, audio, nullptr);
        sessions.push_back(session);
        return session;
    }
    // A restarted listener is appended and the old one keeps its index. rings[0] therefore stays
    // A's first listener, and rings.back() is the latest one started.
    std::shared_ptr<RingSource> listen(const model::Device& device, const std::string& password,
                                       std::function<void()> onRing) override
    {
        auto ring = std::make_shared<FakeRing>();
        ring->deviceID = device.id + ":" + password;
        ring->onRing = std::move(onRing);
        rings.push_back(ring);
        return ring;
    }
    void notify(const std::string& title, const std::string&) override
    {
        notifications.push_back(title);
    }

    // Presses the banner button with this title, `after` the buttons appeared (a person's
    // click comes a moment after what it aims at).
    void press(const std::string& title, std::chrono::milliseconds after = DoorCalls::kBannerArming)
    {
        ASSERT_TRUE(banner);
        const auto button = std::find_if(banner->buttons.begin(), banner->buttons.end(),
                                         [&](const BannerButton& b) { return b.title == title; });
        ASSERT_NE(button, banner->buttons.end()) << title;
        // Copied before the clock moves, because a timer that fires during the wait may assign a
        // new banner and leave the iterator dangling.
        const auto action = button->action;
        clock.advance(after);
        action();
    }
    std::vector<std::string> titles() const
    {
        std::vector<std::string> list;
        for (const auto& button : banner->buttons)
            list.push_back(button.title);
        return list;
    }
    // Needs a talk already started, as the channel has no handler before that. The event reaches
    // the banner through the main loop, hence the run afterwards.
    void connectTalk()
    {
        ASSERT_TRUE(channel->handler);
        channel->handler(RTSPClient::Event::talkReady());
        runMainTasks();
    }

    MemoryCatalog catalog;
    FakeClock clock;
    int sounds = 0;
    int refreshes = 0;
    std::vector<std::string> log;
    std::vector<std::string> notifications;
    std::optional<Banner> banner;
    bool bannerVisible = false;
    std::vector<Alert> alerts;
    std::vector<Confirmation> confirmations;
    std::function<void()> pendingProceed;
    std::vector<std::string> doors;
    std::function<void(std::optional<std::string>)> doorDone;
    std::shared_ptr<QuietChannel> channel = std::make_shared<QuietChannel>();
    std::shared_ptr<QuietAudio> audio = std::make_shared<QuietAudio>();
    std::vector<std::shared_ptr<TalkSession>> sessions;
    std::vector<std::shared_ptr<FakeRing>> rings;
    // Declared last so that it is destroyed first, while the fields that the fixture's overrides
    // write to still exist.
    std::unique_ptr<DoorCalls> calls;
};

TEST_F(DoorCallsTest, ListenersFollowTheDoorStationsAndTheirConnectionSettings)
{
    catalog.list.push_back(station("C", "Not a station", "10.0.0.7"));
    catalog.list.back().isDoorStation = false;
    calls->updateListeners();
    EXPECT_EQ(calls->listenerIDs(), (std::vector<std::string>{"A", "B"}));
    ASSERT_EQ(rings.size(), 2u);

    // The changes pile up, because the catalog is not reset between rows. Name and channel count
    // leave the connection alone; password, host, web port and user each start a new listener for
    // A.
    const struct {
        const char* change;
        std::function<void()> apply;
        bool restarts;
    } rows[] = {
        {"new name", [&] { catalog.list[0].name = "Gate"; }, false},
        {"new channel count", [&] { catalog.list[0].channelCount = 2; }, false},
        {"new password", [&] { catalog.passwords["A"] = "pa2"; }, true},
        {"new host", [&] { catalog.list[0].host = "10.0.0.9"; }, true},
        {"new web port", [&] { catalog.list[0].httpPort = 8080; }, true},
        {"new user", [&] { catalog.list[0].username = "door"; }, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.change);
        const auto before = rings.size();
        row.apply();
        calls->updateListeners();
        // Exactly one more listener means that A was restarted and B was not.
        EXPECT_EQ(rings.size(), before + (row.restarts ? 1 : 0));
        EXPECT_EQ(calls->listenerIDs(), (std::vector<std::string>{"A", "B"}));
    }
    // The last restart came from the new user name, yet it still carries the password changed
    // three rows earlier.
    EXPECT_EQ(rings.back()->deviceID, "A:pa2");
    EXPECT_TRUE(rings[0]->stopped);
    EXPECT_FALSE(rings[1]->stopped); // B was never touched

    // B loses its listener through its brand and A through its flag, so both reasons are covered
    // by one update.
    catalog.list[1].brand = model::Brand::hikvision;
    catalog.list[0].isDoorStation = false;
    calls->updateListeners();
    EXPECT_TRUE(calls->listenerIDs().empty());
    EXPECT_TRUE(std::all_of(rings.begin(), rings.end(), [](const auto& r) { return r->stopped; }));
}

TEST_F(DoorCallsTest, ARingSoundsTwentyTimesAndTheBannerGoesAfterFortySeconds)
{
    calls->updateListeners();
    rings[0]->onRing();
    EXPECT_EQ(log, (std::vector<std::string>{"front", "present A"}));
    ASSERT_TRUE(bannerVisible);
    EXPECT_EQ(banner->text, "\U0001F514  Front gate is ringing");
    EXPECT_EQ(titles(), (std::vector<std::string>{"Answer", "Open Door", "Ignore"}));
    EXPECT_EQ(banner->buttons[0].tint, BannerButton::Tint::green);
    EXPECT_EQ(sounds, 1);

    // The first sound comes with the ring and the rest every 2 s, so the twentieth falls at 19 x 2
    // = 38 s.
    clock.advance(38s);
    EXPECT_EQ(sounds, 20);
    EXPECT_TRUE(bannerVisible);
    // This makes 39.999 s since the ring; the next millisecond completes the 40 s.
    clock.advance(1999ms);
    EXPECT_TRUE(bannerVisible);
    clock.advance(1ms);
    EXPECT_FALSE(bannerVisible);
    EXPECT_FALSE(calls->ringingID());
    clock.advance(60s);
    EXPECT_EQ(sounds, 20);

    // Ignore stops at once.
    rings[0]->onRing();
    // Sounds at 0, 2 and 4 s bring the total from 20 to 23. The short wait inside press() must not
    // reach the next one at 6 s.
    clock.advance(4s);
    press("Ignore");
    EXPECT_FALSE(bannerVisible);
    clock.advance(60s);
    EXPECT_EQ(sounds, 23);
}

TEST_F(DoorCallsTest, ANewRingReplacesTheOldAndItsButtonsBelongToTheirStation)
{
    calls->updateListeners();
    rings[0]->onRing();
    // A copy keeps the actions of A's buttons callable after B's banner has taken their place.
    const Banner first = *banner;
    clock.advance(10s);
    rings[1]->onRing();
    EXPECT_EQ(calls->ringingID(), "B");
    EXPECT_EQ(banner->text, "\U0001F514  10.0.0.6 is ringing"); // no name: the host
    clock.advance(38s);
    EXPECT_TRUE(bannerVisible); // the timer restarted with the second ring
    // A sounds at once and then at 2, 4, 6, 8 and 10 s, which is 1 + 5. B then gets its full 20,
    // so A's remaining sounds were dropped.
    EXPECT_EQ(sounds, 1 + 5 + 20);

    // A click on a button of the replaced banner acts on nobody.
    rings[1]->onRing();
    first.buttons[1].action(); // "Open Door" of station A
    first.buttons[0].action(); // "Answer" of station A
    EXPECT_TRUE(doors.empty());
    EXPECT_TRUE(sessions.empty());
    press("Open Door");
    EXPECT_EQ(doors, std::vector<std::string>{"B:pb"});
    EXPECT_TRUE(confirmations.empty()); // the banner opens without asking
    EXPECT_EQ(calls->ringingID(), "B"); // the ring goes on
}

// A click already under way when a ring replaced the banner must not answer the new caller.
TEST_F(DoorCallsTest, TheBannersButtonsArmAMomentAfterTheyAppear)
{
    calls->updateListeners();
    rings[0]->onRing();
    press("Answer", DoorCalls::kBannerArming - std::chrono::milliseconds(1));
    EXPECT_TRUE(sessions.empty());
    // The two waits add up to exactly kBannerArming, so the limit itself already counts as armed.
    // The early click neither answers nor starts the wait again.
    press("Answer", std::chrono::milliseconds(1));
    EXPECT_EQ(sessions.size(), 1u);
}

TEST_F(DoorCallsTest, AnsweringTalksAndRingsDuringTheCallAreIgnored)
{
    calls->updateListeners();
    rings[0]->onRing();
    press("Answer");
    // Hanging up before the talk is ready must leave nothing behind, so that the next ring can be
    // answered as usual.
    press("Hang Up"); // the connecting banner's only button
    EXPECT_FALSE(bannerVisible);
    EXPECT_FALSE(calls->talkDeviceID());

    rings[0]->onRing();
    const Banner ringing = *banner;
    press("Answer");
    ringing.buttons[0].action(); // a second click on the same Answer
    // One session is from the call hung up above and one from this Answer; the second click added
    // none.
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(banner->text, "Connecting to Front gate\u2026");
    EXPECT_FALSE(calls->ringingID());
    const int soundsBefore = sounds;
    // Long enough for at least two more ring sounds, had answering not stopped them.
    clock.advance(5s);
    EXPECT_EQ(sounds, soundsBefore);

    connectTalk();
    EXPECT_EQ(banner->text, "\U0001F399  Talking with Front gate");
    EXPECT_EQ(titles(), (std::vector<std::string>{"Mute", "Open Door", "Hang Up"}));
    EXPECT_TRUE(audio->open);

    // Emptied so that any attempt to bring the window forward or present the second ring would
    // show up.
    log.clear();
    rings[1]->onRing(); // the other station while talking
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(sounds, soundsBefore);
    EXPECT_EQ(calls->talkDeviceID(), "A");

    press("Mute");
    EXPECT_TRUE(audio->muted);
    EXPECT_EQ(banner->buttons[0].title, "Unmute");
    EXPECT_EQ(banner->buttons[0].symbol, "mic.slash.fill");
    press("Unmute");
    EXPECT_FALSE(audio->muted);
    EXPECT_EQ(banner->buttons[0].symbol, "mic.fill");

    // With a talk running on the same station the toggle ends it; with none running, as in the
    // failure test, it starts one.
    calls->toggleTalk("A"); // the tile's button hangs up
    EXPECT_FALSE(audio->open);
    EXPECT_FALSE(bannerVisible);
    EXPECT_FALSE(calls->talkDeviceID());
}

TEST_F(DoorCallsTest, ATalkFailureAlertsAndClearsTheCall)
{
    calls->toggleTalk("B");
    ASSERT_TRUE(channel->handler);
    // Fails the talk before it was ever ready. The error's text must reach the alert unchanged,
    // under a title that uses the host because B has no name.
    channel->handler(RTSPClient::Event::failed(
        RTSPError("This device doesn't offer a talk channel (two-way audio may be disabled in "
                  "its settings)",
                  false)));
    runMainTasks();
    EXPECT_FALSE(calls->talkDeviceID());
    EXPECT_FALSE(bannerVisible);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].message, "Can't talk with 10.0.0.6");
    EXPECT_EQ(alerts[0].informative, "This device doesn't offer a talk channel (two-way audio "
                                     "may be disabled in its settings)");
}

// The blocks share one fixture and run in order, so counts carry over: the single confirmation
// from the first block is still the expected total during the call.
TEST_F(DoorCallsTest, OpeningTheDoorAsksUnlessInACallAndReportsTheOutcome)
{
    {
        SCOPED_TRACE("from a tile, no call: asked first; Cancel sends nothing");
        // The second argument decides whether to ask first. With false, as in the later blocks,
        // the request goes out at once.
        calls->openDoor("A", true);
        ASSERT_EQ(confirmations.size(), 1u);
        EXPECT_EQ(confirmations[0],
                  (Confirmation{"Open the door at \u201CFront gate\u201D?",
                                "This unlocks the door or gate connected to the door station.",
                                "Open Door"}));
        EXPECT_TRUE(doors.empty()); // the user has not answered: Cancel drops `proceed`
        pendingProceed();
        EXPECT_EQ(doors, std::vector<std::string>{"A:pa"});
        doorDone(std::nullopt);
        EXPECT_EQ(banner->text, "\U0001F513  Door opened");
        EXPECT_TRUE(banner->buttons.empty());
        clock.advance(2499ms);
        EXPECT_TRUE(bannerVisible);
        clock.advance(1ms);
        EXPECT_FALSE(bannerVisible);
    }
    {
        SCOPED_TRACE("refused");
        calls->openDoor("A", false);
        doorDone(std::string("The door station refused: Error"));
        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_EQ(alerts[0], (Alert{"The door didn't open", "The door station refused: Error"}));
    }
    {
        SCOPED_TRACE("during a call: no question, the talking banner returns after 2 s");
        calls->toggleTalk("A");
        connectTalk();
        // The open request runs beside the talk, and its result changes only the banner's text, so
        // the three call buttons stay usable.
        press("Open Door");
        EXPECT_EQ(confirmations.size(), 1u);
        doorDone(std::nullopt);
        EXPECT_EQ(banner->text, "\U0001F513  Door opened");
        EXPECT_EQ(titles(), (std::vector<std::string>{"Mute", "Open Door", "Hang Up"}));
        // During a call the message gives way after 2 s, against 2.5 s when it stands alone.
        clock.advance(2s);
        EXPECT_EQ(banner->text, "\U0001F399  Talking with Front gate");
    }
    {
        SCOPED_TRACE("a removed device opens nothing");
        const auto before = doors.size();
        // Index 1 is station B. Its id is no longer in the catalog when the door is asked to open,
        // so no request may go out.
        catalog.list.erase(catalog.list.begin() + 1);
        calls->openDoor("B", false);
        EXPECT_EQ(doors.size(), before);
    }
}

TEST_F(DoorCallsTest, ShortMessagesInTheirThreeModes)
{
    {
        SCOPED_TRACE("alone: shown, hidden after 2.5 s; a second one gets its own 2.5 s");
        calls->flashBanner("Snapshot saved");
        clock.advance(2s);
        calls->flashBanner("Snapshot saved again");
        // At 3 s the first message's own limit of 2.5 s has passed. The banner is still there
        // because the second message, shown at 2 s, runs until 4.5 s.
        clock.advance(1s);
        EXPECT_TRUE(bannerVisible);
        EXPECT_EQ(banner->text, "Snapshot saved again");
        clock.advance(1500ms);
        EXPECT_FALSE(bannerVisible);
    }
    {
        SCOPED_TRACE("during a ring: the text changes, the ring's buttons stay");
        calls->updateListeners();
        rings[0]->onRing();
        calls->flashBanner("Snapshot saved");
        EXPECT_EQ(banner->text, "Snapshot saved");
        EXPECT_EQ(titles(), (std::vector<std::string>{"Answer", "Open Door", "Ignore"}));
        // Longer than either message time, yet the text stays: during a ring nothing puts the
        // ringing text back.
        clock.advance(3s);
        EXPECT_EQ(banner->text, "Snapshot saved");
        press("Ignore");
    }
    {
        SCOPED_TRACE("during a call: two in a row, the talking banner returns 2 s after the last");
        calls->toggleTalk("A");
        connectTalk();
        calls->flashBanner("one");
        clock.advance(1500ms);
        calls->flashBanner("two");
        // "one" would have given way at 2 s. "two" came at 1.5 s and lasts until 3.5 s, so it
        // still shows at 2.5 s and is gone after one more second.
        clock.advance(1s);
        EXPECT_EQ(banner->text, "two");
        clock.advance(1s);
        EXPECT_EQ(banner->text, "\U0001F399  Talking with Front gate");
    }
    {
        SCOPED_TRACE("a message shown alone stays when a ring arrives before it would go");
        // Ends the call from the block above, so that the next message is shown alone and gets a
        // time to hide.
        calls->hangUp();
        calls->flashBanner("Snapshot saved");
        rings[0]->onRing();
        // Passes the 2.5 s at which the message would have gone. That pending hide must not take
        // away the banner, which now belongs to the ring.
        clock.advance(3s);
        EXPECT_TRUE(bannerVisible);
        EXPECT_EQ(calls->ringingID(), "A");
    }
}

} // namespace
} // namespace kestrin::window
