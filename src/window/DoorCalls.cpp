/*
 * Leads a door station's visitor from the bell to the call and the opened door, and decides what
 * the banner shows on the way. A ring shows a banner and repeats its sound until it is answered,
 * ignored or times out; answering turns it into a talk session, whose state reports then drive the
 * banner. Ringing and talking exclude each other: a ring is refused during a call, and ringing is
 * stopped before a call starts. Callbacks that arrive late are checked against the current ring,
 * session or banner before they act.
 */
#include "window/DoorCalls.h"

#include "base/Dispatch.h"

#include <algorithm>

namespace kestrin::window {

using intercom::TalkSession;

DoorCalls::DoorCalls(DeviceCatalog& catalog, Clock& clock, CallServices& services)
    : m_catalog(catalog), m_clock(clock), m_services(services)
{
}

DoorCalls::~DoorCalls()
{
    // Stopping the session below reports its end; that report must not reach the services.
    m_lifetime.end();
    // The timer callbacks capture this without a lifetime guard, so cancelling them here is what
    // keeps them from running on a destroyed object.
    m_ringTimer.reset();
    m_flashTimer.reset();
    if (auto session = std::move(m_talk)) session->stop();
    m_listeners.stopAll();
}

std::vector<model::Device> DoorCalls::doorStations(const std::vector<model::Device>& devices)
{
    std::vector<model::Device> stations;
    for (const auto& device : devices) {
        if (device.isIntercom()) stations.push_back(device);
    }
    return stations;
}

void DoorCalls::updateListeners()
{
    m_listeners.update(doorStations(m_catalog.devices()), m_catalog,
                       [this](const model::Device& station, const std::string& password) {
                           // Only the id is kept, not the device: ring() looks it up again, so a
                           // station renamed since then rings under its current name and a removed
                           // one not at all.
                           auto onRing = m_lifetime.guard([this, id = station.id] { ring(id); });
                           return m_services.listen(station, password, std::move(onRing));
                       });
}

std::vector<std::string> DoorCalls::listenerIDs() const
{
    return m_listeners.ids();
}

std::optional<std::string> DoorCalls::talkDeviceID() const
{
    if (!m_talk) return std::nullopt;
    return m_talk->deviceID();
}

void DoorCalls::stopRinging()
{
    m_ringTimer.reset();
    m_ringingID.reset();
}

void DoorCalls::hideBannerUnlessBusy()
{
    // A call or a ring owns the banner; a timer or an ignored call may take it down only when
    // there is neither.
    if (!m_talk && !m_ringingID) m_services.hideBanner();
}

void DoorCalls::ring(const std::string& deviceID)
{
    const model::Device* device = m_catalog.find(deviceID);
    // Someone already in a call is not interrupted by another station's bell.
    if (!device || m_talk) return;
    // A copy, so that the name stays valid whatever the service calls below do to the catalog.
    const model::Device station = *device;

    m_ringingID = deviceID;
    m_flashTimer.reset();
    m_services.bringToFront();
    m_services.presentRing(deviceID);
    const std::string name = station.label();
    showBanner(Banner{"\U0001F514  " + name + " is ringing",
                      {
                          {"Answer", "phone.fill", BannerButton::Tint::green,
                           [this, deviceID] { answer(deviceID); }},
                          {"Open Door", "lock.open.fill", BannerButton::Tint::none,
                           [this, deviceID] { openFromBanner(deviceID); }},
                          {"Ignore", "xmark", BannerButton::Tint::none, [this] { ignoreCall(); }},
                      }});
    m_services.notify(name + " is ringing", "Someone is at the door.");

    // Each ring starts the count afresh, also when it replaces another station's. The first sound
    // plays at once and the timer adds the rest: were kRingRepeats 3, sounds would come at 0, 1
    // and 2 intervals, and the third tick would end the ringing and hide the banner.
    m_ringTimer.reset();
    m_ringCount = 0;
    m_services.playRingSound();
    m_ringTimer = m_clock.start(kRingInterval, true, [this] {
        ++m_ringCount;
        if (m_ringCount < kRingRepeats) {
            m_services.playRingSound();
            return;
        }
        // Destroys the running timer: nothing may touch it after this line.
        stopRinging();
        hideBannerUnlessBusy();
    });
}

void DoorCalls::answer(const std::string& deviceID)
{
    // A button of a banner that another ring has since replaced answers nobody.
    if (m_ringingID != deviceID) return;
    stopRinging();
    startTalk(deviceID);
}

void DoorCalls::ignoreCall()
{
    stopRinging();
    hideBannerUnlessBusy();
}

// Hangs up only when the call is with this very device. With another device it switches:
// startTalk() stops the running session before it opens the new one.
void DoorCalls::toggleTalk(const std::string& deviceID)
{
    if (m_talk && m_talk->deviceID() == deviceID) {
        hangUp();
        return;
    }
    stopRinging();
    startTalk(deviceID);
}

void DoorCalls::hangUp()
{
    m_flashTimer.reset();
    // Moving the session out empties m_talk before stop() runs, so a state report made while
    // stopping no longer matches the current session and is ignored.
    if (auto session = std::move(m_talk)) session->stop();
    m_talk.reset();
    m_services.hideBanner();
    m_services.refresh();
}

void DoorCalls::startTalk(const std::string& deviceID)
{
    const model::Device* found = m_catalog.find(deviceID);
    if (!found) return;
    const model::Device device = *found;
    if (auto running = std::move(m_talk)) running->stop();
    // Muting belongs to one call; the next begins unmuted.
    m_muted = false;
    m_flashTimer.reset();

    auto session = m_services.makeTalk(device, m_catalog.password(deviceID));
    if (!session) return;
    // The session becomes current and gets its callback before start(), because talkChanged()
    // ignores reports from any session other than m_talk. The callback holds it weakly: a strong
    // pointer stored inside the session would keep it alive forever.
    m_talk = session;
    std::weak_ptr<TalkSession> weakSession = session;
    session->onState =
        m_lifetime.guard([this, weakSession, device](const TalkSession::State& state) {
            if (const auto reporting = weakSession.lock()) talkChanged(reporting, device, state);
        });
    m_services.refresh();
    session->start();
}

void DoorCalls::talkChanged(const std::shared_ptr<TalkSession>& session,
                            const model::Device& device, const TalkSession::State& state)
{
    // Reports of a replaced or stopped session are history.
    if (session != m_talk) return;
    const std::string name = device.label();
    switch (state.phase) {
    case TalkSession::Phase::connecting:
        showBanner(Banner{
            "Connecting to " + name + "\u2026",
            {{"Hang Up", "phone.down.fill", BannerButton::Tint::red, [this] { hangUp(); }}}});
        return;
    case TalkSession::Phase::talking:
        showTalkingBanner();
        return;
    case TalkSession::Phase::failed:
        // Cleared before the services are called, so that a refresh already sees no call. The
        // session itself survives this, since the callback that led here holds a strong pointer to
        // it.
        m_talk.reset();
        m_flashTimer.reset();
        m_services.hideBanner();
        m_services.refresh();
        m_services.alert(Alert{"Can't talk with " + name, state.message});
        return;
    case TalkSession::Phase::ended:
        return;
    }
}

// Draws the call's banner from the current state. It also serves to redraw it after muting and
// once a flashed message has had its time.
void DoorCalls::showTalkingBanner()
{
    if (!m_talk) return;
    const model::Device* device = m_catalog.find(m_talk->deviceID());
    if (!device) return;
    const std::string id = device->id;
    // The label says what a press will do, while the symbol shows how things stand: a muted call
    // reads "Unmute" beside a crossed-out microphone.
    Banner banner{"\U0001F399  Talking with " + device->label(),
                  {{m_muted ? "Unmute" : "Mute", m_muted ? "mic.slash.fill" : "mic.fill",
                    BannerButton::Tint::none, [this] { toggleMute(); }}}};
    // A camera talked through has no door to open.
    if (device->isIntercom()) {
        banner.buttons.push_back({"Open Door", "lock.open.fill", BannerButton::Tint::none,
                                  [this, id] { openFromBanner(id); }});
    }
    banner.buttons.push_back(
        {"Hang Up", "phone.down.fill", BannerButton::Tint::red, [this] { hangUp(); }});
    showBanner(std::move(banner));
}

void DoorCalls::toggleMute()
{
    // Without its device in the catalog the banner could not be redrawn, and its button would
    // contradict the microphone; so nothing is toggled.
    if (!m_talk || !m_catalog.find(m_talk->deviceID())) return;
    m_muted = !m_muted;
    m_talk->setMuted(m_muted);
    showTalkingBanner();
}

void DoorCalls::openFromBanner(const std::string& deviceID)
{
    // Only while the banner still speaks of this station: ringing or in a call with it.
    if (m_ringingID != deviceID && talkDeviceID() != deviceID) return;
    openDoorNow(deviceID);
}

void DoorCalls::openDoor(const std::string& deviceID, bool confirm)
{
    const model::Device* device = m_catalog.find(deviceID);
    if (!device) return;
    if (!confirm) {
        openDoorNow(deviceID);
        return;
    }
    // The answer may come much later. The id is looked up again then, and a device removed in the
    // meantime opens nothing.
    m_services.confirm(Confirmation{"Open the door at \u201C" + device->label() + "\u201D?",
                                    "This unlocks the door or gate connected to the door station.",
                                    "Open Door"},
                       m_lifetime.guard([this, deviceID] { openDoorNow(deviceID); }));
}

void DoorCalls::openDoorNow(const std::string& deviceID)
{
    const model::Device* device = m_catalog.find(deviceID);
    if (!device) return;
    // An empty error means that the door opened. The guard drops the result if this object is gone
    // by then.
    m_services.openDoor(*device, m_catalog.password(deviceID),
                        m_lifetime.guard([this](std::optional<std::string> error) {
                            if (!error) {
                                flashBanner("\U0001F513  Door opened");
                            } else {
                                m_services.alert(Alert{"The door didn't open", *error});
                            }
                        }));
}

// Stamps the banner with its time and wraps each button to compare against it. If kBannerArming
// were half a second, a banner shown at 10.0 would ignore a press at 10.3 and take one at 10.6.
// Another banner shown at 12.0 changes the stamp, so buttons still carrying 10.0 do nothing from
// then on.
void DoorCalls::showBanner(Banner banner)
{
    m_bannerShownAt = m_clock.monotonic();
    for (BannerButton& button : banner.buttons) {
        button.action = [this, shownAt = m_bannerShownAt, action = std::move(button.action)] {
            // A press that lands this soon after the buttons changed was aimed at the old ones;
            // a press on buttons that have since been replaced acts on nothing.
            if (shownAt != m_bannerShownAt || m_clock.monotonic() - shownAt < kBannerArming) return;
            action();
        };
    }
    m_services.showBanner(banner);
}

// Shows a short message without taking away the buttons of a call or a ring. Those cases change
// the text alone and leave the time stamp as it is, so the buttons stay live.
void DoorCalls::flashBanner(const std::string& text)
{
    if (m_talk && m_catalog.find(m_talk->deviceID())) {
        m_services.setBannerText(text);
        std::weak_ptr<TalkSession> session = m_talk;
        // Replacing the previous flash's timer cancels it, so its restore cannot cut this
        // message short.
        m_flashTimer = m_clock.start(kFlashDuringCall, false, [this, session] {
            // The same session must still be current; a new call begun since, even with the same
            // station, keeps its own banner.
            const auto still = session.lock();
            if (still && still == m_talk) showTalkingBanner();
        });
        return;
    }
    // No timer restores the ringing text. The message stays until the ringing ends or another
    // banner replaces it.
    if (m_ringingID) {
        m_services.setBannerText(text);
        return;
    }
    showBanner(Banner{text, {}});
    // If a ring or a call has begun by the time this fires, its banner stays.
    m_flashTimer = m_clock.start(kFlashAlone, false, [this] { hideBannerUnlessBusy(); });
}

} // namespace kestrin::window
