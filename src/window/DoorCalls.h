#pragma once

#include "base/Dispatch.h"
#include "intercom/TalkSession.h"
#include "model/Device.h"
#include "window/CallControl.h"
#include "window/Clock.h"
#include "window/DeviceCatalog.h"
#include "window/DeviceLink.h"
#include "window/ListenerUpkeep.h"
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

// A question with a proceed button (first, default) and a button that declines: `decline`, or
// the desktop's own "Cancel" when empty. A destructive proceed is drawn as such.
struct Confirmation {
    std::string message;
    std::string informative;
    std::string proceed;
    std::string decline{};
    bool destructive = false;
    bool operator==(const Confirmation&) const = default;
};

// What the door-station calls need from the rest of the program, all on the main thread. None
// may call back into DoorCalls synchronously except `confirm`'s proceed and the door's `done`,
// which come later.
class CallServices
{
public:
    virtual ~CallServices() = default;
    virtual void playRingSound() = 0;
    // Brings the window forward and asks the desktop for urgent attention.
    virtual void bringToFront() = 0;
    // Puts the station's channels into tiles and enlarges the first one.
    virtual void presentRing(const std::string& deviceID) = 0;
    virtual void showBanner(const Banner& banner) = 0;
    virtual void setBannerText(const std::string& text) = 0;
    virtual void hideBanner() = 0;
    // The tiles follow the talk state ("Talk" / "Hang Up").
    virtual void refresh() = 0;
    virtual void alert(const Alert& alert) = 0;
    virtual void confirm(const Confirmation& question, std::function<void()> proceed) = 0;
    // Sends the door release off the main thread; `done` runs later on the main thread with the
    // error's sentence, or nothing on success.
    virtual void openDoor(const model::Device& device, const std::string& password,
                          std::function<void(std::optional<std::string> error)> done) = 0;
    virtual std::shared_ptr<intercom::TalkSession> makeTalk(const model::Device& device,
                                                            const std::string& password) = 0;
    // Starts listening; `onRing` runs on the main thread.
    virtual std::shared_ptr<RingSource> listen(const model::Device& device,
                                               const std::string& password,
                                               std::function<void()> onRing) = 0;
    // A desktop notification of a ring, where the desktop shows them.
    virtual void notify(const std::string& title, const std::string& body) = 0;
};

// Door stations as a telephone: one ring listener per station, the ring with its banner and
// sound, answering into a talk session, muting, hanging up, opening the door, and the banner's
// short messages. A camera with an audio back channel talks through the same single session,
// without a door to open. Main thread only.
class DoorCalls final : public CallControl
{
public:
    static constexpr auto kRingInterval = std::chrono::milliseconds(2000);
    static constexpr int kRingRepeats = 20;
    static constexpr auto kFlashDuringCall = std::chrono::milliseconds(2000);
    static constexpr auto kFlashAlone = std::chrono::milliseconds(2500);
    // Shorter than any deliberate second click, longer than the gap between a ring replacing the
    // banner and a click the user had already started on the previous one: a banner's buttons
    // do nothing this soon after they appeared.
    static constexpr auto kBannerArming = std::chrono::milliseconds(400);

    // `catalog`, `clock` and `services` outlive the calls.
    DoorCalls(DeviceCatalog& catalog, Clock& clock, CallServices& services);
    // Hangs up and stops every listener.
    ~DoorCalls();
    DoorCalls(const DoorCalls&) = delete;
    DoorCalls& operator=(const DoorCalls&) = delete;

    // Door stations are Dahua devices marked as such, in store order.
    static std::vector<model::Device> doorStations(const std::vector<model::Device>& devices);
    // Keeps one listener per door station; call on every change of the store.
    void updateListeners();
    // Ids of the running listeners, in id order.
    std::vector<std::string> listenerIDs() const;

    void ring(const std::string& deviceID);
    void ignoreCall();
    void toggleTalk(const std::string& deviceID) override;
    void hangUp() override;
    void toggleMute();
    void openDoor(const std::string& deviceID, bool confirm) override;
    void flashBanner(const std::string& text) override;

    const std::optional<std::string>& ringingID() const { return m_ringingID; }
    std::optional<std::string> talkDeviceID() const override;
    bool talkMuted() const { return m_muted; }

private:
    void stopRinging();
    void answer(const std::string& deviceID);
    void openDoorNow(const std::string& deviceID);
    void openFromBanner(const std::string& deviceID);
    void startTalk(const std::string& deviceID);
    void talkChanged(const std::shared_ptr<intercom::TalkSession>& session,
                     const model::Device& device, const intercom::TalkSession::State& state);
    void showTalkingBanner();
    void showBanner(Banner banner);
    void hideBannerUnlessBusy();

    DeviceCatalog& m_catalog;
    Clock& m_clock;
    CallServices& m_services;
    ListenerUpkeep<RingSource> m_listeners;
    std::optional<std::string> m_ringingID;
    std::unique_ptr<Timer> m_ringTimer;
    int m_ringCount = 0;
    std::shared_ptr<intercom::TalkSession> m_talk;
    bool m_muted = false;
    std::unique_ptr<Timer> m_flashTimer;
    std::chrono::steady_clock::time_point m_bannerShownAt;
    // Late answers (door results, questions, rings, talk states) are dropped once the calls end.
    Lifetime m_lifetime;
};

} // namespace kestrin::window
