/*
 * Builds the program's main parts and joins them: the wall of tiles, door calls, camera events,
 * device editing and the skin that shows them. The parts report through callbacks set in the
 * constructor, and the Viewer passes each report on. Changes in the device store come in through
 * one observer and go out to the listeners and the wall. Menu commands go to the wall first and
 * then to the flows or the skin. Work that may block, such as opening a door, runs in the
 * background and answers on the main thread.
 */
#include "window/Viewer.h"

#include "base/Text.h"
#include "model/DeviceStore.h"

#include <algorithm>

namespace kestrin::window {

// The initialisers read m_services, not the moved-from parameter, so it must be declared ahead of
// the members built from it. Members are initialised in declaration order, whatever the order
// written here.
Viewer::Viewer(ViewerServices services, ViewerSkin& skin)
    : m_services(std::move(services)), m_skin(skin), m_catalog(m_services.store),
      m_backChannels(m_catalog, m_services.executor, m_services.devices),
      m_calls(m_catalog, m_services.clock, *this),
      m_wall(m_catalog, m_services.settings, skin, m_calls, m_services.clock, m_services.executor,
             m_services.streams, m_services.movePTZ),
      m_flows(m_services.store, m_catalog, m_wall, skin, m_services.executor, m_services.devices),
      m_events(m_catalog, m_services.clock, m_services.devices), m_eventList(m_events, m_catalog)
{
    m_wall.setListenOutput(m_services.listenOutput.get());
    // The wall and m_backChannels are not handed each other; these callbacks join them. The wall
    // asks whether a channel can be talked to and reports streams that play, and a change in the
    // answers refreshes the wall.
    m_wall.talksBack = [this](const model::Device& device, const std::string& password,
                              int channel) {
        return m_backChannels.offers(device, password, channel);
    };
    m_wall.streamPlays = [this](const std::string& deviceID) {
        m_backChannels.streamPlays(deviceID);
    };
    m_backChannels.onChanged = [this] { m_wall.refresh(); };
    m_wall.eventBadges = [this](const std::string& deviceID, int channel) {
        return eventBadge(deviceID, channel);
    };
    m_events.onChanged = [this] {
        m_wall.eventsChanged();
        m_skin.eventsChanged();
    };
    m_events.onStarted = [this](const EventRecord& record) { eventStarted(record); };
    m_flows.onSaved = [this](const model::Device& saved) {
        // The offer is about hearing the doorbell, which only a station the program listens to
        // rings. It waits for the editor to have closed.
        if (saved.isIntercom()) {
            Dispatch::main(m_lifetime.token(), [this] { offerStartAtLogin(); });
        }
    };
    // Registered last, when the parts that storeChanged uses are built and wired.
    m_storeObserver = m_services.store.addObserver([this] { storeChanged(); });
}

Viewer::~Viewer()
{
    // The observer holds this. The destructor's body runs before the members are destroyed, so no
    // store change can reach parts that are already gone.
    m_services.store.removeObserver(m_storeObserver);
}

// Does by hand the first update that storeChanged does later. The constructor only wires the
// parts, so listeners are not brought up to date until this is called or the store changes.
void Viewer::start()
{
    m_calls.updateListeners();
    m_events.updateListeners();
    m_wall.refresh();
    m_flows.refreshChannelLists();
}

void Viewer::storeChanged()
{
    m_calls.updateListeners();
    m_events.updateListeners();
    m_wall.storeChanged();
}

EventBadge Viewer::eventBadge(const std::string& deviceID, int channel) const
{
    const auto badge = m_events.badge(deviceID, channel);
    // Without a badge for this channel both texts stay empty.
    if (!badge) return {};
    const std::string kind(events::title(badge->kind));
    return {kind, badge->active ? "Camera event: " + kind + ", going on now."
                                : "Camera event: " + kind + ", ended moments ago."};
}

// Turns an event into a desktop notification if the device is still known, has notifications
// turned on and a notifier is set. The limit applies to each pair of device and channel, so one
// busy channel does not silence another.
void Viewer::eventStarted(const EventRecord& record)
{
    const model::Device* device = m_catalog.find(record.deviceID);
    if (!device || !device->notifyEvents || !m_notify) return;
    // A camera that keeps reporting is worth one notification a minute, not one an event.
    const std::pair<std::string, int> camera{record.deviceID, record.channel};
    // A monotonic clock keeps the interval right when the system time is changed.
    const auto now = m_services.clock.monotonic();
    const auto last = m_notifiedAt.find(camera);
    if (last != m_notifiedAt.end() && now - last->second < kNotificationInterval) return;
    // Only a notification that goes out is timed, so suppressed events do not prolong the wait.
    // With a one-minute interval, events at 0, 40 and 70 seconds notify at 0 and 70.
    m_notifiedAt[camera] = now;
    // One camera is remembered, so a click on an older notification leads to the camera of the
    // newest one.
    m_notifiedCamera = camera;
    const std::string kind(events::title(record.kind));
    // Channel 0 and devices with fewer than two channels go by the device's label; otherwise the
    // channel's own title tells the cameras apart.
    const std::string where = record.channel == 0 || device->channelCount < 2
                                  ? device->label()
                                  : device->channelTitle(record.channel);
    // Notification servers read markup in the body; the device's texts are shown as written.
    m_notify(text::escapeControls(kind + " \u2013 " + where),
             text::escapeControls(where) + " reported " + text::toLowerASCII(kind) + ".");
}

void Viewer::notificationClicked()
{
    // Copied first, so nothing that bringToFront sets off can change which camera is shown. The
    // window comes forward even when there is no camera or its device has been removed.
    const auto camera = m_notifiedCamera;
    m_skin.bringToFront(false);
    if (!camera || !m_catalog.find(camera->first)) return;
    // An event may carry channel 0, which is shown as channel 1.
    m_wall.presentCamera(camera->first, std::max(camera->second, 1));
}

void Viewer::eventActivated(std::uint64_t serial)
{
    // An event without a recordings target does nothing.
    if (const auto target = m_eventList.recordingsFor(serial))
        m_skin.openRecordingsAt(target->device, target->channel, target->at);
}

// True means that the command was recognised, not that it succeeded; toggling the login start
// returns true even after a failure. False lets the caller see that neither the wall nor the
// Viewer knows the command.
bool Viewer::run(const MenuItem& item)
{
    if (m_wall.run(item)) return true;
    switch (item.command) {
    case Command::addDevice:
        m_flows.add();
        return true;
    case Command::discover:
        m_flows.discover();
        return true;
    case Command::qrFromFile:
        m_flows.qrFromFile();
        return true;
    case Command::qrFromClipboard:
        m_flows.qrFromClipboard();
        return true;
    case Command::editDevice:
        m_flows.edit(item.deviceID);
        return true;
    case Command::editSelectedDevice:
        // This acts on the sidebar's selection, kept by sidebarSelectionChanged, while editDevice
        // takes the device from the menu item.
        m_flows.edit(m_selectedDeviceID);
        return true;
    case Command::removeDevice:
        m_flows.remove(item.deviceID);
        return true;
    case Command::removeSelectedDevice:
        m_flows.remove(m_selectedDeviceID);
        return true;
    case Command::toggleStartAtLogin:
        toggleStartAtLogin();
        return true;
    case Command::showEvents:
        m_skin.showEvents();
        return true;
    default:
        return false;
    }
}

void Viewer::sidebarSelectionChanged(const std::optional<SidebarNode>& node)
{
    // A node without a device clears the selection, so the commands for the selected device then
    // pass an empty ID.
    m_selectedDeviceID = m_wall.sidebar().deviceID(node).value_or("");
}

std::vector<MenuItem> Viewer::trayMenu() const
{
    // The qualifier is needed: inside the class the plain name finds this member, which takes no
    // arguments.
    return window::trayMenu(m_services.store.devices(), startsAtLogin());
}

bool Viewer::hasDoorStations() const
{
    return !DoorCalls::doorStations(m_services.store.devices()).empty();
}

CloseDecision Viewer::closeRequested(bool trayAvailable)
{
    // A call ends on every close request, whatever the decision turns out to be.
    m_calls.hangUp();
    auto decision =
        closeDecision(hasDoorStations(),
                      m_services.settings.flag(kToldAboutTrayKey).value_or(false), trayAvailable);
    // The flag is set only when a notice is given, so a close without one leaves the notice for a
    // later time. A flag never stored counts as false.
    if (decision.notice) m_services.settings.setFlag(kToldAboutTrayKey, true);
    return decision;
}

// Declining does nothing. What proceed captures must stay valid until the question is answered.
void Viewer::confirm(const Confirmation& question, std::function<void()> proceed)
{
    m_skin.confirm(question, [proceed = std::move(proceed)](bool chosen) {
        if (chosen) proceed();
    });
}

// Runs the request off the main thread and calls done on it, with no error on success and a
// message otherwise. The task copies the device and password but only refers to the devices
// service, which must outlive it. It does not capture this.
void Viewer::openDoor(const model::Device& device, const std::string& password,
                      std::function<void(std::optional<std::string> error)> done)
{
    m_services.executor.background(Priority::interactive,
                                   [&devices = m_services.devices, token = m_lifetime.token(),
                                    device, password, done = std::move(done)] {
                                       std::optional<std::string> error;
                                       try {
                                           // Failures are turned into text here because an
                                           // exception cannot cross to the main thread by itself.
                                           // The RTSPError handler stands first so that its own
                                           // message is used before the general one.
                                           devices.openDoor(device, password);
                                       } catch (const RTSPError& failure) {
                                           error = failure.message;
                                       } catch (const std::exception&) {
                                           error = unexpectedError().message;
                                       }
                                       Dispatch::main(token, [done, error] { done(error); });
                                   });
}

// Each call makes a new session and the Viewer keeps no hold on it; it lives as long as the caller
// shares it. Anything thrown while it is built reaches the caller.
std::shared_ptr<intercom::TalkSession> Viewer::makeTalk(const model::Device& device,
                                                        const std::string& password)
{
    return std::make_shared<intercom::TalkSession>(device.id,
                                                   m_services.devices.talkChannel(device, password),
                                                   m_services.talkAudio(), nullptr);
}

void Viewer::toggleStartAtLogin()
{
    // The current state is asked of the login service each time instead of being remembered here.
    const bool enabled = m_services.login.isEnabled();
    if (const auto error = m_services.login.set(!enabled)) {
        m_wall.alert({kLoginToggleFailed, error->message, true});
    }
    // Told after a failure too, so the menus can show the state that really holds.
    m_skin.menusChanged();
}

void Viewer::offerStartAtLogin()
{
    const auto offer = loginOffer(m_services.login.isEnabled(),
                                  m_services.settings.flag(kOfferedLoginKey).value_or(false));
    // Leaving here does not set the flag, so an offer held back because the wall is not showing
    // can still come after a later save.
    if (!offer || !m_wall.isShowing()) return;
    // Set before the answer: the offer is made once, whatever the answer.
    m_services.settings.setFlag(kOfferedLoginKey, true);
    // The answer may come long after this returns and its handler uses this, so it is tied to
    // m_lifetime. Declining changes nothing more.
    m_skin.confirm({offer->message, offer->informative, kLoginOfferAccept, kLoginOfferDecline},
                   m_lifetime.guard([this](bool accepted) {
                       if (!accepted) return;
                       // The user chose it: a failure must not pass as success.
                       if (const auto error = m_services.login.set(true)) {
                           m_wall.alert({kLoginToggleFailed, error->message, true});
                       }
                       m_skin.menusChanged();
                   }));
}

} // namespace kestrin::window
