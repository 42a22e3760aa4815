/*
 * Runs a real Viewer over a real DeviceStore, with scripts in place of devices, skin, login
 * setting and microphone. A test acts through commands, banner buttons, tile presses or saved
 * devices, then plays the outside world by calling handlers the scripts have captured, and reads
 * the outcome from the skin, the store or the scripts' logs. Three queues decide when things
 * happen: worker tasks wait for executor.runAll(), posted main-loop tasks for runMainTasks(), and
 * timers for clock.advance(). What the viewer takes when it is built, such as the device link and
 * the stream factory, has to be set before start(). Two tests swap the scripts for the lab process
 * and wait in real time, while the viewer's own timers stay on the fake clock.
 */
#include "window/Viewer.h"

#include "model/DeviceStore.h"
#include "model/Keychain.h"
#include "support/FakeClock.h"
#include "support/FakeExecutor.h"
#include "support/FakeStreamSource.h"
#include "support/LabProcess.h"
#include "support/QuietTalk.h"
#include "window/DiscoveryList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

namespace kestrin::window {
namespace {

using streaming::RTSPClient;
using namespace std::chrono_literals;

using test::QuietAudio;
using test::QuietChannel;

// A test rings the bell by calling onRing, the callback that listen() stored here. stop() just
// leaves a mark, so onRing stays callable afterwards.
struct ScriptedRing final : RingSource {
    std::function<void()> onRing;
    bool stopped = false;
    void stop() override { stopped = true; }
};

// One event connection a test drives: it reports what the device would.
struct ScriptedEvents final : EventSource {
    // Filled in by watchEvents(). Calling onConnected or onEnd on it plays the life of the
    // connection; send() covers its events.
    EventHandlers handlers;
    std::string password;
    bool stopped = false;
    void stop() override { stopped = true; }
    // Delivers the batch on the caller's thread, without the executor or the main loop in between,
    // which is why tests can look at the log right after it.
    void send(std::vector<events::CameraEvent> batch) { handlers.onEvents(batch, 0); }
};

// Door stations and recorders as scripts: what they were asked, and what they answer.
struct ScriptedDevices final : DeviceLink {
    // Every event connection asked for, per device, in order.
    std::map<std::string, std::vector<std::shared_ptr<ScriptedEvents>>> eventConnections;
    // Doors that did open, as "id:password", in order.
    std::vector<std::string> doorsOpened;
    // While set, openDoor() throws this sentence instead of opening.
    std::optional<std::string> doorRefusal;
    // Answers by device id; a device without an entry answers nullopt, as if its list could not be
    // read.
    std::map<std::string, model::ChannelList> channelLists;
    // Holds the latest listener per device id: another listen() for the same device replaces the
    // entry.
    std::map<std::string, std::shared_ptr<ScriptedRing>> rings;
    // One channel serves all devices and sessions, so a test finds the handler of the current talk
    // here, and after hanging up the mark that it was stopped.
    std::shared_ptr<QuietChannel> channel = std::make_shared<QuietChannel>();
    // What each camera answers to the back-channel question; one without an answer here cannot
    // be reached. Every question, as "id:password", in order.
    std::map<std::string, streaming::BackChannelProbe::Result> backChannels;
    std::vector<std::string> backChannelChecks;

    void openDoor(const model::Device& device, const std::string& password) override
    {
        // Throwing before the push keeps refused attempts out of doorsOpened. The text is what the
        // user is expected to read in the alert.
        if (doorRefusal) throw RTSPError(*doorRefusal, false);
        doorsOpened.push_back(device.id + ":" + password);
    }
    std::optional<model::ChannelList> readChannelList(const model::Device& device,
                                                      const std::string&) override
    {
        const auto found = channelLists.find(device.id);
        if (found == channelLists.end()) return std::nullopt;
        return found->second;
    }
    streaming::BackChannelProbe::Result checkBackChannel(const model::Device& device,
                                                         const std::string& password) override
    {
        // Logged before the answer is looked up, so a question to a camera that cannot be reached
        // counts as asked too.
        backChannelChecks.push_back(device.id + ":" + password);
        const auto found = backChannels.find(device.id);
        if (found != backChannels.end()) return found->second;
        // Unknown is kept apart from notOffered: the viewer may ask an unknown camera again, while
        // notOffered is a final answer for that login.
        return {streaming::BackChannelProbe::Answer::unknown,
                "Connection refused \u2013 check the RTSP port"};
    }
    std::shared_ptr<intercom::TalkChannel> talkChannel(const model::Device&,
                                                       const std::string&) override
    {
        return channel;
    }
    std::shared_ptr<RingSource> listen(const model::Device& device, const std::string&,
                                       std::function<void()> onRing) override
    {
        // Shared between the map and the viewer, so the test can still look at the ring after the
        // viewer has let go of its reference.
        auto ring = std::make_shared<ScriptedRing>();
        ring->onRing = std::move(onRing);
        rings[device.id] = ring;
        return ring;
    }
    std::shared_ptr<EventSource> watchEvents(const model::Device& device,
                                             const std::string& password,
                                             EventHandlers handlers) override
    {
        // A fresh connection per call, appended and not replaced: the length of the list tells how
        // often the viewer connected, and older entries can still be checked for having been
        // stopped.
        auto connection = std::make_shared<ScriptedEvents>();
        connection->handlers = std::move(handlers);
        connection->password = password;
        eventConnections[device.id].push_back(connection);
        return connection;
    }
};

// A microphone that hears a steady 440 Hz tone: 20 ms packets at the microphone's pace, from a
// thread of its own, until stopped.
struct ToneMicrophone final : intercom::TalkAudio {
    std::thread thread;
    // Atomic because stop() clears it on the caller's thread while the tone's thread reads it
    // before each packet.
    std::atomic<bool> running{false};
    // Joins the thread through stop(); destroying a std::thread that is still joinable would end
    // the program.
    ~ToneMicrophone() override { stop(); }
    void start(int, int micRate, intercom::MicHandler onMic) override
    {
        // Ends an earlier tone first, since assigning to a joinable std::thread calls
        // std::terminate.
        stop();
        running = true;
        thread = std::thread([this, micRate, onMic = std::move(onMic)] {
            // A fiftieth of a second of samples. At a rate of 8000 that is 160 samples, which
            // A-law turns into the 160 payload bytes the lab test expects.
            std::vector<std::int16_t> packet(static_cast<std::size_t>(micRate / 50));
            // Counts on across packets, so the sine continues where the last packet ended instead
            // of jumping back to its start every 20 ms.
            std::size_t sample = 0;
            // The cap of 3000 packets of 20 ms ends the tone after about a minute even if nobody
            // calls stop().
            for (int sent = 0; running && sent < 3000; ++sent) {
                for (auto& value : packet) {
                    // An amplitude of 8000 stays well inside the 16-bit range, so the cast cannot
                    // overflow.
                    value = static_cast<std::int16_t>(
                        8000 * std::sin(2 * M_PI * 440 * double(sample++) / micRate));
                }
                onMic(packet);
                // The pause comes on top of the time onMic takes, so packets leave at 20 ms or a
                // little more apart, not faster.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    void play(std::span<const std::int16_t>) override {}
    void stop() override
    {
        // The flag has to fall before the join, or the join would wait for the whole minute. The
        // loop sees it after the current packet, and joinable() lets a second stop() pass without
        // effect.
        running = false;
        if (thread.joinable()) thread.join();
    }
};

struct MemoryLogin final : StartAtLogin {
    bool enabled = false;
    std::optional<Failure> refusal;
    bool isEnabled() const override { return enabled; }
    std::optional<Failure> set(bool on) override
    {
        // A refusal leaves enabled as it was, so isEnabled() goes on telling the truth after a
        // failed change.
        if (refusal) return refusal;
        enabled = on;
        return std::nullopt;
    }
};

// The skin as a log of what it was asked to draw; questions wait for the test to answer them.
struct RecordingSkin final : ViewerSkin {
    // All plans in order. The last one is what the window would show now, and plan() reads it.
    std::vector<WallPlan> plans;
    std::vector<Alert> alerts;
    // Keeps its content after hideBanner(); whether it is on screen is told by bannerVisible
    // alone.
    std::optional<Banner> banner;
    bool bannerVisible = false;
    int ringSounds = 0;
    // Counts the calls that were urgent; ordinary ones leave no trace.
    int urgentFronts = 0;
    std::vector<Confirmation> questions;
    // Belongs to the latest question: another confirm() replaces it. Tests call it with true for
    // the proceeding button and false for the declining one.
    std::function<void(bool)> answer;
    std::vector<EditorRequest> editors;
    // One entry per opening, holding the firstLaunch flag it was opened with.
    std::vector<bool> discoveries;
    int qrChoosers = 0;
    // What the clipboard holds; empty means that there is no picture in it.
    std::optional<GreyPicture> clipboard;
    int menuRebuilds = 0;
    int devicesChangedCount = 0;

    void applyPlan(const WallPlan& plan) override { plans.push_back(plan); }
    void showAlert(const Alert& alert) override { alerts.push_back(alert); }
    void beep() override {}
    void devicesChanged() override { ++devicesChangedCount; }
    void openPlayback(const model::Device&, int) override {}
    void showBanner(const Banner& shown) override
    {
        banner = shown;
        bannerVisible = true;
    }
    // Replaces the text in place and keeps the buttons. A banner must have been shown before,
    // because the optional is dereferenced without a check.
    void setBannerText(const std::string& text) override { banner->text = text; }
    void hideBanner() override { bannerVisible = false; }
    void playRingSound() override { ++ringSounds; }
    void bringToFront(bool urgent) override { urgentFronts += urgent ? 1 : 0; }
    void confirm(const Confirmation& question, std::function<void(bool)> answered) override
    {
        questions.push_back(question);
        answer = std::move(answered);
    }
    void openEditor(const EditorRequest& request) override { editors.push_back(request); }
    void openDiscovery(bool firstLaunch) override { discoveries.push_back(firstLaunch); }
    void chooseQRPicture() override { ++qrChoosers; }
    std::optional<GreyPicture> clipboardPicture() override { return clipboard; }
    void menusChanged() override { ++menuRebuilds; }
    // Camera events.
    int eventRedraws = 0;
    int eventWindows = 0;
    std::vector<std::string> recordingsOpened; // "device:channel@seconds since the epoch"
    void eventsChanged() override { ++eventRedraws; }
    void showEvents() override { ++eventWindows; }
    void openRecordingsAt(const model::Device& device, int channel, Clock::TimePoint at) override
    {
        // duration_cast drops fractions of a second, so an entry can be compared with a plain
        // whole number, as in "NVR:3@1799999990".
        recordingsOpened.push_back(
            device.id + ":" + std::to_string(channel) + "@" +
            std::to_string(
                std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count()));
    }

    // Needs at least one applied plan, so call it after start(). The reference is good until the
    // next plan, which may move the vector's contents.
    const WallPlan& plan() const { return plans.back(); }
    // Titles in the order of the banner's buttons. They come from the last banner shown, hidden or
    // not, so there must have been one.
    std::vector<std::string> buttons() const
    {
        std::vector<std::string> titles;
        for (const auto& button : banner->buttons)
            titles.push_back(button.title);
        return titles;
    }
};

// isDoorStation decides how the viewer listens: such a device gets a ring listener and no event
// connection. The id is the key under which the scripts file whatever happens to it.
model::Device doorStation()
{
    model::Device device;
    device.id = "VTO";
    device.name = "Front gate";
    device.brand = model::Brand::dahua;
    device.isDoorStation = true;
    device.host = "127.0.0.2";
    device.username = "admin";
    device.channelCount = 1;
    return device;
}

// Id and host are the caller's choice because the scripts answer by id, and a changed host is one
// of the things that make the viewer ask a camera again.
model::Device camera(const std::string& id, const std::string& host)
{
    model::Device device;
    device.id = id;
    device.name = id + " camera";
    device.brand = model::Brand::hikvision;
    device.host = host;
    device.username = "admin";
    device.channelCount = 1;
    return device;
}

// The channel count decides how much of the wall a new recorder fills: with 4 channels tiles 0 to
// 3 play channels 1 to 4, with 9 the wall needs several pages.
model::Device recorder(int channels)
{
    model::Device device;
    device.id = "NVR";
    device.name = "Shop";
    device.brand = model::Brand::hikvision;
    device.host = "127.0.0.3";
    device.username = "admin";
    device.channelCount = channels;
    return device;
}

// The whole window's logic, driven as a user drives the window, without a display.
class ViewerTest : public ::testing::Test
{
protected:
    // Process id and test name together give each test a folder of its own, so test processes
    // running side by side do not write into one another's store.
    ViewerTest()
        : m_folder(std::filesystem::temp_directory_path() /
                   ("viewer-test-" + std::to_string(::getpid()) + "-" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name()))
    {
        // A process id can come round again, so a folder left by an earlier run is removed first;
        // otherwise its devices would show up in this test.
        std::filesystem::remove_all(m_folder);
        std::filesystem::create_directories(m_folder);
        // The main loop is shared by the whole process. Tasks that an earlier test left in it run
        // now, before this test has a viewer they could disturb.
        RunLoop::main().runUntil(std::chrono::steady_clock::now());
    }
    ~ViewerTest() override
    {
        // The viewer has to end before the folder is deleted, since its store keeps the devices
        // there.
        viewer.reset();
        std::filesystem::remove_all(m_folder);
    }

    // Kept apart from the constructor so that a test can first script answers, choose streams or a
    // link, or put devices into the folder.
    void start()
    {
        // Opens the test's folder with the shared keychain, so devices and passwords saved there
        // by another store are present from the start.
        store = std::make_unique<model::DeviceStore>(m_folder, keychain);
        viewer = std::make_unique<Viewer>(
            ViewerServices{executor, clock, settings, *store, link ? *link : devices, login,
                           [this]() -> std::shared_ptr<intercom::TalkAudio> {
                               // Decided when a talk session asks for audio, not when the viewer
                               // is built. Without a microphone each request gets a new
                               // QuietAudio, and audio points at the newest.
                               if (microphone) return microphone;
                               audio = std::make_shared<QuietAudio>();
                               return audio;
                           },
                           streams,
                           [this](const PTZTarget&, bool, std::function<void(const std::string&)>) {
                               ++ptzMoves;
                           }},
            skin);
        viewer->start();
        // There is no window to report that it is visible, so the fixture tells the wall itself.
        viewer->wall().setShowing(true);
    }
    // The present moment as the deadline means that this works off what is waiting and does not
    // sit out any real time.
    void runMainTasks() { RunLoop::main().runUntil(std::chrono::steady_clock::now()); }
    void press(const std::string& title)
    {
        // A failed ASSERT here leaves press() but not the test that called it; the checks after it
        // still run.
        ASSERT_TRUE(skin.banner);
        const auto& buttons = skin.banner->buttons;
        const auto button = std::find_if(buttons.begin(), buttons.end(),
                                         [&](const BannerButton& b) { return b.title == title; });
        ASSERT_NE(button, buttons.end()) << title;
        // Copied out of the button because the action may show another banner, which destroys the
        // button and with it the function that is running.
        const auto action = button->action;
        // Moves past the arming time, so a press made through this helper does not count as one
        // made too soon after the banner appeared. Other timers on the fake clock move along with
        // it.
        clock.advance(DoorCalls::kBannerArming);
        action();
    }
    // Builds the item a menu would send. The tag carries a command's number: setLayout with 4 asks
    // for a wall of four tiles.
    MenuItem command(Command what, std::string deviceID = {}, int tag = 0)
    {
        MenuItem item;
        item.command = what;
        item.deviceID = std::move(deviceID);
        item.tag = tag;
        return item;
    }

    std::filesystem::path m_folder;
    // Outlives any single store, which lets one store find the passwords another one saved.
    // setAvailable(false) makes it refuse.
    std::shared_ptr<model::MemoryKeychain> keychain = std::make_shared<model::MemoryKeychain>();
    // Keeps the worker's tasks until runAll(), which runs them on the test's thread. Until then
    // the viewer is in the state of waiting for an answer.
    test::FakeExecutor executor;
    test::FakeClock clock;
    MemorySettings settings;
    ScriptedDevices devices;
    // When set, talk sessions hear this instead of the quiet audio.
    std::shared_ptr<intercom::TalkAudio> microphone;
    // The tiles' streams; empty, they connect to nothing.
    streaming::StreamFactory streams;
    // When set, the viewer reaches these devices instead of the scripted ones.
    DeviceLink* link = nullptr;
    MemoryLogin login;
    // Null until a talk session has asked for audio, and left alone while microphone is set.
    std::shared_ptr<QuietAudio> audio;
    int ptzMoves = 0;
    RecordingSkin skin;
    std::unique_ptr<model::DeviceStore> store;
    // Declared last and therefore destroyed first, as it was built from the members above and uses
    // them to the end.
    std::unique_ptr<Viewer> viewer;
};

// Follows one visit from the ring to the hang-up, then opens the door again from a menu, where the
// rules differ: a question comes first, and a failure becomes an alert instead of banner text.
TEST_F(ViewerTest, RingAnswerTalkOpenTheDoorAndHangUp)
{
    login.enabled = true; // nothing to offer after saving the station
    start();
    viewer->devices().save(doorStation(), "door-pw", true);
    runMainTasks();
    ASSERT_TRUE(devices.rings.count("VTO"));

    devices.rings["VTO"]->onRing();
    EXPECT_EQ(skin.urgentFronts, 1);
    EXPECT_EQ(skin.ringSounds, 1);
    // Reads the latest plan on each call and returns a copy of the tile, because the next plan may
    // move the vector a reference would point into.
    const auto stationTile = [this] {
        const auto& tiles = skin.plan().tiles;
        return *std::find_if(tiles.begin(), tiles.end(),
                             [](const TilePlan& tile) { return tile.deviceID == "VTO"; });
    };
    EXPECT_TRUE(stationTile().plays);
    EXPECT_EQ(skin.buttons(), (std::vector<std::string>{"Answer", "Open Door", "Ignore"}));

    press("Answer");
    // Answer has opened the channel once a handler is installed; without one the next line would
    // call an empty function.
    ASSERT_TRUE(devices.channel->handler);
    // The test speaks for the station here. The report is dealt with on the main loop, so audio
    // and banner are checked after runMainTasks().
    devices.channel->handler(RTSPClient::Event::talkReady());
    runMainTasks();
    EXPECT_TRUE(audio && audio->open);
    EXPECT_EQ(skin.banner->text, "\U0001F399  Talking with Front gate");
    EXPECT_TRUE(stationTile().isTalking);
    EXPECT_EQ(stationTile().talkTitle, "Hang Up");

    // The banner's door button opens without a question; the answer comes from the worker.
    press("Open Door");
    EXPECT_TRUE(skin.questions.empty());
    // The opening is still waiting in the executor: the main thread has not called the device
    // itself.
    EXPECT_TRUE(devices.doorsOpened.empty());
    executor.runAll();
    // The station was asked once, with the password it was saved with.
    EXPECT_EQ(devices.doorsOpened, std::vector<std::string>{"VTO:door-pw"});
    EXPECT_EQ(skin.banner->text, "\U0001F513  Door opened");

    press("Hang Up");
    EXPECT_TRUE(devices.channel->stopped);
    EXPECT_FALSE(skin.bannerVisible);
    EXPECT_FALSE(viewer->calls().talkDeviceID());
    EXPECT_FALSE(stationTile().isTalking);

    // From a menu the door asks first, and a refusal is a finished sentence.
    devices.doorRefusal = "The door station refused to open the door.";
    viewer->run(command(Command::openDoor, "VTO"));
    ASSERT_EQ(skin.questions.size(), 1u);
    // Agreeing queues the opening. runAll() runs it, and also what it sends back to the main
    // thread, so the alert is there without runMainTasks().
    skin.answer(true);
    executor.runAll();
    ASSERT_FALSE(skin.alerts.empty());
    EXPECT_EQ(skin.alerts.back(),
              (Alert{"The door didn't open", "The door station refused to open the door."}));
}

// A camera whose stream offers the back channel talks like a door station, without a door; one
// that refuses the back-channel header does not. Each is asked once, on the worker, and asked
// again when its address or login changes.
TEST_F(ViewerTest, ACameraWithABackChannelTalksWithoutADoorAndIsAskedOncePerLogin)
{
    using streaming::BackChannelProbe;
    // With start at login already on, saving the door station further down brings no offer that
    // would get in the way.
    login.enabled = true;
    devices.backChannels["CAM"] = {BackChannelProbe::Answer::offered, {}};
    devices.backChannels["BOX"] = {BackChannelProbe::Answer::notOffered,
                                   "This device doesn't support talking from the app"};
    start();
    viewer->devices().save(camera("CAM", "127.0.0.4"), "cam-pw", true);
    // Saving and closing are separate reports. Until the second one arrives the sheet counts as
    // open and holds back other sheets.
    viewer->devices().sheetClosed();
    // A wall of four leaves room for BOX, and later for the door station, beside CAM.
    viewer->run(command(Command::setLayout, {}, 4));
    viewer->devices().save(camera("BOX", "127.0.0.5"), "box-pw", true);
    viewer->devices().sheetClosed();
    // Where a device lands is the wall's decision, so checks go by device id and look the position
    // up in the latest plan each time.
    const auto tileOf = [this](const std::string& id) {
        const auto& tiles = skin.plan().tiles;
        const auto found = std::find_if(tiles.begin(), tiles.end(),
                                        [&](const TilePlan& tile) { return tile.deviceID == id; });
        EXPECT_NE(found, tiles.end()) << id;
        return static_cast<int>(found - tiles.begin());
    };
    const auto look = [&](const std::string& id) { return viewer->wall().tile(tileOf(id)).look(); };
    const auto menuTitles = [&](const std::string& id) {
        std::vector<std::string> titles;
        for (const auto& item : viewer->wall().tileMenu(tileOf(id), {}))
            titles.push_back(item.title);
        return titles;
    };
    const auto has = [](const std::vector<std::string>& titles, const char* title) {
        return std::find(titles.begin(), titles.end(), title) != titles.end();
    };

    // Nothing is asked on the main thread, and nothing is shown before the answer.
    EXPECT_TRUE(devices.backChannelChecks.empty());
    EXPECT_FALSE(look("CAM").intercomBar);
    executor.runAll();
    // Both questions in the order of saving, each with the password of its own device.
    EXPECT_EQ(devices.backChannelChecks, (std::vector<std::string>{"CAM:cam-pw", "BOX:box-pw"}));
    EXPECT_TRUE(look("CAM").intercomBar);
    EXPECT_FALSE(look("CAM").openDoorButton);
    EXPECT_EQ(look("CAM").talkTitle, "Talk");
    EXPECT_FALSE(look("BOX").intercomBar);
    EXPECT_TRUE(has(menuTitles("CAM"), "Talk"));
    EXPECT_FALSE(has(menuTitles("CAM"), "Open Door\u2026"));
    EXPECT_FALSE(has(menuTitles("BOX"), "Talk"));
    EXPECT_EQ(viewer->backChannels().sentence("BOX"),
              "This device doesn't support talking from the app");

    // A camera without a back channel talks to nobody, whatever reaches its tile.
    viewer->wall().tile(tileOf("BOX")).talkPressed();
    EXPECT_FALSE(viewer->calls().talkDeviceID());

    // Talk opens the one talk session; its banner has no door.
    viewer->wall().tile(tileOf("CAM")).talkPressed();
    ASSERT_TRUE(devices.channel->handler);
    devices.channel->handler(RTSPClient::Event::talkReady());
    runMainTasks();
    EXPECT_TRUE(audio && audio->open);
    EXPECT_EQ(skin.banner->text, "\U0001F399  Talking with CAM camera");
    EXPECT_EQ(skin.buttons(), (std::vector<std::string>{"Mute", "Hang Up"}));
    EXPECT_EQ(look("CAM").talkTitle, "Hang Up");
    EXPECT_TRUE(has(menuTitles("CAM"), "Hang Up"));

    // A door station's ring meanwhile is a ring during a call: it does not interrupt.
    viewer->devices().save(doorStation(), "door-pw", true);
    viewer->devices().sheetClosed();
    // Gives the posted tasks their turn before the test looks for the station's listener.
    runMainTasks();
    ASSERT_TRUE(devices.rings.count("VTO"));
    devices.rings["VTO"]->onRing();
    // The ring makes no sound, and the talk stays with CAM instead of moving to the station.
    EXPECT_EQ(skin.ringSounds, 0);
    EXPECT_EQ(viewer->calls().talkDeviceID(), "CAM");

    // The same press that began the talk ends it, as the tile's title Hang Up says.
    viewer->wall().tile(tileOf("CAM")).talkPressed();
    EXPECT_TRUE(devices.channel->stopped);
    EXPECT_FALSE(viewer->calls().talkDeviceID());
    EXPECT_FALSE(skin.bannerVisible);
    EXPECT_EQ(look("CAM").talkTitle, "Talk");
    // The station itself was never asked: it talks, and keeps its door.
    EXPECT_TRUE(look("VTO").intercomBar);
    EXPECT_TRUE(look("VTO").openDoorButton);

    // Plans, pages and streams that play again ask nobody again; a new name neither.
    viewer->wall().tileDoubleClicked(tileOf("CAM"));
    viewer->wall().tileDoubleClicked(tileOf("CAM"));
    model::Device renamed = camera("CAM", "127.0.0.4");
    renamed.name = "Porch";
    viewer->devices().save(renamed, "cam-pw", false);
    viewer->devices().sheetClosed();
    executor.runAll();
    // The list is the same as before all this: the name is not part of what makes a login new.
    EXPECT_EQ(devices.backChannelChecks, (std::vector<std::string>{"CAM:cam-pw", "BOX:box-pw"}));
    EXPECT_TRUE(look("CAM").intercomBar);

    // A new password, then a new address: each asks again, and the button waits for the
    // answer. An answer for the old login is not taken for the new one.
    struct Edit {
        const char* name;
        std::string host;
        std::string password;
    };
    // The edits build on each other. The second keeps the new password and differs from the first
    // in the host alone, so each round tests one cause.
    const Edit edits[] = {{"password", "127.0.0.4", "new-pw"}, {"address", "127.0.0.6", "new-pw"}};
    for (const auto& edit : edits) {
        SCOPED_TRACE(edit.name);
        // Taken before the save, so that the check below demands exactly one new question per
        // edit: not none, and not two.
        const auto before = devices.backChannelChecks.size();
        model::Device edited = camera("CAM", edit.host);
        edited.name = "Porch";
        viewer->devices().save(edited, edit.password, false);
        viewer->devices().sheetClosed();
        // The old answer was offered, yet the bar is gone as soon as the edit is saved; the new
        // question still waits in the executor.
        EXPECT_FALSE(look("CAM").intercomBar);
        executor.runAll();
        ASSERT_EQ(devices.backChannelChecks.size(), before + 1);
        EXPECT_EQ(devices.backChannelChecks.back(), "CAM:" + edit.password);
        EXPECT_TRUE(look("CAM").intercomBar);
    }
}

// A camera that could not be asked (it was off) is not taken for one without a back channel:
// it is asked again when its tile's stream plays, and not while nothing plays.
TEST_F(ViewerTest, ACameraThatCouldNotBeAskedIsAskedAgainWhenItsStreamPlays)
{
    using streaming::BackChannelProbe;
    test::FakeStreams fakes;
    // Has to precede start(), which hands the factory to the viewer.
    streams = fakes.factory();
    start();
    viewer->devices().save(camera("CAM", "127.0.0.4"), "cam-pw", true);
    viewer->devices().sheetClosed();
    // The script holds no answer for CAM yet, so this first question ends as unknown, with the
    // reason kept as the camera's sentence.
    executor.runAll();
    ASSERT_EQ(devices.backChannelChecks.size(), 1u);
    EXPECT_EQ(viewer->backChannels().state("CAM"), BackChannels::State::unknown);
    EXPECT_EQ(viewer->backChannels().sentence("CAM"),
              "Connection refused \u2013 check the RTSP port");
    EXPECT_FALSE(viewer->wall().tile(0).look().intercomBar);

    // Replanning the same tile asks nobody: only a stream that plays does.
    viewer->run(command(Command::setLayout, {}, 4));
    executor.runAll();
    EXPECT_EQ(devices.backChannelChecks.size(), 1u);

    // From here on the camera can be reached. Nothing tells the viewer so; it finds out when it
    // next asks.
    devices.backChannels["CAM"] = {BackChannelProbe::Answer::offered, {}};
    ASSERT_FALSE(fakes.sources.empty());
    // Playing is reported to the main loop, which queues the question, and the worker then asks
    // it. Both queues must run before the count can go from 1 to 2.
    fakes.latest().emit(RTSPClient::Event::playing(model::VideoCodec::h264));
    runMainTasks();
    executor.runAll();
    EXPECT_EQ(devices.backChannelChecks.size(), 2u);
    EXPECT_TRUE(viewer->wall().tile(0).look().intercomBar);

    // Once answered, streams that play again ask nobody.
    fakes.latest().emit(RTSPClient::Event::playing(model::VideoCodec::h264));
    runMainTasks();
    executor.runAll();
    EXPECT_EQ(devices.backChannelChecks.size(), 2u);
}

TEST_F(ViewerTest, AddSaveAndRemoveADevice)
{
    start();
    // Opens the editor as a sheet, which stays open until sheetClosed() further down.
    viewer->run(command(Command::addDevice));
    ASSERT_EQ(skin.editors.size(), 1u);
    EXPECT_TRUE(skin.editors[0].isNew);
    // One sheet at a time.
    viewer->run(command(Command::discover));
    EXPECT_TRUE(skin.discoveries.empty());

    viewer->devices().save(recorder(4), "nvr-pw", true);
    viewer->devices().sheetClosed();
    EXPECT_EQ(store->devices().size(), 1u);
    EXPECT_EQ(store->password("NVR"), "nvr-pw");
    // A new recorder fills the wall with its channels.
    EXPECT_TRUE(skin.plan().tiles[3].plays);
    // The tile's plan carries the password, so the stream can log in without going back to the
    // store.
    EXPECT_EQ(skin.plan().tiles[0].password, "nvr-pw");

    // Removing asks, and Cancel keeps everything.
    viewer->run(command(Command::removeDevice, "NVR"));
    ASSERT_EQ(skin.questions.size(), 1u);
    EXPECT_EQ(skin.questions[0].message, "Remove \u201CShop\u201D?");
    EXPECT_TRUE(skin.questions[0].destructive);
    // Declining leaves the store untouched; the same question is asked again below and then agreed
    // to.
    skin.answer(false);
    EXPECT_EQ(store->devices().size(), 1u);

    // The menu bar's Remove acts on the sidebar's selection.
    viewer->sidebarSelectionChanged(SidebarNode{0, 0});
    // This command names no device. It takes the one the sidebar last reported, here the recorder,
    // the only device there is.
    viewer->run(command(Command::removeSelectedDevice));
    ASSERT_EQ(skin.questions.size(), 2u);
    skin.answer(true);
    EXPECT_TRUE(store->devices().empty());
    EXPECT_EQ(store->password("NVR"), "");
    // Not one of the recorder's tiles may keep playing a device that is gone.
    for (const auto& tile : skin.plan().tiles)
        EXPECT_FALSE(tile.plays);
    EXPECT_GT(skin.devicesChangedCount, 0);
}

// A locked keyring: the device is listed, the user hears that its password was not kept, and a
// removal the keyring refuses leaves the device and its tiles in place.
TEST_F(ViewerTest, AKeyringThatRefusesIsSaidAndLosesNothing)
{
    start();
    // Makes the keychain refuse before the save, so the device reaches the store's list but its
    // password is not kept.
    keychain->setAvailable(false);
    viewer->devices().save(recorder(1), "nvr-pw", true);
    ASSERT_EQ(skin.alerts.size(), 1u);
    EXPECT_EQ(skin.alerts[0].message, "The device could not be saved completely.");
    EXPECT_EQ(store->devices().size(), 1u);
    // Reports the alert as closed, which a real skin would do once the user had dismissed it.
    viewer->wall().alertDismissed();
    viewer->devices().sheetClosed();

    keychain->setAvailable(true);
    viewer->devices().save(recorder(1), "nvr-pw", false); // the password reaches it now
    keychain->setAvailable(false);
    viewer->run(command(Command::removeDevice, "NVR"));
    // The user agrees, but the keychain refuses to give up the password, and then the removal as a
    // whole does not happen.
    skin.answer(true);
    ASSERT_EQ(skin.alerts.size(), 2u);
    EXPECT_EQ(skin.alerts[1].message, "The device could not be removed.");
    EXPECT_EQ(store->devices().size(), 1u);
    EXPECT_TRUE(skin.plan().tiles[0].plays);
}

TEST_F(ViewerTest, PageEnlargeAndHD)
{
    start();
    viewer->devices().save(recorder(9), "", true);
    viewer->devices().sheetClosed();
    // Nine channels on four tiles need three pages: 4 + 4 + 1.
    viewer->run(command(Command::setLayout, {}, 4));
    EXPECT_EQ(skin.plan().pageLabel, "1/3");
    viewer->run(command(Command::nextPage));
    EXPECT_EQ(skin.plan().pageLabel, "2/3");
    // Page one ends with channel 4, so the second page begins with 5; channels count from 1, tiles
    // from 0.
    EXPECT_EQ(skin.plan().tiles[0].channel, 5);
    EXPECT_EQ(skin.plan().tiles[0].quality, model::StreamQuality::sub);

    viewer->wall().tileDoubleClicked(1);
    // Holds the position of the enlarged tile on the wall, not its channel, which is 6 here.
    EXPECT_EQ(skin.plan().maximized, 1);
    // An enlarged tile plays the main stream; the grid plays sub streams until HD is on.
    EXPECT_EQ(skin.plan().tiles[1].quality, model::StreamQuality::main);
    viewer->wall().tileDoubleClicked(1);
    EXPECT_EQ(skin.plan().tiles[1].quality, model::StreamQuality::sub);
    viewer->run(command(Command::toggleHD));
    EXPECT_EQ(skin.plan().tiles[1].quality, model::StreamQuality::main);
}

TEST_F(ViewerTest, AFirstStartWelcomesWithDiscoveryAndTheFoundDeviceOpensTheEditor)
{
    start();
    // With an empty store this is a first start, and the viewer answers it with discovery. Opening
    // it is checked after the main loop has had its turn.
    viewer->devices().windowReady();
    runMainTasks();
    ASSERT_EQ(skin.discoveries, std::vector<bool>{true});

    discovery::Discovery::Found found;
    found.host = "127.0.0.9";
    found.brand = model::Brand::dahua;
    found.kind = "Camera";
    // Chosen while the discovery sheet is still open. The choice is remembered, and sheetClosed()
    // turns it into an editor.
    viewer->devices().foundChosen(found);
    EXPECT_TRUE(skin.editors.empty()); // waits for the discovery window to close
    viewer->devices().sheetClosed();
    ASSERT_EQ(skin.editors.size(), 1u);
    EXPECT_EQ(skin.editors[0].device.host, "127.0.0.9");
    EXPECT_EQ(skin.editors[0].notice, std::string(kFoundNotice));
}

TEST_F(ViewerTest, QRImportSaysWhatIsWrongWithThePicture)
{
    start();
    // The clipboard is empty here, a different complaint from a picture in which no code is found.
    viewer->run(command(Command::qrFromClipboard));
    ASSERT_EQ(skin.alerts.size(), 1u);
    EXPECT_EQ(skin.alerts[0].message, "No image in the clipboard");
    viewer->wall().alertDismissed();

    // An evenly white picture of 64 by 64 pixels. It is valid, so the command gets as far as
    // searching it and finds nothing.
    skin.clipboard = GreyPicture{std::vector<std::uint8_t>(64 * 64, 255), 64, 64, 64};
    viewer->run(command(Command::qrFromClipboard));
    ASSERT_EQ(skin.alerts.size(), 2u);
    EXPECT_EQ(skin.alerts[1].message, "No QR code found");
    viewer->wall().alertDismissed();

    // A file that cannot be read waits for its chooser to close, then says why.
    viewer->run(command(Command::qrFromFile));
    EXPECT_EQ(skin.qrChoosers, 1);
    viewer->devices().qrPictureUnreadable(0, 0, 256 << 20, "Unsupported image format");
    EXPECT_EQ(skin.alerts.size(), 2u);
    viewer->devices().sheetClosed();
    EXPECT_EQ(skin.alerts.size(), 3u);
}

TEST_F(ViewerTest, ChannelNamesReadAtStartAreStoredOnlyForTheDeviceAsAsked)
{
    {
        // The braces end this store before start() opens the folder again, so the viewer meets
        // both recorders as devices it already had.
        model::DeviceStore seed(m_folder, keychain);
        seed.save(recorder(2), "pw");
        model::Device moved = recorder(2);
        // A second id makes this another device; saved under NVR it would replace the first
        // recorder.
        moved.id = "OLD";
        moved.host = "127.0.0.4";
        seed.save(moved, "pw");
    }
    model::ChannelList three;
    three.count = 3;
    three.names = {"Door", "Till", "Yard"};
    devices.channelLists["NVR"] = three;
    model::ChannelList five;
    five.count = 5;
    devices.channelLists["OLD"] = five;
    // Queues the reading of the channel lists, and the answers wait in the executor. That gap is
    // where the edit below takes place.
    start();
    // The device changes address while its list is being read: that answer is stale.
    model::Device edited = *store->device("OLD");
    edited.host = "127.0.0.5";
    store->save(edited, "pw");
    // NVR is as it was when asked and takes its three channels. OLD has moved since, so the list
    // of five is dropped and its two channels stay.
    executor.runAll();
    EXPECT_EQ(store->device("NVR")->channelCount, 3);
    EXPECT_EQ(store->device("NVR")->channelName(3), "Yard");
    EXPECT_EQ(store->device("OLD")->channelCount, 2);
}

TEST_F(ViewerTest, StartAtLoginIsOfferedOnceAfterTheFirstDoorStation)
{
    start();
    // A recorder alone is no reason to offer start at login.
    viewer->devices().save(recorder(1), "", true);
    runMainTasks();
    EXPECT_TRUE(skin.questions.empty());

    viewer->devices().save(doorStation(), "", true);
    runMainTasks();
    ASSERT_EQ(skin.questions.size(), 1u);
    EXPECT_EQ(skin.questions[0].proceed, kLoginOfferAccept);
    EXPECT_EQ(skin.questions[0].decline, kLoginOfferDecline);
    // Set before the answer, so the user says yes and the system then refuses.
    login.refusal = Failure("The autostart folder is read-only.", false);
    skin.answer(true);
    ASSERT_EQ(skin.alerts.size(), 1u);
    EXPECT_EQ(skin.alerts[0],
              (Alert{kLoginToggleFailed, "The autostart folder is read-only.", true}));

    // Another id makes it a second station. It must not bring the offer back.
    model::Device second = doorStation();
    second.id = "VTO2";
    viewer->devices().save(second, "", true);
    runMainTasks();
    EXPECT_EQ(skin.questions.size(), 1u);
    // The offer counts as made even though switching it on failed, and it is noted in the
    // settings, not just in the running viewer.
    EXPECT_EQ(std::get<bool>(settings.values[Viewer::kOfferedLoginKey]), true);

    // Closing with door stations keeps the program and says so once.
    const auto first = viewer->closeRequested(true);
    EXPECT_EQ(first.action, CloseDecision::Action::hideInTray);
    EXPECT_TRUE(first.notice);
    EXPECT_FALSE(viewer->closeRequested(true).notice);
}

TEST_F(ViewerTest, AnswersArrivingAfterTheWindowClosedAreDropped)
{
    start();
    viewer->devices().save(doorStation(), "", true);
    runMainTasks();
    viewer->run(command(Command::openDoor, "VTO"));
    skin.answer(true);
    // Counted before the viewer goes, because a late answer would show itself as one alert more.
    const std::size_t alerts = skin.alerts.size();
    // The agreed door opening is still queued in the executor, which outlives the viewer, so its
    // task runs with nobody left to answer.
    viewer.reset();
    // Makes the late opening fail. A success would prove little here, whereas a failure that still
    // reached the skin would add an alert.
    devices.doorRefusal = "Too late.";
    executor.runAll();
    EXPECT_EQ(skin.alerts.size(), alerts);
}

// Camera events.

using events::CameraEvent;
using events::EventKind;
using events::EventPhase;

TEST_F(ViewerTest, MotionOnARecordersChannelBadgesItsTileUntilTenSecondsAfterItEnds)
{
    start();
    viewer->devices().save(recorder(4), "nvr-pw", true);
    viewer->devices().sheetClosed();
    ASSERT_EQ(devices.eventConnections["NVR"].size(), 1u);
    // The scripts keep hold of the connection, so this reference stays good for the whole test.
    auto& connection = *devices.eventConnections["NVR"].back();
    EXPECT_EQ(connection.password, "nvr-pw");
    connection.handlers.onConnected();
    // The badge checks below rest on this: tile 2 shows channel 3, the one that reports motion.
    ASSERT_EQ(skin.plan().tiles[2].channel, 3);

    // A heartbeat's stop of nothing is no event.
    connection.send({{1, EventKind::videoLost, EventPhase::stop}});
    EXPECT_TRUE(viewer->events().log().empty());

    connection.send({{3, EventKind::motion, EventPhase::start}});
    // Asks the tile anew on each call, since the badge depends on the clock as well as on the
    // events.
    const auto badge = [this](int tile) { return viewer->wall().tile(tile).look().eventBadge; };
    EXPECT_EQ(badge(2), (EventBadge{"Motion", "Camera event: Motion, going on now."}));
    EXPECT_EQ(badge(0), EventBadge{});
    EXPECT_EQ(badge(3), EventBadge{});

    clock.advance(30s);
    connection.send({{3, EventKind::motion, EventPhase::stop}});
    // The text stays while the description changes from going on to ended; the ten seconds start
    // now, not with the start of the motion.
    EXPECT_EQ(badge(2), (EventBadge{"Motion", "Camera event: Motion, ended moments ago."}));
    clock.advance(9s);
    EXPECT_EQ(badge(2).text, "Motion");
    // 9 s and 1 s make the ten seconds after the end, and at exactly ten the badge is gone.
    clock.advance(1s);
    EXPECT_EQ(badge(2), EventBadge{});

    // Start and stop are one record that changes its state, not two entries.
    ASSERT_EQ(viewer->events().log().size(), 1u);
    const EventRecord& record = viewer->events().log().front();
    EXPECT_EQ(record.deviceName, "Shop");
    EXPECT_EQ(record.channel, 3);
    EXPECT_EQ(record.kind, EventKind::motion);
    EXPECT_FALSE(record.active);
    // Nothing ticks once no event is left.
    EXPECT_EQ(clock.running(), 0u);
}

// Hikvision repeats an alert while it lasts and sends no end for most kinds; a device may start
// an event and never stop it. A storm of repeats is one event.
TEST_F(ViewerTest, RepeatedEventsAreOneAndEventsWithoutEndEndByThemselves)
{
    start();
    viewer->devices().save(recorder(4), "nvr-pw", true);
    viewer->devices().sheetClosed();
    auto& connection = *devices.eventConnections["NVR"].back();
    connection.handlers.onConnected();

    std::vector<CameraEvent> storm(1000, CameraEvent{1, EventKind::lineCrossed, EventPhase::pulse});
    connection.send(storm);
    // Two seconds into the event the second storm arrives. It opens no new record, but the time
    // left is counted from it.
    clock.advance(2s);
    connection.send(storm);
    EXPECT_EQ(viewer->events().log().size(), 1u);
    // This is kPulseLasts + 1 s after the first storm. Had the second one not renewed the event,
    // it would be over by now.
    clock.advance(CameraEvents::kPulseLasts - 1s);
    EXPECT_TRUE(viewer->events().log().front().active);
    clock.advance(1s);
    EXPECT_FALSE(viewer->events().log().front().active);
    EXPECT_EQ(viewer->wall().tile(0).look().eventBadge.text, "Line crossed");

    // A start without a stop: what ends this event is the limit kLongestEvent, checked one second
    // before it and at it.
    connection.send({{2, EventKind::tampering, EventPhase::start}});
    clock.advance(CameraEvents::kLongestEvent - 1s);
    EXPECT_TRUE(viewer->events().log().front().active);
    clock.advance(1s);
    EXPECT_FALSE(viewer->events().log().front().active);
    clock.advance(CameraEvents::kBadgeLinger);
    EXPECT_EQ(viewer->wall().tile(1).look().eventBadge, EventBadge{});
    // One record for the crossed line and one for the tampering, out of 2001 reported events.
    EXPECT_EQ(viewer->events().log().size(), 2u);
}

TEST_F(ViewerTest, EventListenersFollowTheDevicesAddressAndLoginNotItsName)
{
    start();
    viewer->devices().save(recorder(4), "nvr-pw", true);
    viewer->devices().sheetClosed();
    // A reference to the list itself, because the saves below append to it and the checks compare
    // its size.
    auto& connections = devices.eventConnections["NVR"];
    ASSERT_EQ(connections.size(), 1u);

    model::Device renamed = recorder(4);
    renamed.name = "Corner shop";
    viewer->devices().save(renamed, "nvr-pw", false);
    EXPECT_EQ(connections.size(), 1u);
    EXPECT_FALSE(connections[0]->stopped);

    const std::pair<const char*, std::function<void(model::Device&)>> edits[] = {
        {"address", [](model::Device& d) { d.host = "127.0.0.9"; }},
        {"port", [](model::Device& d) { d.httpPort = 8080; }},
        {"user", [](model::Device& d) { d.username = "viewer"; }},
    };
    // Edits pile up on the same device, so each save differs from the one before in a single field
    // and shows that this field alone brings a new connection.
    for (const auto& [name, edit] : edits) {
        SCOPED_TRACE(name);
        edit(renamed);
        const std::size_t before = connections.size();
        viewer->devices().save(renamed, "nvr-pw", false);
        ASSERT_EQ(connections.size(), before + 1);
        // The connection that was the latest before the save. It must be stopped, or the device
        // would report its events twice.
        EXPECT_TRUE(connections[before - 1]->stopped);
    }
    viewer->devices().save(renamed, "new-pw", false);
    EXPECT_TRUE(connections[connections.size() - 2]->stopped);
    EXPECT_EQ(connections.back()->password, "new-pw");

    // Door stations ring instead; they get no second connection.
    viewer->devices().save(doorStation(), "door-pw", true);
    // count() looks without touching; the map's [] would create an entry for the station and spoil
    // the check.
    EXPECT_FALSE(devices.eventConnections.count("VTO"));

    viewer->run(command(Command::removeDevice, "NVR"));
    skin.answer(true);
    EXPECT_TRUE(connections.back()->stopped);
    // No listener is left under any id: the recorder's has gone, and the station never had one.
    EXPECT_EQ(viewer->events().listenerIDs(), std::vector<std::string>{});
}

TEST_F(ViewerTest, EventListenersRetryWithAGrowingDelayAndNotAfterARefusedLogin)
{
    start();
    viewer->devices().save(recorder(4), "nvr-pw", true);
    viewer->devices().sheetClosed();
    auto& connections = devices.eventConnections["NVR"];

    // Unreachable again and again: 5 s, then doubling, never past a minute, never sooner.
    for (const int wait : {5, 10, 20, 40, 60, 60}) {
        SCOPED_TRACE(wait);
        const std::size_t before = connections.size();
        // Ends the latest connection without its ever having reported onConnected, which is what
        // makes the delay grow.
        connections.back()->handlers.onEnd(EventsEnd::lost);
        // After 40 s doubling would give 80, so the limit of a minute takes over, and the sixth
        // failure stays at it.
        EXPECT_EQ(viewer->events().retryDelay("NVR"), std::chrono::seconds(wait));
        // One millisecond short of the delay nothing may have happened yet; the next millisecond
        // brings the connection.
        clock.advance(std::chrono::seconds(wait) - 1ms);
        EXPECT_EQ(connections.size(), before);
        clock.advance(1ms);
        EXPECT_EQ(connections.size(), before + 1);
    }
    // A connection that lasted starts the delays over.
    connections.back()->handlers.onConnected();
    // The device must stay connected this long before the delays start over; otherwise one that
    // accepts and drops at once would be tried every few seconds.
    clock.advance(CameraEvents::kSteadyConnection);
    connections.back()->handlers.onEnd(EventsEnd::lost);
    EXPECT_EQ(viewer->events().retryDelay("NVR"), CameraEvents::kFirstRetry);
    // Brings the retry about, so that the refusal below comes from a fresh connection.
    clock.advance(CameraEvents::kFirstRetry);

    // A refused login is never tried again on its own, and a late report of a connection that
    // was replaced changes nothing.
    const auto refused = connections.back();
    refused->handlers.onEnd(EventsEnd::refused);
    // Lost would normally start a retry. After the refusal it must not, or the wrong password
    // would be sent again.
    refused->handlers.onEnd(EventsEnd::lost);
    const std::size_t count = connections.size();
    // Far longer than the one-minute limit, so any planned retry would have shown itself.
    clock.advance(std::chrono::hours(1));
    EXPECT_EQ(connections.size(), count);
    EXPECT_EQ(viewer->events().watchState("NVR"), CameraEvents::WatchState::refused);
    // New credentials are worth one more try.
    viewer->devices().save(recorder(4), "right-pw", false);
    EXPECT_EQ(connections.size(), count + 1);
    EXPECT_EQ(connections.back()->password, "right-pw");
}

// Unlike the other makers it sets the stream addresses, one for the main and one for the sub
// stream, as an ONVIF camera's are part of the device here.
model::Device onvifCamera()
{
    model::Device device;
    device.id = "CAM";
    device.name = "Yard";
    device.brand = model::Brand::onvif;
    device.host = "127.0.0.4";
    device.channelCount = 1;
    device.onvifMain = {"rtsp://127.0.0.4/main"};
    device.onvifSub = {"rtsp://127.0.0.4/sub"};
    return device;
}

TEST_F(ViewerTest, TheEventsWindowListsFiltersAndOpensRecordingsOfRecorders)
{
    // Fixes the wall time, so the moment at which a recording opens can be checked to the second.
    clock.wall = Clock::TimePoint(std::chrono::seconds(1'800'000'000));
    start();
    viewer->devices().save(recorder(4), "nvr-pw", true);
    viewer->devices().save(onvifCamera(), "cam-pw", true);
    auto& nvr = *devices.eventConnections["NVR"].back();
    auto& cam = *devices.eventConnections["CAM"].back();

    nvr.send({{3, EventKind::motion, EventPhase::start}});
    clock.advance(1s);
    cam.send({{1, EventKind::motion, EventPhase::start}});
    clock.advance(1s);
    // Channel 0 is the device as a whole, which the list shows as "Whole device".
    nvr.send({{0, EventKind::storageFailure, EventPhase::start},
              {2, EventKind::lineCrossed, EventPhase::pulse}});
    EXPECT_GT(skin.eventRedraws, 0);

    EventList& list = viewer->eventList();
    // One line per row, so that a single comparison checks content, order and whether a
    // double-click would open a recording.
    const auto summary = [&list] {
        std::vector<std::string> lines;
        for (const auto& row : list.rows())
            lines.push_back(row.device + "/" + row.camera + "/" + row.kind + "/" + row.state +
                            (row.opensRecordings ? "/recordings" : ""));
        return lines;
    };
    // Newest first. Of the two events that came in one batch, the later one in the batch stands on
    // top.
    EXPECT_EQ(summary(), (std::vector<std::string>{
                             "Shop/Camera 2/Line crossed/Active/recordings",
                             "Shop/Whole device/Storage failure/Active",
                             "Yard/Yard/Motion/Active",
                             "Shop/Camera 3/Motion/Active/recordings",
                         }));
    const auto choices = list.deviceChoices();
    // The entry for all devices and one for each of the two.
    ASSERT_EQ(choices.size(), 3u);
    EXPECT_EQ(choices[0].title, "All Devices");
    list.setDeviceFilter("NVR");
    // Both filters apply together: NVR leaves three rows, motion leaves two, and one row passes
    // both.
    list.setKindFilter(EventKind::motion);
    EXPECT_EQ(summary(), (std::vector<std::string>{"Shop/Camera 3/Motion/Active/recordings"}));
    list.setDeviceFilter({});
    list.setKindFilter(std::nullopt);

    // A double-click plays the recorder's channel from shortly before the event.
    const auto rows = list.rows();
    // The oldest row, the motion on channel 3 that arrived before the clock first moved, at
    // 1'800'000'000. Playing begins ten seconds earlier.
    viewer->eventActivated(rows[3].serial);
    viewer->eventActivated(rows[2].serial); // the ONVIF camera keeps no recordings we can play
    viewer->eventActivated(rows[1].serial); // nor has the whole device a camera
    EXPECT_EQ(skin.recordingsOpened,
              std::vector<std::string>{"NVR:3@" + std::to_string(1'800'000'000 - 10)});

    EXPECT_TRUE(viewer->run(command(Command::showEvents)));
    EXPECT_EQ(skin.eventWindows, 1);
}

TEST_F(ViewerTest, NotificationsOnlyWhenChosenOncePerCameraAMinuteAndTheClickEnlargesIt)
{
    std::vector<std::string> notes;
    start();
    viewer->setNotifier([&notes](const std::string& title, const std::string& body) {
        notes.push_back(title + " | " + body);
    });
    model::Device shop = recorder(4);
    viewer->devices().save(shop, "nvr-pw", true);
    auto* nvr = devices.eventConnections["NVR"].back().get();
    nvr->send({{3, EventKind::motion, EventPhase::start}});
    // Notifications have to be chosen per device, and this one has not been asked to send them.
    EXPECT_TRUE(notes.empty());

    shop.notifyEvents = true;
    // The name now holds an escape character. The notification has to spell it out as \x1b instead
    // of passing it on raw.
    shop.name = "Shop\x1b[31m";
    viewer->devices().save(shop, "nvr-pw", false);
    ASSERT_EQ(devices.eventConnections["NVR"].size(), 1u); // the choice keeps the listener
    // A storm of starts and stops on one camera within the minute: one notification.
    for (int i = 0; i < 20; ++i) {
        nvr->send({{2, EventKind::motion, EventPhase::start}});
        nvr->send({{2, EventKind::motion, EventPhase::stop}});
        // Twenty rounds of 2 s are 40 s, so the whole storm falls within the minute after the
        // first notification.
        clock.advance(2s);
    }
    // Another camera of the same recorder has a minute of its own, so this one is announced at
    // once.
    nvr->send({{4, EventKind::videoLost, EventPhase::start}});
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0], "Motion \u2013 Shop\\x1b[31m \u2013 Camera 2 | Shop\\x1b[31m \u2013 "
                        "Camera 2 reported motion.");
    EXPECT_EQ(notes[1].substr(0, 14), "Video lost \u2013");
    // 40 s and 21 s make 61 s since channel 2 was last announced, just past the minute.
    clock.advance(21s);
    nvr->send({{2, EventKind::motion, EventPhase::start}});
    EXPECT_EQ(notes.size(), 3u);

    // The click shows the camera of the last notification, enlarged.
    viewer->wall().run(command(Command::setLayout, {}, 16));
    viewer->notificationClicked();
    // An optional tile position. The last notification was about channel 2, so the tile it names
    // must show that channel.
    const auto maximized = viewer->wall().state().maximized();
    ASSERT_TRUE(maximized);
    const auto slot = viewer->wall().state().slot(*maximized);
    ASSERT_TRUE(slot);
    EXPECT_EQ(slot->deviceID, "NVR");
    EXPECT_EQ(slot->channel, 2);
}

// Against the lab's recorder, through the real event stream: motion on channel 3 badges tile 3
// within a second, clears 10 s after it ends, is listed, and a storm of it notifies once.
TEST_F(ViewerTest, MotionOfTheLabsRecorderReachesTheWallTheListAndOneNotification)
{
    test::LabProcess lab({"--device", "nvr=dahua-nvr,channels=4"});
    // start() reads this pointer, so it has to be set first.
    link = &realDevices();
    std::vector<std::string> notes;
    start();
    viewer->setNotifier(
        [&notes](const std::string& title, const std::string&) { notes.push_back(title); });
    model::Device nvr = lab.savedDevice("nvr");
    nvr.id = "NVR";
    nvr.name = "Shop";
    nvr.channelCount = 4;
    nvr.notifyEvents = true;
    viewer->devices().save(nvr, lab.device("nvr").at("password").get<std::string>(), true);
    viewer->devices().sheetClosed();

    // Turns the main loop in slices of 10 ms of real time until the condition holds or patience
    // runs out. The condition is asked once more at the end, so one met in the last slice still
    // counts.
    const auto pumpUntil = [this](const std::function<bool()>& done,
                                  std::chrono::milliseconds patience) {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (!done() && std::chrono::steady_clock::now() < deadline)
            RunLoop::main().runUntil(std::chrono::steady_clock::now() + 10ms);
        return done();
    };
    // An event sent before the viewer's stream is connected would reach nobody, so the test first
    // waits until the lab counts one.
    ASSERT_TRUE(pumpUntil(
        [&] { return lab.get("/devices/nvr/streams").value("eventStreams", 0) >= 1; }, 10s));
    // The device counts from 0, so index 2 is channel 3. The result is the number of connections
    // that were given the event.
    const auto event = [&lab](const char* action) {
        return lab
            .post("/devices/nvr/event",
                  nlohmann::json{{"code", "VideoMotion"}, {"action", action}, {"index", 2}})
            .value("delivered", 0);
    };
    const auto badge = [this] { return viewer->wall().tile(2).look().eventBadge.text; };

    ASSERT_EQ(event("Start"), 1);
    EXPECT_TRUE(pumpUntil([&] { return badge() == "Motion"; }, 1s));
    EXPECT_EQ(viewer->wall().tile(1).look().eventBadge.text, "");

    // The device repeats itself: still one event, one notification.
    for (int i = 0; i < 50; ++i) {
        // The motion from before is still going on, so each round ends it first and then begins it
        // anew.
        event("Stop");
        event("Start");
    }
    ASSERT_EQ(event("Stop"), 1);
    ASSERT_TRUE(pumpUntil(
        [&] {
            // The first start and the fifty in the loop make 51 records. The last Stop leaves the
            // newest, at the front, inactive; waiting for both shows that everything has arrived.
            const auto& log = viewer->events().log();
            return log.size() == 51 && !log.front().active;
        },
        5s));
    // The fake clock has stood still throughout, so all 51 starts fall into the same minute.
    EXPECT_EQ(notes.size(), 1u);
    EXPECT_EQ(badge(), "Motion");
    // The badge's ten seconds belong to the fake clock and pass at once, although the events came
    // in real time.
    clock.advance(CameraEvents::kBadgeLinger);
    EXPECT_EQ(badge(), "");

    const auto rows = viewer->eventList().rows();
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.front().camera, "Camera 3");
    EXPECT_EQ(rows.front().kind, "Motion");
    EXPECT_TRUE(rows.front().opensRecordings);
    // Ends the viewer while the lab and notes still exist. Both are locals and would be gone by
    // the time the fixture's destructor resets it.
    viewer.reset();
}

// Against the lab, through the real RTSP client: the ONVIF camera with a back channel gets Talk
// and hears the microphone's tone; the Hikvision camera, which answers the back-channel header
// with 551, gets no button.
TEST_F(ViewerTest, TheLabsCameraWithABackChannelTalksAndTheLabHearsTheMicrophone)
{
    test::LabProcess lab({"--device", "talk=onvif-camera,backchannel=pcma,fps=5", "--device",
                          "plain=hikvision-camera,fps=5,http=off"});
    link = &realDevices();
    auto tone = std::make_shared<ToneMicrophone>();
    microphone = tone;
    start();
    model::Device talker = lab.savedDevice("talk");
    talker.id = "TALK";
    for (const char* quality : {"main", "sub"}) {
        // A reference, so that the assignment below changes the device itself: the main address in
        // the first round, the sub address in the second.
        auto& addresses = std::string(quality) == "main" ? talker.onvifMain : talker.onvifSub;
        addresses = {lab.device("talk").at("streams").at("1").at(quality).get<std::string>()};
    }
    model::Device plain = lab.savedDevice("plain");
    plain.id = "PLAIN";
    const auto password = [&lab](const char* name) {
        return lab.device(name).at("password").get<std::string>();
    };
    viewer->devices().save(talker, password("talk"), true);
    viewer->devices().sheetClosed();
    viewer->run(command(Command::setLayout, {}, 4));
    viewer->devices().save(plain, password("plain"), true);
    viewer->devices().sheetClosed();
    // The checks are the worker's: here the test's thread, with the main thread's hops after.
    executor.runAll();
    EXPECT_EQ(viewer->backChannels().state("TALK"), BackChannels::State::offered)
        << viewer->backChannels().sentence("TALK");
    EXPECT_EQ(viewer->backChannels().state("PLAIN"), BackChannels::State::notOffered);
    EXPECT_EQ(viewer->backChannels().sentence("PLAIN"),
              "This device doesn't support talking from the app");
    EXPECT_TRUE(viewer->wall().tile(0).look().intercomBar);
    EXPECT_FALSE(viewer->wall().tile(0).look().openDoorButton);
    EXPECT_FALSE(viewer->wall().tile(1).look().intercomBar);

    // The RTSP client works in real time on its own, so the test keeps the main loop turning until
    // its reports have come through.
    const auto pumpUntil = [](const std::function<bool()>& done,
                              std::chrono::milliseconds patience) {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (!done() && std::chrono::steady_clock::now() < deadline)
            RunLoop::main().runUntil(std::chrono::steady_clock::now() + 20ms);
        return done();
    };
    // Now and then GStreamer's back channel delivers nothing for a session (a raw client sees the
    // same); hanging up and talking again gives it another chance.
    nlohmann::json packets = nlohmann::json::array();
    // Stops as soon as one session has brought 25 packets, half a second of sound at 20 ms each,
    // and gives up after three.
    for (int attempt = 1; attempt <= 3 && packets.size() < 25; ++attempt) {
        SCOPED_TRACE(attempt);
        // Empties the lab's record, so packets of an earlier attempt do not count towards this
        // one.
        lab.post("/devices/talk/clear");
        viewer->wall().tile(0).talkPressed();
        // Two buttons, Mute and Hang Up, are the sign that the talk is running. If it does not get
        // there, the last alert is printed as the reason.
        ASSERT_TRUE(pumpUntil([this] { return skin.banner && skin.buttons().size() == 2; }, 20s))
            << (skin.alerts.empty() ? "" : skin.alerts.back().informative);
        EXPECT_EQ(skin.buttons(), (std::vector<std::string>{"Mute", "Hang Up"}));
        EXPECT_EQ(viewer->wall().tile(0).look().talkTitle, "Hang Up");
        // Running out of time is no failure here: too few packets lead to another attempt, and the
        // check after the loop decides.
        pumpUntil(
            [&] {
                packets = lab.get("/devices/talk/backchannel")["packets"];
                return packets.size() >= 25;
            },
            5s);
        // Hangs up in either case, so the next attempt begins with a new session.
        viewer->wall().tile(0).talkPressed();
        EXPECT_FALSE(viewer->calls().talkDeviceID());
    }
    ASSERT_GE(packets.size(), 25u);
    for (std::size_t i = 0; i < 25; ++i) {
        SCOPED_TRACE(i);
        // 8 is the RTP payload type for A-law, the pcma the lab's camera was started with.
        EXPECT_EQ(packets[i].at("payloadType").get<int>(), 8);
        // 20 ms at 8000 samples a second and one byte per sample.
        EXPECT_EQ(packets[i].at("payloadBytes").get<int>(), 160);
        // A tone spreads over many A-law codes; silence would be one.
        EXPECT_GT(packets[i].at("distinctBytes").get<int>(), 20);
    }
    const auto talkRequests = lab.get("/devices/talk/rtsp")["requests"];
    // Takes the first DESCRIBE that succeeded; one answered with a request to log in does not show
    // what was accepted.
    const auto describe = std::find_if(talkRequests.begin(), talkRequests.end(), [](const auto& r) {
        return r.value("method", "") == "DESCRIBE" && r.value("status", 0) == 200;
    });
    ASSERT_NE(describe, talkRequests.end());
    // The header has to be on the request that was accepted, since it is what makes the camera
    // offer its back channel.
    EXPECT_EQ(describe->value("require", ""), RTSPClient::kBackChannelTag);
    // As the lab is a local of this test, the viewer must close its streams before the lab goes.
    viewer.reset();
}

} // namespace
} // namespace kestrin::window
