#pragma once

#include "base/Dispatch.h"
#include "base/Failure.h"
#include "window/BackChannels.h"
#include "window/CameraEvents.h"
#include "window/Clock.h"
#include "window/DeviceCatalog.h"
#include "window/DeviceFlows.h"
#include "window/DeviceLink.h"
#include "window/DoorCalls.h"
#include "window/EventList.h"
#include "window/Executor.h"
#include "window/MainWindowModel.h"
#include "window/Shell.h"
#include "window/ViewerSkin.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace kestrin::model {
class DeviceStore;
}

namespace kestrin::window {

// Start at login, as the desktop keeps it.
class StartAtLogin
{
public:
    virtual ~StartAtLogin() = default;
    virtual bool isEnabled() const = 0;
    virtual std::optional<Failure> set(bool enabled) = 0;
};

// Everything the viewer reaches outside itself, besides the skin that draws it. All of it
// outlives the viewer.
struct ViewerServices {
    Executor& executor;
    Clock& clock;
    SettingsStore& settings;
    model::DeviceStore& store;
    DeviceLink& devices;
    StartAtLogin& login;
    // The speaker and microphone of a talk session.
    std::function<std::shared_ptr<intercom::TalkAudio>()> talkAudio;
    // The tiles' video streams; empty, they connect to nothing.
    streaming::StreamFactory streams;
    PTZMover movePTZ = devicePTZMover();
    // The speaker of the tile the user listens to; null: tiles are not heard.
    std::shared_ptr<ListenOutput> listenOutput = nullptr;
};

// The main window's logic, without widgets: the wall with its tiles, the door calls, the device
// flows and the shell's remembered choices, wired to each other here and nowhere else. The skin
// builds the widgets, draws what the viewer hands it and forwards gestures and commands. Main
// thread only; work that blocks goes to the executor and its answers come back on the main
// thread, dropped once the viewer is gone.
class Viewer final : private CallServices
{
public:
    // Settings keys of the shell's remembered choices.
    static constexpr const char* kToldAboutTrayKey = "toldAboutMenuBar";
    static constexpr const char* kOfferedLoginKey = "offeredLogin";
    // Camera events: one notification per camera in this time at most.
    static constexpr std::chrono::seconds kNotificationInterval{60};

    Viewer(ViewerServices services, ViewerSkin& skin);
    // Ends a call (closing the microphone) and every listener without asking the skin to draw.
    ~Viewer() override;
    Viewer(const Viewer&) = delete;
    Viewer& operator=(const Viewer&) = delete;

    MainWindowModel& wall() { return m_wall; }
    const MainWindowModel& wall() const { return m_wall; }
    DoorCalls& calls() { return m_calls; }
    DeviceFlows& devices() { return m_flows; }
    // The cameras with an audio back channel, which talk like a door station.
    BackChannels& backChannels() { return m_backChannels; }
    // Motion and alarms of the cameras and recorders.
    CameraEvents& events() { return m_events; }
    // The saved devices, for the recordings window.
    DeviceCatalog& catalog() { return m_catalog; }
    // Where the skin's dialogs send their device calls.
    Executor& executor() { return m_services.executor; }

    // Once the skin is built: the first plan, the ring listeners, the channel lists.
    void start();
    // Carries out a command of the menu bar, a context menu, the toolbar or the tray. False for
    // those the skin carries out itself (about, quit, full screen, editing, the PTZ pad, zoom,
    // the save-view dialog).
    bool run(const MenuItem& item);
    // The sidebar's current row, for "Edit…" and "Remove…" of the menu bar.
    void sidebarSelectionChanged(const std::optional<SidebarNode>& node);

    std::vector<MenuItem> trayMenu() const;
    bool startsAtLogin() const { return m_services.login.isEnabled(); }
    bool hasDoorStations() const;
    // Rings also reach the desktop's notifications where there is a tray to show them.
    void setNotifier(std::function<void(const std::string& title, const std::string& body)> notify)
    {
        m_notify = std::move(notify);
    }

    // Camera events: the last desktop notification was clicked.
    void notificationClicked();
    // The Events window's logic.
    EventList& eventList() { return m_eventList; }
    // A double-click on a row of the Events window.
    void eventActivated(std::uint64_t serial);

    // The window was closed: the call ends, and the decision says whether the program quits,
    // hides in the tray or minimizes, with the notice the user hears once.
    CloseDecision closeRequested(bool trayAvailable);
    // The program is ending: the microphone and the listened-to tile's speaker close while the
    // event loop still runs.
    void quitting()
    {
        m_calls.hangUp();
        m_wall.mute();
    }

private:
    // The door calls' needs, met by the skin, the wall and the devices.
    void playRingSound() override { m_skin.playRingSound(); }
    void bringToFront() override { m_skin.bringToFront(true); }
    void presentRing(const std::string& deviceID) override { m_wall.presentRing(deviceID); }
    void showBanner(const Banner& banner) override { m_skin.showBanner(banner); }
    void setBannerText(const std::string& text) override { m_skin.setBannerText(text); }
    void hideBanner() override { m_skin.hideBanner(); }
    void refresh() override { m_wall.refresh(); }
    void alert(const Alert& alert) override { m_wall.alert(alert); }
    void confirm(const Confirmation& question, std::function<void()> proceed) override;
    void openDoor(const model::Device& device, const std::string& password,
                  std::function<void(std::optional<std::string> error)> done) override;
    std::shared_ptr<intercom::TalkSession> makeTalk(const model::Device& device,
                                                    const std::string& password) override;
    std::shared_ptr<RingSource> listen(const model::Device& device, const std::string& password,
                                       std::function<void()> onRing) override
    {
        return m_services.devices.listen(device, password, std::move(onRing));
    }
    void notify(const std::string& title, const std::string& body) override
    {
        m_notifiedCamera.reset(); // a ring's notification opens no camera
        if (m_notify) m_notify(title, body);
    }

    void storeChanged();
    // Camera events: the badge a tile showing the channel wears.
    EventBadge eventBadge(const std::string& deviceID, int channel) const;
    void eventStarted(const EventRecord& record);
    void toggleStartAtLogin();
    // After a door station was saved: the program should start with the desktop to hear it.
    void offerStartAtLogin();

    ViewerServices m_services;
    ViewerSkin& m_skin;
    StoreCatalog m_catalog;
    // Before the wall, whose plans ask it until the wall is gone.
    BackChannels m_backChannels;
    DoorCalls m_calls;
    MainWindowModel m_wall;
    DeviceFlows m_flows;
    // After the wall: it reports to the wall, and goes first.
    CameraEvents m_events;
    EventList m_eventList;
    // Camera events: when each camera (device id, channel) was last notified, and the camera
    // of the last notification.
    std::map<std::pair<std::string, int>, std::chrono::steady_clock::time_point> m_notifiedAt;
    std::optional<std::pair<std::string, int>> m_notifiedCamera;
    std::string m_selectedDeviceID;
    std::function<void(const std::string&, const std::string&)> m_notify;
    int m_storeObserver = -1;
    Lifetime m_lifetime;
};

} // namespace kestrin::window
