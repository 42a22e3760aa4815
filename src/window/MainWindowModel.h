#pragma once

#include "base/Dispatch.h"
#include "ptz/PTZ.h"
#include "streaming/StreamSource.h"
#include "window/CallControl.h"
#include "window/Clock.h"
#include "window/Executor.h"
#include "window/ListenOutput.h"
#include "window/PTZHolds.h"
#include "window/SavedViews.h"
#include "window/SidebarModel.h"
#include "window/TileController.h"
#include "window/WallPlan.h"
#include "window/WallState.h"
#include "window/WindowCommands.h"
#include "window/WindowMenus.h"

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestrin::window {

// What the wall asks of the skin. Main thread.
class WallSkin
{
public:
    virtual ~WallSkin() = default;
    // The skin brings its tiles, grid and controls in line with the plan.
    virtual void applyPlan(const WallPlan& plan) = 0;
    // Shows an alert as a window-modal box; the skin calls `alertDismissed` when it closes.
    virtual void showAlert(const Alert& alert) = 0;
    virtual void beep() = 0;
    // The device list changed: the sidebar and the menus follow.
    virtual void devicesChanged() = 0;
    // The recordings window: reuse a visible one or open a new one.
    virtual void openPlayback(const model::Device& device, int channel) = 0;
};

// Sends one PTZ start or stop; `onError` (set for starts) runs on the main thread.
using PTZMover = std::function<void(const PTZTarget& target, bool start,
                                    std::function<void(const std::string&)> onError)>;
// PTZ::move on the program's serial PTZ queue.
PTZMover devicePTZMover();

// The main window's wall without widgets: it owns the wall's state, its sixteen tile controllers,
// the saved views, the sidebar model, the alert queue and the PTZ holds, takes the skin's
// gestures and commands, and after every change brings the tiles in line and hands the skin a
// fresh plan. Main thread only.
class MainWindowModel
{
public:
    // Restores the stored arrangement and loads the sidebar; nothing is shown until `refresh`.
    // The tiles time their retries on `clock`, decode snapshots on `executor` and play through
    // `streams` (without streams they connect to nothing). Everything passed in by reference
    // outlives the model.
    MainWindowModel(DeviceCatalog& catalog, SettingsStore& settings, WallSkin& skin,
                    CallControl& calls, Clock& clock, Executor& executor = workerPool(),
                    streaming::StreamFactory streams = {}, PTZMover movePTZ = devicePTZMover());
    ~MainWindowModel();
    MainWindowModel(const MainWindowModel&) = delete;
    MainWindowModel& operator=(const MainWindowModel&) = delete;

    // Camera events: the badge of a device's channel, set once by the owner; `eventsChanged`
    // brings the tiles' badges in line.
    std::function<EventBadge(const std::string& deviceID, int channel)> eventBadges;
    void eventsChanged();
    // Cameras that talk back, set once by the owner: asked while planning a camera's tile, and
    // told when a tile's stream of a device plays.
    TalksBack talksBack;
    std::function<void(const std::string& deviceID)> streamPlays;
    // A notification of a camera's event was clicked: the camera is put on the wall and enlarged.
    void presentCamera(const std::string& deviceID, int channel);

    const WallState& state() const { return m_state; }
    const SavedViews& views() const { return m_views; }
    SidebarModel& sidebar() { return m_sidebar; }
    const AlertQueue& alerts() const { return m_alerts; }
    const PTZHolds& ptzHolds() const { return m_ptz; }
    // The tile at a position, 0…15.
    TileController& tile(int index) { return *m_tiles.at(static_cast<std::size_t>(index)); }
    // The plan of the last refresh.
    const WallPlan& plan() const { return m_plan; }
    bool isShowing() const { return m_showing; }

    // Plans every tile, applies each tile's plan, hands the plan to the skin and writes the
    // settings that changed.
    const WallPlan& refresh();

    // Window events. Minimizing stops every stream, sends the stop of every held PTZ button
    // and hangs up a running call (a minimized window cannot show the call; keeping it would
    // leave a tile saying "Hang Up" while rings go unanswered). Restoring plays again.
    void windowMinimized();
    void windowRestored();
    // Shown or hidden for other reasons (first show, start in the tray, closing). A new model
    // counts as hidden until the skin reports the window shown.
    void setShowing(bool showing);
    // The device store changed: the sidebar reloads and the tiles follow.
    void storeChanged();

    // Gestures on the wall.
    void layoutChanged(int segment);
    void pageClicked(int segment);
    void tileClicked(int tile);
    void tileDoubleClicked(int tile);
    bool tileDropped(int tile, const DropPayload& payload);
    void tileTalk(int tile);
    void tileOpenDoor(int tile);
    void tilePTZ(int tile, ptz::PTZDirection direction, bool pressed);
    // Listen or Mute: one tile at a time is audible. Listening to another tile mutes the first;
    // a tile stays audible while it shows the camera it was chosen for on screen (enlarging it
    // keeps it), and paging, hiding or minimizing the window, another camera in the tile, a
    // door call or audio that cannot be played mutes it.
    void tileListen(int tile);
    void tileAudioChanged(int tile);
    void mute();
    std::optional<int> audibleTile() const;
    // Where the audible tile is heard; set once by the owner, null for silence.
    void setListenOutput(ListenOutput* output) { m_listenOutput = output; }
    // The volume of the camera in a tile, in per cent, remembered per camera.
    int listenVolume(int tile) const;
    void setListenVolume(int tile, int percent);
    static constexpr int kDefaultVolume = 100;
    // The settings key of a camera's volume.
    static std::string volumeKey(const std::string& deviceID, int channel);
    void sidebarDoubleClicked(const std::optional<SidebarNode>& node);

    // Carries out a menu or toolbar command of the wall. False for the others: the device
    // flows and start at login (the viewer's), and what the skin carries out itself (about,
    // quit, full screen, minimize, zoom, editing, PTZ pad, reset zoom, the save-view dialog).
    bool run(const MenuItem& item);

    std::vector<MenuItem> tileMenu(int tile, const TileFacts& facts) const;
    std::vector<MenuItem> viewsMenu() const;
    std::vector<MenuItem> viewKeys() const;
    std::vector<MenuItem> sidebarMenu(const std::optional<SidebarNode>& clicked) const;

    // The dialog of "Save Current View…"; without any camera it queues the alert instead and
    // returns a prompt that asks for nothing.
    SaveViewPrompt beginSaveView();
    void saveView(std::string_view typedName);

    // Writes the file of a snapshot a tile delivered; unset: FrameGrabber::save into the
    // pictures folder. Tests write elsewhere.
    SnapshotSaver snapshotSaver = savePicture;
    void snapshotDelivered(const SnapshotRequest& request,
                           const std::optional<streaming::Image>& image);
    // The same with another way of writing the file.
    void snapshotDelivered(const SnapshotRequest& request,
                           const std::optional<streaming::Image>& image, const SnapshotSaver& save);

    void alertDismissed();

    // Clips: where recordings go (the videos folder's Kestrin/ unless a test points elsewhere),
    // the tile the menu bar's "Record Clip" acts on (as for snapshots) and the toggle.
    std::filesystem::path clipFolder;
    std::optional<int> recordingTile() const;
    void toggleRecording(int tile);

    // The device flows: a newly added device fills tiles at once; a removed one leaves its
    // tiles empty in place before the store announces the removal.
    void deviceSaved(const std::string& deviceID, bool isNew)
    {
        if (isNew) showAll(deviceID);
    }
    void deviceRemoving(const std::string& deviceID) { m_state.forgetDevice(deviceID); }
    // A door station rings: its channels go into tiles and its first tile is enlarged.
    void presentRing(const std::string& deviceID);

    // Channel lists read at start, and whether an answer still fits the device it was asked for.
    std::vector<ChannelListQuery> channelListQueries();
    bool acceptsChannelList(const ChannelListQuery& query) const;

    // Queues an alert behind any that is showing.
    void alert(Alert alert);

private:
    void showAll(const std::string& deviceID);
    void requestSnapshot(int tile);
    void openPlayback(int tile);
    void applyView(int index);
    void deleteView(int index);
    std::optional<std::string> talkDeviceID() const;
    void movePTZ(const PTZTarget& target, bool start);
    // Mutes the audible tile once it no longer shows the camera it was chosen for on screen.
    void keepAudible();

    DeviceCatalog& m_catalog;
    SettingsStore& m_settings;
    WallSkin& m_skin;
    CallControl& m_calls;
    PTZMover m_movePTZ;
    WindowStateStore m_stateStore;
    WallState m_state;
    SavedViews m_views;
    SidebarModel m_sidebar;
    AlertQueue m_alerts;
    PTZHolds m_ptz;
    WallPlan m_plan;
    bool m_showing = false;
    // The audible tile and the camera it was chosen for.
    struct Audible {
        int tile = 0;
        std::string deviceID;
        int channel = 0;
    };
    std::optional<Audible> m_audible;
    ListenOutput* m_listenOutput = nullptr;
    // Declared before the tiles, which report to it until they are gone.
    std::unique_ptr<TileOwner> m_tileOwner;
    std::array<std::unique_ptr<TileController>, WallState::kTileCount> m_tiles;
    // PTZ errors arriving after the window went away are dropped.
    Lifetime m_lifetime;
};

} // namespace kestrin::window
