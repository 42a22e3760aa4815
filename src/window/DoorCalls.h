#pragma once

#include "intercom/TalkSession.h"
#include "model/Device.h"
#include "window/Clock.h"
#include "window/DeviceCatalog.h"
#include "window/WindowCommands.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrin::window {

// One button of the call banner. Its action is bound to the door station the banner was built
// for, so a click that lands just as another station's ring replaces the banner cannot act on
// the other station.
struct BannerButton {
    enum class Tint { none, green, red };
    std::string title;
    std::string symbol; // a symbol name the skin draws before the title
    Tint tint = Tint::none;
    std::function<void()> action;
};

struct Banner {
    std::string text;
    std::vector<BannerButton> buttons;
};

// A question with a proceed button (first, default) and "Cancel".
struct Confirmation {
    std::string message;
    std::string informative;
    std::string proceed;
    bool operator==(const Confirmation&) const = default;
};

// Something that reports rings of one door station until stopped.
class RingSource
{
public:
    virtual ~RingSource() = default;
    virtual void stop() = 0;
};

// What the door-station calls need from the program. Every callback runs on the main thread
// and must not call back into DoorCalls synchronously, except `confirm`'s proceed, the door
// result and the timers' firing, which the skin delivers later.
struct CallServices {
    std::function<void()> playRingSound;
    // Brings the window forward and asks the desktop for urgent attention.
    std::function<void()> bringToFront;
    // Puts the station's channels into tiles and enlarges the first one.
    std::function<void(const std::string& deviceID)> presentRing;
    std::function<void(const Banner&)> showBanner;
    std::function<void(const std::string& text)> setBannerText;
    std::function<void()> hideBanner;
    // The tiles follow the talk state ("Talk" / "Hang Up").
    std::function<void()> refresh;
    std::function<void(const Alert&)> alert;
    std::function<void(const Confirmation&, std::function<void()> proceed)> confirm;
    // Sends the door release off the main thread; `done` runs on the main thread with the
    // error's sentence, or nothing on success.
    std::function<void(const model::Device& device, const std::string& password,
                       std::function<void(std::optional<std::string> error)> done)>
        openDoor;
    std::function<std::shared_ptr<intercom::TalkSession>(const model::Device& device,
                                                         const std::string& password)>
        makeTalk;
    // Starts listening; `onRing` must run on the main thread.
    std::function<std::shared_ptr<RingSource>(const model::Device& device,
                                              const std::string& password,
                                              std::function<void()> onRing)>
        listen;
    // Optional: a desktop notification for a ring.
    std::function<void(const std::string& title, const std::string& body)> notify;

    // The program's real listener: a Dahua event stream, rings handed to the main thread.
    static std::shared_ptr<RingSource> dahuaListener(const model::Device& device,
                                                     const std::string& password,
                                                     std::function<void()> onRing);
};

// Door stations as a telephone: one ring listener per station, the ring with its banner and
// sound, answering into a talk session, muting, hanging up, opening the door, and the banner's
// short messages. Main thread only.
class DoorCalls
{
public:
    static constexpr auto kRingInterval = std::chrono::milliseconds(2000);
    static constexpr int kRingRepeats = 20;
    static constexpr auto kFlashDuringCall = std::chrono::milliseconds(2000);
    static constexpr auto kFlashAlone = std::chrono::milliseconds(2500);

    DoorCalls(DeviceCatalog& catalog, Clock& clock, CallServices services);
    // Hangs up and stops every listener.
    ~DoorCalls();
    DoorCalls(const DoorCalls&) = delete;
    DoorCalls& operator=(const DoorCalls&) = delete;

    // Door stations are Dahua devices marked as such, in store order.
    static std::vector<model::Device> doorStations(const std::vector<model::Device>& devices);
    // What a listener was built from; a change restarts it, a new name does not.
    static std::string listenerKey(const model::Device& device, const std::string& password);

    // Keeps one listener per door station; call on every change of the store.
    void updateListeners();
    // Ids of the running listeners, in id order.
    std::vector<std::string> listenerIDs() const;

    void ring(const std::string& deviceID);
    void ignoreCall();
    void toggleTalk(const std::string& deviceID);
    void hangUp();
    void toggleMute();
    void openDoor(const std::string& deviceID, bool confirm);
    void flashBanner(const std::string& text);
    // Replaces the desktop notification of rings (the shell knows whether there is a tray).
    void setNotifier(std::function<void(const std::string&, const std::string&)> notify)
    {
        m_services.notify = std::move(notify);
    }

    const std::optional<std::string>& ringingID() const { return m_ringingID; }
    std::optional<std::string> talkDeviceID() const;
    bool talkMuted() const { return m_muted; }

private:
    struct Listening {
        std::string key;
        std::shared_ptr<RingSource> source;
    };

    void stopRinging();
    void answer(const std::string& deviceID);
    void openDoorNow(const std::string& deviceID);
    void openFromBanner(const std::string& deviceID);
    void startTalk(const std::string& deviceID);
    void talkChanged(const std::shared_ptr<intercom::TalkSession>& session,
                     const model::Device& device, const intercom::TalkSession::State& state);
    void showTalkingBanner();
    void hideBannerUnlessBusy();

    DeviceCatalog& m_catalog;
    Clock& m_clock;
    CallServices m_services;
    std::map<std::string, Listening> m_listeners;
    std::optional<std::string> m_ringingID;
    std::unique_ptr<Timer> m_ringTimer;
    int m_ringCount = 0;
    std::shared_ptr<intercom::TalkSession> m_talk;
    bool m_muted = false;
    std::unique_ptr<Timer> m_flashTimer;
    // Late callbacks (door results, permission answers) find this object through it.
    std::shared_ptr<DoorCalls*> m_self = std::make_shared<DoorCalls*>(this);
};

} // namespace kestrin::window
