#pragma once

#include "ptz/PTZ.h"
#include "streaming/StreamSource.h"
#include "window/Clock.h"
#include "window/Executor.h"
#include "window/PTZHolds.h"
#include "window/SavedViews.h"
#include "window/SidebarModel.h"
#include "window/TileController.h"
#include "window/WallPlan.h"
#include "window/WallState.h"
#include "window/WindowCommands.h"
#include "window/WindowMenus.h"

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestrin::window {

// What the main window asks of the rest of the program: the skin draws and alerts, the door-call
// logic talks and opens doors, the device flows add, edit and remove, the playback window shows
// recordings, the shell starts at login. The window sets them all; every hook is optional and an
// unset one does nothing, so a test sets only those it watches.
struct WindowHooks {
    // The skin brings its tiles, grid and controls in line with the plan.
    std::function<void(const WallPlan&)> applyPlan;
    // Shows an alert as a window-modal box; the skin calls `alertDismissed` when it closes.
    std::function<void(const Alert&)> showAlert;
    std::function<void()> beep;
    std::function<void(const std::string& text)> flashBanner;
    // Sends one PTZ start or stop. Unset: PTZ::move on the program's serial PTZ queue.
    std::function<void(const PTZTarget& target, bool start,
                       std::function<void(const std::string&)> onError)>
        movePTZ;

    // Door-station calls.
    std::function<std::optional<std::string>()> talkDeviceID;
    std::function<void(const std::string& deviceID)> toggleTalk;
    std::function<void(const std::string& deviceID, bool confirm)> openDoor;
    // Ends the running talk session and clears it, as the hang-up button does.
    std::function<void()> hangUp;
    std::function<void()> devicesChanged;

    // Device flows: add, discover, QR import, edit, remove; `deviceID` for edit and remove.
    std::function<void(Command command, const std::string& deviceID)> deviceFlow;
    // The playback window: reuse a visible one or open a new one.
    std::function<void(const model::Device& device, int channel)> openPlayback;
    // The shell.
    std::function<void()> toggleStartAtLogin;
    // After a door station is saved: the program should start with the desktop to hear it.
    std::function<void()> offerStartAtLogin;
};

// The main window without widgets: it owns the wall's state, its sixteen tile controllers, the
// saved views, the sidebar model, the alert queue and the PTZ holds, takes the skin's gestures
// and commands, and after every change brings the tiles in line and hands the skin a fresh plan.
// Main thread only.
class MainWindowModel
{
public:
    // Restores the stored arrangement and loads the sidebar; nothing is shown until `refresh`.
    // The tiles time their retries on `clock`, decode snapshots on `executor` (both outlive
    // the model) and play through `streams`; without streams they connect to nothing.
    MainWindowModel(DeviceCatalog& catalog, SettingsStore& settings, Clock& clock,
                    Executor& executor = workerPool(), streaming::StreamFactory streams = {});
    ~MainWindowModel();
    MainWindowModel(const MainWindowModel&) = delete;
    MainWindowModel& operator=(const MainWindowModel&) = delete;

    WindowHooks hooks;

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
    void sidebarDoubleClicked(const std::optional<SidebarNode>& node);

    // Carries out a menu or toolbar command. False for commands the skin carries out itself
    // (about, quit, full screen, minimize, zoom, editing, PTZ pad, reset zoom).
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
    SnapshotSaver snapshotSaver;
    void snapshotDelivered(const SnapshotRequest& request,
                           const std::optional<streaming::Image>& image);
    // The same with another way of writing the file.
    void snapshotDelivered(const SnapshotRequest& request,
                           const std::optional<streaming::Image>& image, const SnapshotSaver& save);

    void alertDismissed();

    // The device flows: a newly added device fills tiles at once; a removed one leaves its
    // tiles empty in place before the store announces the removal.
    void deviceSaved(const std::string& deviceID, bool isNew);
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

    DeviceCatalog& m_catalog;
    WindowStateStore m_stateStore;
    WallState m_state;
    SavedViews m_views;
    SidebarModel m_sidebar;
    AlertQueue m_alerts;
    PTZHolds m_ptz;
    WallPlan m_plan;
    bool m_showing = false;
    // Declared before the tiles, which report to it until they are gone.
    std::unique_ptr<TileOwner> m_tileOwner;
    std::array<std::unique_ptr<TileController>, WallState::kTileCount> m_tiles;
    // PTZ errors arrive later on the main thread; they check this before touching the model.
    std::shared_ptr<MainWindowModel*> m_self;
};

} // namespace kestrin::window
