/*
 * Drives the model of the camera wall with commands, clicks, drops and stream events, and checks
 * the plans, stored settings and outgoing calls that result. The fixture hands itself to the model
 * as skin and call control and records what it is told, while a callback records the PTZ commands.
 * Background work waits in the fake executor until a test calls runAll, which lets a test change
 * the wall between a request and its result. Sidebar nodes name devices by their index in the
 * catalog, and a test that edits the catalog has to call storeChanged itself.
 */
#include "window/MainWindowModel.h"

#include "support/EncodedStream.h"
#include "support/FakeClock.h"
#include "support/FakeExecutor.h"
#include "support/FakeStreamSource.h"
#include "support/Fixtures.h"
#include "support/WallDevices.h"
#include "window/DeviceCatalog.h"

#include <gtest/gtest.h>

namespace kestrin::window {
namespace {

using ptz::PTZDirection;

using test::command;
using test::device;

// One PTZ command as it reached the sending callback, with start true for a press and false for
// the release. The target is copied out, so it can be compared after the tile has changed.
struct SentPTZ {
    std::string deviceID;
    int channel;
    PTZDirection direction;
    bool start;
};

// The fixture is the skin and the door calls as the wall sees them.
class MainWindowModelTest : public ::testing::Test, public WallSkin, public CallControl
{
protected:
    MemoryCatalog catalog;
    MemorySettings settings;
    test::FakeClock clock;
    test::FakeExecutor executor;
    test::FakeStreams streams;
    // Declared after the catalog, settings, clock, executor and streams it was built with, so it
    // is destroyed before them.
    std::unique_ptr<MainWindowModel> model;
    std::vector<WallPlan> plans;
    std::vector<Alert> shown;
    std::vector<SentPTZ> ptz;
    // Kept so that a test can report a failure at a moment of its choice, even after the model is
    // destroyed.
    std::function<void(const std::string&)> lastPTZError;
    // The answer to talkDeviceID. Tests set it by hand to pretend a call is on, and hangUp clears
    // it.
    std::optional<std::string> talking;
    int hangUps = 0;
    int beeps = 0;
    std::vector<std::string> banners;
    std::vector<std::pair<std::string, bool>> doors;
    std::optional<std::pair<std::string, int>> playback;

    MainWindowModelTest()
    {
        // The order matters: SidebarNode{0, n} means channel n of NVR, and SidebarNode{1, 0} the
        // whole of CAM.
        catalog.list = {device("NVR", model::Brand::dahua, 4),
                        device("CAM", model::Brand::hikvision, 1)};
        // The fixture passes itself on while still in its own constructor. That works because its
        // members are initialized before this body runs, so callbacks already have somewhere to
        // record.
        model = std::make_unique<MainWindowModel>(
            catalog, settings, *this, *this, clock, executor, streams.factory(),
            [this](const PTZTarget& target, bool start,
                   std::function<void(const std::string&)> onError) {
                ptz.push_back({target.device.id, target.channel, target.direction, start});
                // A command without an error callback leaves the earlier one in place, so a
                // release can't wipe out what the press supplied.
                if (onError) lastPTZError = std::move(onError);
            });
        model->setShowing(true);
    }

    void applyPlan(const WallPlan& plan) override { plans.push_back(plan); }
    void showAlert(const Alert& alert) override { shown.push_back(alert); }
    void beep() override { ++beeps; }
    void devicesChanged() override {}
    void openPlayback(const model::Device& d, int channel) override { playback = {d.id, channel}; }

    std::optional<std::string> talkDeviceID() const override { return talking; }
    void toggleTalk(const std::string&) override {}
    void openDoor(const std::string& id, bool confirm) override { doors.emplace_back(id, confirm); }
    void hangUp() override
    {
        ++hangUps;
        talking.reset();
    }
    void flashBanner(const std::string& text) override { banners.push_back(text); }
};

TEST_F(MainWindowModelTest, ThreeDoubleClicksFillConsecutiveTiles)
{
    // Each double-click fills the selected tile and moves the selection on, so channels 1 to 3
    // land in tiles 0 to 2 and tile 3 is selected next.
    for (int channel = 1; channel <= 3; ++channel)
        model->sidebarDoubleClicked(SidebarNode{0, channel});
    const auto& plan = model->plan();
    for (int u = 0; u < 3; ++u) {
        EXPECT_TRUE(plan.tiles[static_cast<std::size_t>(u)].plays);
        EXPECT_EQ(plan.tiles[static_cast<std::size_t>(u)].channel, u + 1);
    }
    EXPECT_EQ(model->state().selected(), 3);
    EXPECT_TRUE(plan.tiles[3].isSelected);
    EXPECT_EQ(plan.tiles[3].hint, kEmptyTileHint);

    // At the last tile the selection stays and the next double-click replaces its camera.
    model->sidebarDoubleClicked(SidebarNode{0, 4});
    // CAM's single camera is in none of slots 0 to 3, so it is added as slot 4. With four tiles to
    // a page that is the first slot of page 1.
    model->sidebarDoubleClicked(SidebarNode{1, 0}); // a device: show all
    EXPECT_EQ(model->state().slots().size(), 5u);
    EXPECT_EQ(model->state().slots()[4], (Slot{"CAM", 1}));
    EXPECT_EQ(model->state().page(), 1);
}

TEST_F(MainWindowModelTest, SettingsAreWrittenOnlyWhenTheStateChanged)
{
    // Counted from here, so writes made while the model was set up don't matter.
    const int before = settings.writes;
    model->refresh();
    model->tileClicked(2); // selection is not stored
    EXPECT_EQ(settings.writes, before);
    model->sidebarDoubleClicked(SidebarNode{0, 1});
    EXPECT_EQ(settings.writes, before + 1);
    // The click had selected tile 2, so the camera went there. The empty slots before it are
    // stored as null to keep its position; the empty tile after it isn't stored.
    EXPECT_EQ(std::get<std::string>(settings.values["slots"]),
              R"([null,null,{"deviceID":"NVR","channel":1}])");
    model->run(command(Command::toggleHD));
    EXPECT_EQ(std::get<bool>(settings.values["hdInGrid"]), true);

    // A new window reads back what the first one left.
    MainWindowModel again(catalog, settings, *this, *this, clock);
    EXPECT_EQ(again.state().slots(), model->state().slots());
    EXPECT_TRUE(again.state().hdInGrid());
}

TEST_F(MainWindowModelTest, MinimizingStopsEveryTileAndHangsUpACall)
{
    model->run(command(Command::showAllCameras, 0, "NVR"));
    model->tilePTZ(0, PTZDirection::left, true);
    talking = "VTO";
    model->windowMinimized();
    for (const auto& tile : model->plan().tiles)
        EXPECT_FALSE(tile.plays);
    EXPECT_EQ(hangUps, 1);
    // One press and one stop: minimizing releases the held button on the user's behalf. The real
    // release that follows finds nothing held and sends nothing, so the device doesn't get a
    // second stop.
    ASSERT_EQ(ptz.size(), 2u);
    EXPECT_FALSE(ptz[1].start); // the held button's stop went out
    model->tilePTZ(0, PTZDirection::left, false);
    EXPECT_EQ(ptz.size(), 2u); // and only once

    model->windowRestored();
    EXPECT_TRUE(model->plan().tiles[0].plays);
    // hangUp cleared the talking device, so the tile comes back playing but without its talk mark.
    EXPECT_FALSE(model->plan().tiles[0].isTalking);
}

TEST_F(MainWindowModelTest, PTZReleaseGoesWhereThePressWent)
{
    model->sidebarDoubleClicked(SidebarNode{0, 2}); // tile 0: NVR channel 2
    model->tilePTZ(0, PTZDirection::zoomIn, true);
    // The tile is given another camera while the button is held.
    model->tileDropped(0, DropPayload{{}, "CAM|1"});
    model->tilePTZ(0, PTZDirection::zoomIn, false);
    ASSERT_EQ(ptz.size(), 2u);
    EXPECT_EQ(ptz[1].deviceID, "NVR");
    EXPECT_EQ(ptz[1].channel, 2);
    EXPECT_EQ(ptz[1].direction, PTZDirection::zoomIn);
    EXPECT_FALSE(ptz[1].start);

    // Presses on an empty tile or a channel below 1 send nothing.
    model->tilePTZ(3, PTZDirection::up, true);
    model->run(command(Command::clearAll));
    model->tilePTZ(0, PTZDirection::up, true);
    EXPECT_EQ(ptz.size(), 2u);
}

TEST_F(MainWindowModelTest, APTZErrorClosesThatTilesPadAndAlerts)
{
    model->run(command(Command::showAllCameras, 0, "NVR"));
    // Two pads are opened so that the test can tell closing the failing tile's pad from closing
    // them all.
    for (int tile : {1, 2})
        model->tile(tile).togglePTZ();
    model->tilePTZ(2, PTZDirection::up, true);
    // Calling an empty std::function throws, so the test stops here if no callback was handed
    // over.
    ASSERT_TRUE(lastPTZError);
    lastPTZError("The camera refused the command.");
    EXPECT_FALSE(model->tile(2).look().ptzPad);
    EXPECT_TRUE(model->tile(1).look().ptzPad);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0], (Alert{"Can't move this camera", "The camera refused the command."}));

    // An error arriving after the window went away does nothing.
    auto late = lastPTZError;
    model.reset();
    late("Too late.");
    EXPECT_EQ(shown.size(), 1u);
}

TEST_F(MainWindowModelTest, SnapshotKeepsTheTitleOfTheRequest)
{
    std::vector<std::string> savedAs;
    // Replaces the saver, so no picture is written to disk and the requested names can be
    // compared.
    model->snapshotSaver = [&](const streaming::Image&, const std::string& name) {
        savedAs.push_back(name);
        return std::filesystem::path("/p/" + name + ".jpg");
    };

    model->tileClicked(2);
    model->run(command(Command::saveSnapshot));
    // With no camera in the tile the command beeps and queues no work.
    EXPECT_EQ(beeps, 1);
    EXPECT_EQ(executor.pending(), 0u);

    model->sidebarDoubleClicked(SidebarNode{0, 1}); // tile 2
    test::TemporaryFolder folder;
    test::StreamRecipe recipe;
    recipe.frames = 3;
    for (const auto& sample : test::assembledSamples(recipe, folder.path()))
        streams.latest().emit(streaming::RTSPClient::Event::frame(sample));
    // The double-click moved the selection on from tile 2, so that tile has to be selected again.
    model->tileClicked(2);
    model->run(command(Command::saveSnapshot));
    ASSERT_EQ(executor.pending(), 1u);
    // Taken before the drop. The job is already queued at this point and must use this title, not
    // that of the camera shown when it runs.
    const std::string title = catalog.list[0].channelTitle(1);

    // The tile shows another camera by the time the picture arrives.
    model->tileDropped(2, DropPayload{{}, "CAM|1"});
    executor.runAll();
    EXPECT_EQ(savedAs, std::vector<std::string>{title});
    ASSERT_EQ(banners.size(), 1u);

    // The new camera has no picture yet; while that alert shows, the next one waits.
    model->run(command(Command::saveSnapshot));
    executor.runAll();
    // Tile 5 holds no camera, which raises a second alert. It is held back until alertDismissed,
    // so shown still has one entry here.
    model->run(command(Command::playbackTile, 5));
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].message, "No picture yet");
    model->alertDismissed();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1].message, "Choose a camera first");
}

TEST_F(MainWindowModelTest, RecordClipActsOnTheSelectedTileAndTheMenuNamesItsState)
{
    test::TemporaryFolder clips;
    model->clipFolder = clips.path();
    model->tileClicked(2);
    // kSelectedTile makes the command act on the selection, which is the empty tile 2 for now.
    model->run(command(Command::toggleRecording, kSelectedTile));
    EXPECT_EQ(beeps, 1) << "an empty tile has nothing to record";

    model->sidebarDoubleClicked(SidebarNode{0, 1}); // tile 2
    model->tileClicked(2);
    ASSERT_EQ(model->recordingTile(), 2);
    model->run(command(Command::toggleRecording, kSelectedTile));
    EXPECT_TRUE(model->tile(2).isRecording());
    TileFacts recording;
    // tileMenu takes the recording state from the facts passed in, so the test copies it from the
    // tile first.
    recording.recording = model->tile(2).isRecording();
    EXPECT_EQ(model->tileMenu(2, recording)[4].title, "Stop Recording");
    test::TemporaryFolder encoded;
    test::StreamRecipe recipe;
    recipe.frames = 3;
    for (const auto& sample : test::assembledSamples(recipe, encoded.path()))
        streams.latest().emit(streaming::RTSPClient::Event::frame(sample));
    // Names the tile by number this time, and the same command that started the recording ends it.
    model->run(command(Command::toggleRecording, 2));
    EXPECT_FALSE(model->tile(2).isRecording());
    // Runs the queued work before the folder is read, so that the clip is there to be counted.
    executor.runAll();
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(clips.path()),
                            std::filesystem::directory_iterator()),
              1);
}

TEST_F(MainWindowModelTest, ViewsSaveApplyAndDelete)
{
    model->beginSaveView();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].message, "Nothing to save yet");

    model->run(command(Command::showAllCameras, 0, "NVR"));
    EXPECT_TRUE(model->beginSaveView().asksForName);
    // Saving and deleting apply a plan: the skin binds the views' keys then, so a view saved
    // now answers its key at once.
    auto before = plans.size();
    model->saveView(" Shop ");
    EXPECT_EQ(plans.size(), before + 1);
    ASSERT_EQ(model->views().list().size(), 1u);
    // The quotes are part of the search, so it would fail if the blanks around the name had been
    // stored.
    EXPECT_NE(std::get<std::string>(settings.values["views"]).find("\"Shop\""), std::string::npos);

    // Changes everything the view should bring back: the cameras, the layout and the maximized
    // state. Without this, applying the view could pass by doing nothing.
    model->run(command(Command::clearAll));
    model->run(command(Command::setLayout, 16));
    model->sidebarDoubleClicked(SidebarNode{0, 1});
    model->tileDoubleClicked(0);
    ASSERT_TRUE(model->state().maximized());

    model->run(command(Command::applyView, 0));
    EXPECT_EQ(model->state().layoutCount(), 4);
    EXPECT_EQ(model->state().page(), 0);
    EXPECT_EQ(model->state().selected(), 0);
    EXPECT_FALSE(model->state().maximized());
    EXPECT_EQ(model->state().slots().size(), 4u);

    // Neither 7 nor -1 is an index in a list of one view, and both commands leave it as it is.
    model->run(command(Command::applyView, 7)); // no such view
    model->run(command(Command::deleteView, -1));
    EXPECT_EQ(model->views().list().size(), 1u);
    before = plans.size();
    model->run(command(Command::deleteView, 0));
    EXPECT_EQ(plans.size(), before + 1);
    EXPECT_TRUE(model->views().list().empty());
    EXPECT_EQ(std::get<std::string>(settings.values["views"]), "[]");
}

TEST_F(MainWindowModelTest, DoorAndPlaybackGetTheDeviceTheyActOn)
{
    model->sidebarDoubleClicked(SidebarNode{0, 3});
    model->tileClicked(0);
    model->run(command(Command::playRecordings));
    EXPECT_EQ(playback, (std::pair<std::string, int>{"NVR", 3}));

    // The flag recorded with the door is whether to ask first. It is true without a call and false
    // while talking to that same device.
    model->tileOpenDoor(0);
    talking = "NVR";
    model->tileOpenDoor(0);
    // The menu's "Open Door…" asks even during a call with the station.
    model->run(command(Command::openDoor, 0, "NVR"));
    EXPECT_EQ(doors, (std::vector<std::pair<std::string, bool>>{
                         {"NVR", true}, {"NVR", false}, {"NVR", true}}));

    // The device flows and the window's own commands are not the wall's.
    EXPECT_FALSE(model->run(command(Command::removeDevice, 0, "CAM")));
    EXPECT_FALSE(model->run(command(Command::toggleFullScreen)));
}

TEST_F(MainWindowModelTest, AStoreChangeReloadsTheSidebarAndTheTiles)
{
    model->sidebarDoubleClicked(SidebarNode{1, 0});
    ASSERT_TRUE(model->plan().tiles[0].plays);
    // The list is plain data and tells nobody of the change, hence the storeChanged call after it.
    catalog.list.erase(catalog.list.begin() + 1);
    model->storeChanged();
    EXPECT_EQ(model->sidebar().deviceCount(), 1u);
    EXPECT_FALSE(model->plan().tiles[0].plays);
    // The slot is kept, so the camera plays again when the device returns.
    EXPECT_EQ(model->state().slots()[0], (Slot{"CAM", 1}));

    ChannelListQuery query{catalog.list[0], ""};
    EXPECT_TRUE(model->acceptsChannelList(query));
    // The query still describes the recorder at its old host. It no longer matches the catalog, so
    // a channel list fetched from the old address is refused.
    catalog.list[0].host = "10.0.0.99";
    EXPECT_FALSE(model->acceptsChannelList(query));
}

TEST_F(MainWindowModelTest, SavedAndRemovedDevicesChangeOnlyTheirTiles)
{
    model->sidebarDoubleClicked(SidebarNode{1, 0}); // the camera in tile 0
    // A new recorder fills tiles with all its channels; an edited one leaves them alone.
    model->deviceSaved("NVR", false);
    EXPECT_EQ(model->state().slots(), (SlotList{Slot{"CAM", 1}}));
    // The flag marks a new device: CAM's slot is followed by the recorder's four channels, five in
    // all. With false, above, nothing was added.
    model->deviceSaved("NVR", true);
    EXPECT_EQ(model->state().slots().size(), 5u);

    // Called while the device is still in the catalog. This is what empties its slots; a device
    // that merely disappears from the store keeps them.
    model->deviceRemoving("NVR");
    catalog.list.erase(catalog.list.begin());
    model->storeChanged();
    EXPECT_EQ(model->state().slots()[0], (Slot{"CAM", 1}));
    // The slots stay in the list but are empty, so the cameras in other tiles don't move.
    for (std::size_t i = 1; i < model->state().slots().size(); ++i)
        EXPECT_FALSE(model->state().slots()[i]);
}

} // namespace
} // namespace kestrin::window
