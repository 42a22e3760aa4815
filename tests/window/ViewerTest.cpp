#include "window/Viewer.h"

#include "model/DeviceStore.h"
#include "model/Keychain.h"
#include "support/FakeClock.h"
#include "support/FakeExecutor.h"
#include "window/DiscoveryList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace kestrin::window {
namespace {

using streaming::RTSPClient;
using namespace std::chrono_literals;

struct QuietChannel final : intercom::TalkChannel {
    RTSPClient::EventHandler handler;
    bool stopped = false;
    void start(RTSPClient::EventHandler onEvent) override { handler = std::move(onEvent); }
    void stop() override
    {
        handler = {};
        stopped = true;
    }
    void send(std::span<const std::int16_t>) override {}
    int inRate() const override { return 8000; }
    int outRate() const override { return 8000; }
};

struct QuietAudio final : intercom::TalkAudio {
    bool open = false;
    void start(int, int, intercom::MicHandler) override { open = true; }
    void play(std::span<const std::int16_t>) override {}
    void stop() override { open = false; }
};

struct ScriptedRing final : RingSource {
    std::function<void()> onRing;
    bool stopped = false;
    void stop() override { stopped = true; }
};

// Door stations and recorders as scripts: what they were asked, and what they answer.
struct ScriptedDevices final : DeviceLink {
    std::vector<std::string> doorsOpened;
    std::optional<std::string> doorRefusal;
    std::map<std::string, model::ChannelList> channelLists;
    std::map<std::string, std::shared_ptr<ScriptedRing>> rings;
    std::shared_ptr<QuietChannel> channel = std::make_shared<QuietChannel>();

    void openDoor(const model::Device& device, const std::string& password) override
    {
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
    std::shared_ptr<intercom::TalkChannel> talkChannel(const model::Device&,
                                                       const std::string&) override
    {
        return channel;
    }
    std::shared_ptr<RingSource> listen(const model::Device& device, const std::string&,
                                       std::function<void()> onRing) override
    {
        auto ring = std::make_shared<ScriptedRing>();
        ring->onRing = std::move(onRing);
        rings[device.id] = ring;
        return ring;
    }
};

struct MemoryLogin final : StartAtLogin {
    bool enabled = false;
    std::optional<Failure> refusal;
    bool isEnabled() const override { return enabled; }
    std::optional<Failure> set(bool on) override
    {
        if (refusal) return refusal;
        enabled = on;
        return std::nullopt;
    }
};

// The skin as a log of what it was asked to draw; questions wait for the test to answer them.
struct RecordingSkin final : ViewerSkin {
    std::vector<WallPlan> plans;
    std::vector<Alert> alerts;
    std::optional<Banner> banner;
    bool bannerVisible = false;
    int ringSounds = 0;
    int urgentFronts = 0;
    std::vector<Confirmation> questions;
    std::function<void(bool)> answer;
    std::vector<EditorRequest> editors;
    std::vector<bool> discoveries;
    int qrChoosers = 0;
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

    const WallPlan& plan() const { return plans.back(); }
    std::vector<std::string> buttons() const
    {
        std::vector<std::string> titles;
        for (const auto& button : banner->buttons)
            titles.push_back(button.title);
        return titles;
    }
};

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
    ViewerTest()
        : m_folder(std::filesystem::temp_directory_path() /
                   ("viewer-test-" + std::to_string(::getpid()) + "-" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name()))
    {
        std::filesystem::remove_all(m_folder);
        std::filesystem::create_directories(m_folder);
        RunLoop::main().runUntil(std::chrono::steady_clock::now());
    }
    ~ViewerTest() override
    {
        viewer.reset();
        std::filesystem::remove_all(m_folder);
    }

    void start()
    {
        store = std::make_unique<model::DeviceStore>(m_folder, keychain);
        viewer = std::make_unique<Viewer>(
            ViewerServices{executor,
                           clock,
                           settings,
                           *store,
                           devices,
                           login,
                           [this] {
                               audio = std::make_shared<QuietAudio>();
                               return audio;
                           },
                           {},
                           [this](const PTZTarget&, bool, std::function<void(const std::string&)>) {
                               ++ptzMoves;
                           }},
            skin);
        viewer->start();
        viewer->wall().setShowing(true);
    }
    void runMainTasks() { RunLoop::main().runUntil(std::chrono::steady_clock::now()); }
    void press(const std::string& title)
    {
        ASSERT_TRUE(skin.banner);
        const auto& buttons = skin.banner->buttons;
        const auto button = std::find_if(buttons.begin(), buttons.end(),
                                         [&](const BannerButton& b) { return b.title == title; });
        ASSERT_NE(button, buttons.end()) << title;
        const auto action = button->action;
        clock.advance(DoorCalls::kBannerArming);
        action();
    }
    MenuItem command(Command what, std::string deviceID = {}, int tag = 0)
    {
        MenuItem item;
        item.command = what;
        item.deviceID = std::move(deviceID);
        item.tag = tag;
        return item;
    }

    std::filesystem::path m_folder;
    std::shared_ptr<model::MemoryKeychain> keychain = std::make_shared<model::MemoryKeychain>();
    test::FakeExecutor executor;
    test::FakeClock clock;
    MemorySettings settings;
    ScriptedDevices devices;
    MemoryLogin login;
    std::shared_ptr<QuietAudio> audio;
    int ptzMoves = 0;
    RecordingSkin skin;
    std::unique_ptr<model::DeviceStore> store;
    std::unique_ptr<Viewer> viewer;
};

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
    const auto stationTile = [this] {
        const auto& tiles = skin.plan().tiles;
        return *std::find_if(tiles.begin(), tiles.end(),
                             [](const TilePlan& tile) { return tile.deviceID == "VTO"; });
    };
    EXPECT_TRUE(stationTile().plays);
    EXPECT_EQ(skin.buttons(), (std::vector<std::string>{"Answer", "Open Door", "Ignore"}));

    press("Answer");
    ASSERT_TRUE(devices.channel->handler);
    devices.channel->handler(RTSPClient::Event::talkReady());
    runMainTasks();
    EXPECT_TRUE(audio && audio->open);
    EXPECT_EQ(skin.banner->text, "\U0001F399  Talking with Front gate");
    EXPECT_TRUE(stationTile().isTalking);
    EXPECT_EQ(stationTile().talkTitle, "Hang Up");

    // The banner's door button opens without a question; the answer comes from the worker.
    press("Open Door");
    EXPECT_TRUE(skin.questions.empty());
    EXPECT_TRUE(devices.doorsOpened.empty());
    executor.runAll();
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
    skin.answer(true);
    executor.runAll();
    ASSERT_FALSE(skin.alerts.empty());
    EXPECT_EQ(skin.alerts.back(),
              (Alert{"The door didn't open", "The door station refused to open the door."}));
}

TEST_F(ViewerTest, AddSaveAndRemoveADevice)
{
    start();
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
    EXPECT_EQ(skin.plan().tiles[0].password, "nvr-pw");

    // Removing asks, and Cancel keeps everything.
    viewer->run(command(Command::removeDevice, "NVR"));
    ASSERT_EQ(skin.questions.size(), 1u);
    EXPECT_EQ(skin.questions[0].message, "Remove \u201CShop\u201D?");
    EXPECT_TRUE(skin.questions[0].destructive);
    skin.answer(false);
    EXPECT_EQ(store->devices().size(), 1u);

    // The menu bar's Remove acts on the sidebar's selection.
    viewer->sidebarSelectionChanged(SidebarNode{0, 0});
    viewer->run(command(Command::removeSelectedDevice));
    ASSERT_EQ(skin.questions.size(), 2u);
    skin.answer(true);
    EXPECT_TRUE(store->devices().empty());
    EXPECT_EQ(store->password("NVR"), "");
    for (const auto& tile : skin.plan().tiles)
        EXPECT_FALSE(tile.plays);
    EXPECT_GT(skin.devicesChangedCount, 0);
}

// A locked keyring: the device is listed, the user hears that its password was not kept, and a
// removal the keyring refuses leaves the device and its tiles in place.
TEST_F(ViewerTest, AKeyringThatRefusesIsSaidAndLosesNothing)
{
    start();
    keychain->setAvailable(false);
    viewer->devices().save(recorder(1), "nvr-pw", true);
    ASSERT_EQ(skin.alerts.size(), 1u);
    EXPECT_EQ(skin.alerts[0].message, "The device could not be saved completely.");
    EXPECT_EQ(store->devices().size(), 1u);
    viewer->wall().alertDismissed();
    viewer->devices().sheetClosed();

    keychain->setAvailable(true);
    viewer->devices().save(recorder(1), "nvr-pw", false); // the password reaches it now
    keychain->setAvailable(false);
    viewer->run(command(Command::removeDevice, "NVR"));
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
    viewer->run(command(Command::setLayout, {}, 4));
    EXPECT_EQ(skin.plan().pageLabel, "1/3");
    viewer->run(command(Command::nextPage));
    EXPECT_EQ(skin.plan().pageLabel, "2/3");
    EXPECT_EQ(skin.plan().tiles[0].channel, 5);
    EXPECT_EQ(skin.plan().tiles[0].quality, model::StreamQuality::sub);

    viewer->wall().tileDoubleClicked(1);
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
    viewer->devices().windowReady();
    runMainTasks();
    ASSERT_EQ(skin.discoveries, std::vector<bool>{true});

    discovery::Discovery::Found found;
    found.host = "127.0.0.9";
    found.brand = model::Brand::dahua;
    found.kind = "Camera";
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
    viewer->run(command(Command::qrFromClipboard));
    ASSERT_EQ(skin.alerts.size(), 1u);
    EXPECT_EQ(skin.alerts[0].message, "No image in the clipboard");
    viewer->wall().alertDismissed();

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
        model::DeviceStore seed(m_folder, keychain);
        seed.save(recorder(2), "pw");
        model::Device moved = recorder(2);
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
    start();
    // The device changes address while its list is being read: that answer is stale.
    model::Device edited = *store->device("OLD");
    edited.host = "127.0.0.5";
    store->save(edited, "pw");
    executor.runAll();
    EXPECT_EQ(store->device("NVR")->channelCount, 3);
    EXPECT_EQ(store->device("NVR")->channelName(3), "Yard");
    EXPECT_EQ(store->device("OLD")->channelCount, 2);
}

TEST_F(ViewerTest, StartAtLoginIsOfferedOnceAfterTheFirstDoorStation)
{
    start();
    viewer->devices().save(recorder(1), "", true);
    runMainTasks();
    EXPECT_TRUE(skin.questions.empty());

    viewer->devices().save(doorStation(), "", true);
    runMainTasks();
    ASSERT_EQ(skin.questions.size(), 1u);
    EXPECT_EQ(skin.questions[0].proceed, kLoginOfferAccept);
    EXPECT_EQ(skin.questions[0].decline, kLoginOfferDecline);
    login.refusal = Failure("The autostart folder is read-only.", false);
    skin.answer(true);
    ASSERT_EQ(skin.alerts.size(), 1u);
    EXPECT_EQ(skin.alerts[0],
              (Alert{kLoginToggleFailed, "The autostart folder is read-only.", true}));

    model::Device second = doorStation();
    second.id = "VTO2";
    viewer->devices().save(second, "", true);
    runMainTasks();
    EXPECT_EQ(skin.questions.size(), 1u);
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
    const std::size_t alerts = skin.alerts.size();
    viewer.reset();
    devices.doorRefusal = "Too late.";
    executor.runAll();
    EXPECT_EQ(skin.alerts.size(), alerts);
}

} // namespace
} // namespace kestrin::window
