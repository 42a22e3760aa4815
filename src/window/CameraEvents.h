#pragma once

#include "base/Dispatch.h"
#include "events/CameraEvent.h"
#include "window/Clock.h"
#include "window/DeviceCatalog.h"
#include "window/DeviceLink.h"
#include "window/ListenerUpkeep.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace kestrin::window {

// One event of this run as the Events window lists it.
struct EventRecord {
    std::uint64_t serial = 0; // grows with every new event
    Clock::TimePoint time;
    std::string deviceID;
    std::string deviceName; // plain text, controls escaped
    int channel = 0;        // 0: the device as a whole
    events::EventKind kind = events::EventKind::motion;
    bool active = true;
    bool operator==(const EventRecord&) const = default;
};

// The camera events of every saved camera and recorder: one listener per device (reconnecting
// by itself, never faster than a growing delay, and quiet after a refused login until the
// credentials change), what is active on which channel, and the run's list of events. Main
// thread only.
class CameraEvents final
{
public:
    static constexpr std::size_t kLogLength = 1000;
    // A badge stays this long after its event ended.
    static constexpr std::chrono::seconds kBadgeLinger{10};
    // A repeated event (a Hikvision alert, a pulse) is over when it is not repeated for this long.
    static constexpr std::chrono::seconds kPulseLasts{3};
    // An event a device started and never stopped is taken to have ended after this long.
    static constexpr std::chrono::minutes kLongestEvent{5};
    static constexpr std::chrono::seconds kFirstRetry{5};
    static constexpr std::chrono::seconds kLongestRetry{60};
    // A connection that lasted this long was a good one: the next retry starts short again.
    static constexpr std::chrono::seconds kSteadyConnection{60};

    // `catalog`, `clock` and `devices` outlive the events.
    CameraEvents(DeviceCatalog& catalog, Clock& clock, DeviceLink& devices);
    // Stops every listener.
    ~CameraEvents();
    CameraEvents(const CameraEvents&) = delete;
    CameraEvents& operator=(const CameraEvents&) = delete;

    // Cameras and recorders of a brand with an event interface; door stations ring instead.
    static std::vector<model::Device> watched(const std::vector<model::Device>& devices);

    // Keeps one listener per watched device; call on every change of the store.
    void updateListeners();
    std::vector<std::string> listenerIDs() const { return m_watches.ids(); }

    enum class WatchState { connecting, connected, waiting, refused };
    std::optional<WatchState> watchState(const std::string& deviceID) const;
    // The wait of a waiting listener before its next attempt.
    std::optional<std::chrono::seconds> retryDelay(const std::string& deviceID) const;

    // The kind a tile showing the channel badges: the latest event still active or ended less
    // than kBadgeLinger ago, with whether it is still active.
    struct Badge {
        events::EventKind kind;
        bool active;
        bool operator==(const Badge&) const = default;
    };
    std::optional<Badge> badge(const std::string& deviceID, int channel) const;

    // The run's events, newest first, at most kLogLength.
    const std::deque<EventRecord>& log() const { return m_log; }
    // Events the devices sent faster than they could be taken, since the start.
    std::size_t droppedEvents() const { return m_dropped; }

    // Set by the owner. A badge or the list changed (once per batch of events, never inside
    // a call of the owner); an event began.
    std::function<void()> onChanged;
    std::function<void(const EventRecord& record)> onStarted;

private:
    class Watch;
    struct Key {
        std::string deviceID;
        int channel;
        events::EventKind kind;
        bool operator<(const Key& other) const
        {
            return std::tie(deviceID, channel, kind) <
                   std::tie(other.deviceID, other.channel, other.kind);
        }
    };
    struct Tracked {
        bool active = true;
        std::chrono::steady_clock::time_point endsBy;  // while active
        std::chrono::steady_clock::time_point endedAt; // once over
        std::uint64_t serial = 0;
    };

    void received(const std::string& deviceID, const std::vector<events::CameraEvent>& batch,
                  std::size_t dropped);
    void begin(const Key& key, const model::Device& device,
               std::chrono::steady_clock::duration lasts);
    void end(Tracked& tracked, std::chrono::steady_clock::time_point at);
    void tick();
    void keepTicking();

    DeviceCatalog& m_catalog;
    Clock& m_clock;
    DeviceLink& m_devices;
    ListenerUpkeep<Watch> m_watches;
    std::map<Key, Tracked> m_tracked;
    std::deque<EventRecord> m_log;
    std::uint64_t m_serial = 0;
    std::size_t m_dropped = 0;
    std::unique_ptr<Timer> m_ticker;
    Lifetime m_lifetime;
};

} // namespace kestrin::window
