#pragma once

#include "events/CameraEvent.h"
#include "model/Device.h"
#include "window/CameraEvents.h"
#include "window/Clock.h"
#include "window/DeviceCatalog.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrin::window {

// One line of the Events window, as text the skin shows as it is (plain text, controls escaped).
struct EventRow {
    std::uint64_t serial = 0;
    std::string time;
    std::string device;
    std::string camera;
    std::string kind;
    std::string state; // "Active" or "Ended"
    // A double-click opens the recordings at the event's time.
    bool opensRecordings = false;
    bool operator==(const EventRow&) const = default;
};

// The Events window without widgets: the run's events newest first, filtered by device and
// kind. Main thread; reads the events and the catalog each time it is asked.
class EventList final
{
public:
    // Both outlive the list.
    EventList(const CameraEvents& events, const DeviceCatalog& catalog);

    struct Choice {
        std::string title;
        std::string deviceID;                  // device filter: empty for all
        std::optional<events::EventKind> kind; // kind filter: none for all
        bool operator==(const Choice&) const = default;
    };
    // "All Devices", then every saved device with an event interface, in store order.
    std::vector<Choice> deviceChoices() const;
    // "All Kinds", then every kind.
    std::vector<Choice> kindChoices() const;
    void setDeviceFilter(std::string deviceID) { m_deviceID = std::move(deviceID); }
    void setKindFilter(std::optional<events::EventKind> kind) { m_kind = kind; }
    const std::string& deviceFilter() const { return m_deviceID; }
    const std::optional<events::EventKind>& kindFilter() const { return m_kind; }

    std::vector<EventRow> rows() const;

    // Where a double-click on the event leads: its camera's recordings shortly before it began;
    // none for a device without recordings, an event of the whole device, or one no longer
    // listed.
    struct RecordingsAt {
        model::Device device;
        int channel = 1;
        Clock::TimePoint at;
    };
    std::optional<RecordingsAt> recordingsFor(std::uint64_t serial) const;
    // The recordings start this long before the event, so that its beginning is seen.
    static constexpr std::chrono::seconds kRecordingsLead{10};

private:
    const CameraEvents& m_events;
    const DeviceCatalog& m_catalog;
    std::string m_deviceID;
    std::optional<events::EventKind> m_kind;
};

} // namespace kestrin::window
