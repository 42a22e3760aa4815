/*
 * Builds the rows and filter choices of the Events window from the event log and the device
 * catalog. Nothing is cached: each call of rows() walks the log again and applies the two stored
 * filters, so a renamed device shows its new name at the next call. A row carries only its event's
 * serial, which recordingsFor() later resolves against the log and catalog as they are then.
 */
#include "window/EventList.h"

#include "base/DateFormat.h"
#include "base/Text.h"

namespace kestrin::window {

EventList::EventList(const CameraEvents& events, const DeviceCatalog& catalog)
    : m_events(events), m_catalog(catalog)
{
}

std::vector<EventList::Choice> EventList::deviceChoices() const
{
    std::vector<Choice> choices{{"All Devices", {}, std::nullopt}};
    for (const auto& device : CameraEvents::watched(m_catalog.devices()))
        choices.push_back({text::escapeControls(device.label()), device.id, std::nullopt});
    return choices;
}

std::vector<EventList::Choice> EventList::kindChoices() const
{
    std::vector<Choice> choices{{"All Kinds", {}, std::nullopt}};
    for (const auto kind : events::kAllEventKinds)
        choices.push_back({std::string(events::title(kind)), {}, kind});
    return choices;
}

std::vector<EventRow> EventList::rows() const
{
    std::vector<EventRow> rows;
    for (const EventRecord& record : m_events.log()) {
        // An empty device filter lets every device through; both filters must match when both are
        // set.
        if (!m_deviceID.empty() && record.deviceID != m_deviceID) continue;
        if (m_kind && record.kind != *m_kind) continue;
        const model::Device* device = m_catalog.find(record.deviceID);
        EventRow row;
        row.serial = record.serial;
        row.time = formatLocalTime(record.time, "%H:%M:%S");
        // The name as it is now; a removed device keeps the one it had.
        row.device = device ? text::escapeControls(device->label()) : record.deviceName;
        // Channel 0 marks an event of the device as a whole, which has no camera and so no
        // recordings to open.
        if (record.channel == 0) {
            row.camera = "Whole device";
        } else if (device && device->channelCount >= 2) {
            row.camera = text::escapeControls(device->channelName(record.channel));
        } else {
            row.camera = row.device;
        }
        row.kind = std::string(events::title(record.kind));
        row.state = record.active ? "Active" : "Ended";
        // Keep this the same test as in recordingsFor(), or a row would promise a double-click
        // that leads nowhere.
        row.opensRecordings = device && device->hasRecordings() && record.channel > 0;
        rows.push_back(std::move(row));
    }
    return rows;
}

std::optional<EventList::RecordingsAt> EventList::recordingsFor(std::uint64_t serial) const
{
    for (const EventRecord& record : m_events.log()) {
        if (record.serial != serial) continue;
        const model::Device* device = m_catalog.find(record.deviceID);
        if (!device || !device->hasRecordings() || record.channel == 0) return std::nullopt;
        // An event at 14:00:05 opens the recordings at 13:59:55.
        return RecordingsAt{*device, record.channel, record.time - kRecordingsLead};
    }
    return std::nullopt;
}

} // namespace kestrin::window
