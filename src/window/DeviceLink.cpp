/*
 * Adapts the protocol classes for door stations and cameras to the window's device interface.
 * Rings and camera events begin on a connection's own thread and are handed to the main thread
 * before a callback sees them. A ring takes a plain hop. Events pass through a relay, which a
 * connection reaches only through weak pointers, so a late report finds nothing instead of a
 * destroyed object. The source returned to the caller owns both relay and connection, and dropping
 * it stops them. The remaining calls are forwarded directly to the classes that do the work.
 */
#include "window/DeviceLink.h"

#include "base/Dispatch.h"
#include "deviceapi/ChannelListReader.h"
#include "events/HTTPEventStream.h"
#include "events/ONVIFPullPoint.h"
#include "intercom/DahuaEventListener.h"
#include "intercom/DahuaIntercom.h"

#include <mutex>
#include <utility>
#include <vector>

namespace kestrin::window {

namespace {

// Owns the listener on behalf of the caller: releasing the last reference to this object stops the
// listening, even when nobody called stop(). An explicit stop() is therefore followed by a second
// one from the destructor.
class DahuaRingSource final : public RingSource
{
public:
    explicit DahuaRingSource(std::shared_ptr<intercom::DahuaEventListener> listener)
        : m_listener(std::move(listener))
    {
    }
    ~DahuaRingSource() override { stop(); }
    void stop() override { m_listener->stop(); }

private:
    std::shared_ptr<intercom::DahuaEventListener> m_listener;
};

// Carries one connection's reports from its thread to the main thread. Events wait in a bounded
// queue and reach the main thread in batches, one hop at a time: a device that floods costs a
// count of dropped events, not memory or a busy window.
class EventRelay final : public std::enable_shared_from_this<EventRelay>
{
public:
    static constexpr std::size_t kMaxQueued = 512;

    // m_token is made from m_alive, which works because m_alive is declared first and so is
    // constructed first. Keep the two in that order.
    explicit EventRelay(EventHandlers handlers)
        : m_handlers(std::move(handlers)), m_token(m_alive.token())
    {
    }

    // Needs a relay already held by a shared_ptr: weak_from_this() on any other object yields an
    // empty pointer, and every report would then be lost without a sign.
    events::ConnectionHandlers connectionHandlers()
    {
        const std::weak_ptr<EventRelay> weak = weak_from_this();
        events::ConnectionHandlers handlers;
        handlers.onConnected = [weak] {
            if (const auto self = weak.lock())
                self->post([](EventRelay& relay) {
                    if (relay.m_handlers.onConnected) relay.m_handlers.onConnected();
                });
        };
        handlers.onEvents = [weak](std::vector<events::CameraEvent> batch) {
            if (const auto self = weak.lock()) self->queue(std::move(batch));
        };
        handlers.onEnd = [weak](events::ConnectionEnd end) {
            if (const auto self = weak.lock())
                self->post([end](EventRelay& relay) {
                    // Events queued before the end are handed over first, so onEnd comes after
                    // them. A flush posted earlier may still be waiting behind this one; it then
                    // finds the queue empty and reports nothing.
                    relay.flush();
                    if (relay.m_handlers.onEnd) relay.m_handlers.onEnd(end);
                });
        };
        return handlers;
    }

    // Main thread: nothing reaches the handlers after this.
    void stop() { m_alive.end(); }

private:
    // Two checks stand before the action: the token drops a hop that has not run by the time of
    // stop(), and the weak pointer covers a relay already destroyed. The locked pointer also keeps
    // the relay alive until the action returns, even if a handler releases the event source
    // meanwhile.
    void post(std::function<void(EventRelay&)> action)
    {
        Dispatch::main(m_token, [weak = weak_from_this(), action = std::move(action)] {
            if (const auto self = weak.lock()) action(*self);
        });
    }

    // Runs on the connection's thread. A full queue keeps the oldest events and counts the
    // newcomers: 600 events arriving at an empty queue leave 512 queued and 88 dropped.
    void queue(std::vector<events::CameraEvent> batch)
    {
        bool first = false;
        {
            std::lock_guard guard(m_lock);
            // Something left in the queue means a flush is already on its way, and that flush will
            // take this batch too. Only the batch that finds nothing waiting posts a new hop.
            first = m_queued.empty() && m_dropped == 0;
            for (const auto& event : batch) {
                if (m_queued.size() < kMaxQueued) {
                    m_queued.push_back(event);
                } else {
                    ++m_dropped;
                }
            }
        }
        if (first) post([](EventRelay& relay) { relay.flush(); });
    }

    // Main thread.
    void flush()
    {
        // Queue and count are emptied under one lock, so the next batch sees nothing waiting and
        // posts its own flush. The handler runs after the lock is released; a slow one doesn't
        // hold up the connection's thread.
        std::vector<events::CameraEvent> batch;
        std::size_t dropped = 0;
        {
            std::lock_guard guard(m_lock);
            batch.swap(m_queued);
            dropped = std::exchange(m_dropped, 0);
        }
        if ((!batch.empty() || dropped > 0) && m_handlers.onEvents)
            m_handlers.onEvents(batch, dropped);
    }

    EventHandlers m_handlers;      // main thread only
    Lifetime m_alive;              // ended on the main thread
    const Lifetime::Token m_token; // of m_alive, copied on any thread
    std::mutex m_lock;             // guards m_queued, m_dropped
    std::vector<events::CameraEvent> m_queued;
    std::size_t m_dropped = 0;
};

// Keeps a relay and its connection together, for either kind of connection; the type only has to
// offer stop().
template <class Connection> class RelayedEvents final : public EventSource
{
public:
    RelayedEvents(std::shared_ptr<EventRelay> relay, std::shared_ptr<Connection> connection)
        : m_relay(std::move(relay)), m_connection(std::move(connection))
    {
    }
    ~RelayedEvents() override { stop(); }
    void stop() override
    {
        // The relay goes first: whatever the connection still reports while it shuts down is then
        // no longer delivered.
        m_relay->stop();
        m_connection->stop();
    }

private:
    std::shared_ptr<EventRelay> m_relay;
    std::shared_ptr<Connection> m_connection;
};

class RealDevices final : public DeviceLink
{
public:
    void openDoor(const model::Device& device, const std::string& password) override
    {
        intercom::DahuaIntercom::openDoor(device, password, 1);
    }
    std::optional<model::ChannelList> readChannelList(const model::Device& device,
                                                      const std::string& password) override
    {
        return deviceapi::ChannelListReader::read(device, password);
    }
    streaming::BackChannelProbe::Result checkBackChannel(const model::Device& device,
                                                         const std::string& password) override
    {
        return streaming::BackChannelProbe::check(intercom::TalkSession::talkAddress(device),
                                                  device.username, password);
    }
    std::shared_ptr<intercom::TalkChannel> talkChannel(const model::Device& device,
                                                       const std::string& password) override
    {
        return intercom::TalkSession::rtspChannel(device, password);
    }
    std::shared_ptr<RingSource> listen(const model::Device& device, const std::string& password,
                                       std::function<void()> onRing) override
    {
        auto listener = intercom::DahuaEventListener::create(device, password);
        // Set before start(), so that the first ring already has a callback. The hop carries no
        // token, so the callback itself must know whether its owner still lives; DoorCalls passes
        // one wrapped by its lifetime guard.
        listener->onRing = [onRing = std::move(onRing)] { Dispatch::main(onRing); };
        listener->start();
        return std::make_shared<DahuaRingSource>(std::move(listener));
    }
    std::shared_ptr<EventSource> watchEvents(const model::Device& device,
                                             const std::string& password,
                                             EventHandlers handlers) override
    {
        // The relay comes first because the connection takes its handlers at creation. It may be
        // moved into the result later, since the handlers hold only weak pointers to it.
        auto relay = std::make_shared<EventRelay>(std::move(handlers));
        // The brand decides the protocol: ONVIF brands get a pull point, and whatever else arrives
        // here is tried as an HTTP event stream.
        if (model::capabilities(device.brand).events == model::EventInterface::onvif) {
            auto pullPoint =
                events::ONVIFPullPoint::create(device, password, relay->connectionHandlers());
            pullPoint->start();
            return std::make_shared<RelayedEvents<events::ONVIFPullPoint>>(std::move(relay),
                                                                           std::move(pullPoint));
        }
        auto stream =
            events::HTTPEventStream::create(device, password, relay->connectionHandlers());
        // No stream could be made for this device. The caller gets null and must check for it;
        // none of the handlers will be called.
        if (!stream) return nullptr;
        stream->start();
        return std::make_shared<RelayedEvents<events::HTTPEventStream>>(std::move(relay),
                                                                        std::move(stream));
    }
};

} // namespace

DeviceLink& realDevices()
{
    // Built at the first call and shared by all callers. It has no fields, so calls from several
    // threads have no state here to fight over.
    static RealDevices devices;
    return devices;
}

} // namespace kestrin::window
