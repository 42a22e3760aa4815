/*
 * Listens to devices for camera events and turns their reports into badges and a log. Each Watch
 * holds one connection and reconnects by timer; its batches go to received, which starts, extends
 * or ends entries in m_tracked, keyed by device, channel and kind. Starting an entry also puts a
 * record in the log, and a shared serial ties the two together, so that an ending marks the right
 * record. A one-second ticker ends overdue events, removes ended ones after their linger, and
 * stops when none is left.
 */
#include "window/CameraEvents.h"

#include "base/Text.h"

#include <algorithm>

namespace kestrin::window {

using events::CameraEvent;
using events::EventPhase;

// One device's listener: a connection at a time, and the wait before the next one. The wait
// doubles after every connection that did not last, up to kLongestRetry, and is never skipped;
// a refused login ends the watch (the upkeep makes a new one when the credentials change).
class CameraEvents::Watch
{
public:
    Watch(CameraEvents& owner, model::Device device, std::string password)
        : m_owner(owner), m_device(std::move(device)), m_password(std::move(password))
    {
    }
    ~Watch() { stop(); }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    // Also run by the retry timer, which it destroys while that is firing; Clock allows this. By
    // then the end report of the previous source has returned, so m_spent can be released.
    void connect()
    {
        m_timer.reset();
        m_spent.reset();
        m_state = WatchState::connecting;
        // Left standing, the old time would let an attempt that never connected count as a lasting
        // connection in ended.
        m_connectedAt.reset();
        // A new lifetime per connection: a late report of the previous one is history.
        m_connection = std::make_unique<Lifetime>();
        EventHandlers handlers;
        handlers.onConnected = m_connection->guard([this] {
            m_state = WatchState::connected;
            m_connectedAt = m_owner.m_clock.monotonic();
        });
        handlers.onEvents =
            m_connection->guard([this](const std::vector<CameraEvent>& batch, std::size_t dropped) {
                m_owner.received(m_device.id, batch, dropped);
            });
        handlers.onEnd = m_connection->guard([this](EventsEnd end) { ended(end); });
        m_source = m_owner.m_devices.watchEvents(m_device, m_password, std::move(handlers));
        // No source is treated as a device without events: it is asked again after kLongestRetry.
        if (!m_source) ended(EventsEnd::unavailable);
    }

    void stop()
    {
        // Ended first, so that reports the source still sends while it stops are dropped.
        m_connection.reset();
        m_timer.reset();
        if (auto source = std::move(m_source)) source->stop();
    }

    WatchState state() const { return m_state; }
    std::chrono::seconds wait() const { return m_wait; }

private:
    void ended(EventsEnd end)
    {
        // Kept until the next connection: this report may be running inside the source.
        m_spent = std::move(m_source);
        if (m_spent) m_spent->stop();
        m_connection.reset();
        if (end == EventsEnd::refused) {
            // Devices lock an account (or the whole address) out after a few failed logins.
            m_state = WatchState::refused;
            // No timer starts, so nothing here tries the refused login again.
            return;
        }
        // A connection that was never made has no start and did not last; one that ran 60 seconds
        // did, one of 59 did not.
        const bool lasted =
            m_connectedAt && m_owner.m_clock.monotonic() - *m_connectedAt >= kSteadyConnection;
        if (lasted) m_delay = kFirstRetry;
        // A device without events is asked again now and then, not often.
        if (end == EventsEnd::unavailable) m_delay = kLongestRetry;
        m_state = WatchState::waiting;
        m_wait = m_delay;
        // Short-lived connections thus wait 5, 10, 20, 40 and then 60 seconds each time. After an
        // unavailable end the delay stays at 60 until a connection lasts.
        m_delay = std::min(m_delay * 2, kLongestRetry);
        m_timer = m_owner.m_clock.start(m_wait, false, [this] { connect(); });
    }

    CameraEvents& m_owner;
    const model::Device m_device;
    const std::string m_password;
    WatchState m_state = WatchState::connecting;
    std::chrono::seconds m_delay = kFirstRetry; // the next wait
    std::chrono::seconds m_wait = kFirstRetry;  // the running one
    std::optional<std::chrono::steady_clock::time_point> m_connectedAt;
    std::shared_ptr<EventSource> m_source;
    std::shared_ptr<EventSource> m_spent;
    std::unique_ptr<Timer> m_timer;
    std::unique_ptr<Lifetime> m_connection;
};

CameraEvents::CameraEvents(DeviceCatalog& catalog, Clock& clock, DeviceLink& devices)
    : m_catalog(catalog), m_clock(clock), m_devices(devices)
{
}

// Listeners are stopped here rather than left to member destruction, as m_watches is declared
// before m_tracked and m_log and would outlive them.
CameraEvents::~CameraEvents()
{
    m_lifetime.end();
    m_ticker.reset();
    m_watches.stopAll();
}

std::vector<model::Device> CameraEvents::watched(const std::vector<model::Device>& devices)
{
    std::vector<model::Device> found;
    for (const auto& device : devices) {
        if (device.isIntercom()) continue;
        if (model::capabilities(device.brand).events == model::EventInterface::none) continue;
        found.push_back(device);
    }
    return found;
}

void CameraEvents::updateListeners()
{
    m_watches.update(watched(m_catalog.devices()), m_catalog,
                     [this](const model::Device& device, const std::string& password) {
                         auto watch = std::make_shared<Watch>(*this, device, password);
                         watch->connect();
                         return watch;
                     });
    // A removed device's events end with it; its badges go at once.
    bool changed = false;
    for (auto it = m_tracked.begin(); it != m_tracked.end();) {
        if (m_catalog.find(it->first.deviceID)) {
            ++it;
            continue;
        }
        // Ending it first marks its log record as over; erasing alone would leave the log showing
        // it as active.
        if (it->second.active) end(it->second, m_clock.monotonic());
        it = m_tracked.erase(it);
        changed = true;
    }
    if (changed && onChanged) onChanged();
}

std::optional<CameraEvents::WatchState> CameraEvents::watchState(const std::string& deviceID) const
{
    const Watch* watch = m_watches.find(deviceID);
    if (!watch) return std::nullopt;
    return watch->state();
}

// Gives the full length of the running wait, not what is left of it.
std::optional<std::chrono::seconds> CameraEvents::retryDelay(const std::string& deviceID) const
{
    const Watch* watch = m_watches.find(deviceID);
    if (!watch || watch->state() != WatchState::waiting) return std::nullopt;
    return watch->wait();
}

std::optional<CameraEvents::Badge> CameraEvents::badge(const std::string& deviceID,
                                                       int channel) const
{
    std::optional<Badge> shown;
    std::uint64_t latest = 0;
    for (const auto& [key, tracked] : m_tracked) {
        if (key.deviceID != deviceID || key.channel != channel) continue;
        // The newest serial wins even over an older event still active: with 5 active and 7 ended,
        // the badge shows 7 as ended until the ticker removes it.
        if (tracked.serial < latest) continue;
        latest = tracked.serial;
        shown = Badge{key.kind, tracked.active};
    }
    return shown;
}

void CameraEvents::received(const std::string& deviceID, const std::vector<CameraEvent>& batch,
                            std::size_t dropped)
{
    const model::Device* found = m_catalog.find(deviceID);
    if (!found) return;
    // Copied because the pointer holds only until the catalog changes, and onStarted runs between
    // the events of the batch.
    const model::Device device = *found;
    m_dropped += dropped;
    bool changed = false;
    for (const CameraEvent& event : batch) {
        const Key key{deviceID, event.channel, event.kind};
        if (event.phase == EventPhase::stop) {
            auto tracked = m_tracked.find(key);
            // A stop of nothing active is a device's heartbeat, not news.
            if (tracked == m_tracked.end() || !tracked->second.active) continue;
            end(tracked->second, m_clock.monotonic());
            changed = true;
            continue;
        }
        const auto lasts = event.phase == EventPhase::pulse
                               ? std::chrono::steady_clock::duration(kPulseLasts)
                               : std::chrono::steady_clock::duration(kLongestEvent);
        auto tracked = m_tracked.find(key);
        if (tracked != m_tracked.end() && tracked->second.active) {
            // A repeat extends the event without a new record, and never shortens it: a pulse 10
            // seconds into a started event would end it at 13 seconds, so the 5-minute end stays.
            tracked->second.endsBy = std::max(tracked->second.endsBy, m_clock.monotonic() + lasts);
            continue;
        }
        begin(key, device, lasts);
        changed = true;
    }
    keepTicking();
    if (changed && onChanged) onChanged();
}

void CameraEvents::begin(const Key& key, const model::Device& device,
                         std::chrono::steady_clock::duration lasts)
{
    // An ended entry that still lingers is reused under a new serial, so its old record stays
    // ended and the new event gets a record of its own.
    Tracked& tracked = m_tracked[key];
    tracked.active = true;
    tracked.endsBy = m_clock.monotonic() + lasts;
    tracked.serial = ++m_serial;

    EventRecord record;
    record.serial = tracked.serial;
    record.time = m_clock.now();
    record.deviceID = device.id;
    record.deviceName = text::escapeControls(device.label());
    record.channel = key.channel;
    record.kind = key.kind;
    m_log.push_front(record);
    if (m_log.size() > kLogLength) m_log.pop_back();
    if (onStarted) onStarted(record);
}

// The entry stays in m_tracked for its linger; erasing it is the caller's part. Its record may
// have left a full log already, and then only the entry changes.
void CameraEvents::end(Tracked& tracked, std::chrono::steady_clock::time_point at)
{
    tracked.active = false;
    tracked.endedAt = at;
    const auto record = std::find_if(m_log.begin(), m_log.end(), [&](const EventRecord& r) {
        return r.serial == tracked.serial;
    });
    if (record != m_log.end()) record->active = false;
}

void CameraEvents::keepTicking()
{
    if (m_ticker || m_tracked.empty()) return;
    // One second is the badge's resolution; nothing runs while no event is tracked.
    m_ticker = m_clock.start(std::chrono::seconds(1), true, m_lifetime.guard([this] { tick(); }));
}

void CameraEvents::tick()
{
    const auto now = m_clock.monotonic();
    bool changed = false;
    for (auto it = m_tracked.begin(); it != m_tracked.end();) {
        Tracked& tracked = it->second;
        if (tracked.active && now >= tracked.endsBy) {
            // The deadline, not the tick, is the end: with endsBy at 3.0 and a tick at 3.4
            // seconds, the badge goes at the first tick from 13.0 on. After a long pause both
            // steps happen in one pass.
            end(tracked, tracked.endsBy);
            changed = true;
        }
        if (!tracked.active && now - tracked.endedAt >= kBadgeLinger) {
            it = m_tracked.erase(it);
            changed = true;
            continue;
        }
        ++it;
    }
    // Destroys the running timer: nothing may touch it after this line.
    if (m_tracked.empty()) m_ticker.reset();
    if (changed && onChanged) onChanged();
}

} // namespace kestrin::window
