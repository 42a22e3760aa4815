#pragma once

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

namespace kestrin::events {

// What a camera or recorder reported. Order is the order of the Events window's kind filter.
enum class EventKind {
    motion,
    person,
    vehicle,
    lineCrossed,
    intrusion,
    videoLost,
    tampering,
    alarmInput,
    storageFailure,
};
inline constexpr EventKind kAllEventKinds[] = {
    EventKind::motion,      EventKind::person,     EventKind::vehicle,
    EventKind::lineCrossed, EventKind::intrusion,  EventKind::videoLost,
    EventKind::tampering,   EventKind::alarmInput, EventKind::storageFailure,
};

// The badge's and the list's word for it ("Motion", "Line crossed").
std::string_view title(EventKind kind);

// Devices either report a start and a stop, or repeat a pulse while the condition lasts (and
// some send a single pulse for a momentary event such as a line crossing).
enum class EventPhase { start, stop, pulse };

// One event as a reader decoded it, before it is tied to a saved device.
struct CameraEvent {
    // 1-based; 0 for the device as a whole (an alarm input, a failed disk).
    int channel = 0;
    EventKind kind = EventKind::motion;
    EventPhase phase = EventPhase::pulse;
    bool operator==(const CameraEvent&) const = default;
};

// How a connection to a device's events ended: lost (or never made), the login refused, or the
// device has no event interface we can use.
enum class ConnectionEnd { lost, refused, unavailable };

// What one connection reports, on the connection's own thread, never after its `stop()` has
// returned.
struct ConnectionHandlers {
    std::function<void()> onConnected;
    std::function<void(std::vector<CameraEvent> events)> onEvents;
    // Once, unless stopped first.
    std::function<void(ConnectionEnd end)> onEnd;
};

} // namespace kestrin::events
