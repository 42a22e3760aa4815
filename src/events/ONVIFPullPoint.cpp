/*
 * Runs one subscription from first contact to Unsubscribe on a detached thread, with run() as the
 * frame around subscribeAndPull(). The inner method returns or throws, and run() turns either
 * outcome into one ConnectionEnd, unsubscribes if an address was obtained, and then reports the
 * end. stop() comes from outside and meets the thread only through the state under m_lock: the
 * stopped flag, the handlers and the pointer to the running session. Handlers are copied under the
 * lock and called after it is released.
 */
#include "events/ONVIFPullPoint.h"

#include "base/RTSPError.h"
#include "base/URL.h"
#include "deviceapi/ONVIF.h"
#include "deviceapi/SOAPSession.h"
#include "deviceapi/XNode.h"
#include "events/ONVIFEvents.h"

#include <thread>

namespace kestrin::events {

std::shared_ptr<ONVIFPullPoint> ONVIFPullPoint::create(model::Device device, std::string password,
                                                       ConnectionHandlers handlers)
{
    return create(std::move(device), std::move(password), std::move(handlers), Timing{});
}

// The Private argument lets make_shared reach a public constructor that other code cannot call,
// since it cannot name the type. Each object is therefore owned by a shared_ptr, which
// shared_from_this() in start() requires.
std::shared_ptr<ONVIFPullPoint> ONVIFPullPoint::create(model::Device device, std::string password,
                                                       ConnectionHandlers handlers, Timing timing)
{
    return std::make_shared<ONVIFPullPoint>(Private{}, std::move(device), std::move(password),
                                            std::move(handlers), timing);
}

ONVIFPullPoint::ONVIFPullPoint(Private, model::Device device, std::string password,
                               ConnectionHandlers handlers, Timing timing)
    : m_device(std::move(device)), m_pass(std::move(password)), m_timing(timing),
      m_handlers(std::move(handlers))
{
}

ONVIFPullPoint::~ONVIFPullPoint() = default;

// Meant to be called once per object: a second thread would share m_session and m_clockOffset with
// the first.
void ONVIFPullPoint::start()
{
    // The thread keeps the subscription alive until it has unsubscribed.
    std::thread([self = shared_from_this()] { self->run(); }).detach();
}

void ONVIFPullPoint::stop()
{
    std::lock_guard guard(m_lock);
    m_stopped = true;
    m_handlers = {};
    // The session lives on the thread's stack. The pointer is valid here because run() clears it
    // under this same lock before the session is destroyed.
    if (m_session) m_session->invalidateAndCancel();
}

bool ONVIFPullPoint::stopped() const
{
    std::lock_guard guard(m_lock);
    return m_stopped;
}

// Returns a copy so that the caller can invoke a handler without holding m_lock; the mutex is not
// recursive, and a handler that calls stop() would otherwise deadlock.
std::optional<ConnectionHandlers> ONVIFPullPoint::handlers() const
{
    std::lock_guard guard(m_lock);
    if (m_stopped) return std::nullopt;
    return m_handlers;
}

void ONVIFPullPoint::run()
{
    ConnectionEnd end = ConnectionEnd::lost;
    // Filled by reference and not returned, so the address survives when subscribeAndPull() throws
    // and the device can still be told to end the subscription.
    std::string subscription;
    try {
        // The device may hold a pull open for the whole pullTimeout, so the session's limit is ten
        // seconds longer; with the default it is 20 seconds.
        deviceapi::SOAPSession session(m_device.username, m_pass,
                                       m_timing.pullTimeout + std::chrono::seconds(10));
        {
            std::lock_guard guard(m_lock);
            // A stop() that came before the session was published had nothing to cancel, so it is
            // noticed here, before any request is sent.
            if (m_stopped) return;
            m_session = &session;
        }
        // Failures are caught inside the session's scope so that m_session is cleared while the
        // session still exists. If they reached the outer handler first, stop() could follow a
        // dangling pointer.
        try {
            end = subscribeAndPull(session, subscription);
        } catch (const RTSPError& error) {
            // A login the device refuses is not retryable; everything else may pass.
            end = error.retryable ? ConnectionEnd::lost : ConnectionEnd::refused;
        } catch (const std::exception&) {
            end = ConnectionEnd::lost;
        }
        std::lock_guard guard(m_lock);
        m_session = nullptr;
    } catch (const std::exception&) {
        end = ConnectionEnd::lost;
    }
    // Runs after a failure as well as after a stop, and before onEnd, so an owner that subscribes
    // again from onEnd does so after this attempt has finished.
    if (!subscription.empty()) unsubscribe(subscription);
    if (const auto current = handlers(); current && current->onEnd) current->onEnd(end);
}

// Returns unavailable when a reply lacks something the subscription needs, and lost after a stop
// or an unreadable renewal. Errors from the calls themselves pass through to run().
ConnectionEnd ONVIFPullPoint::subscribeAndPull(deviceapi::SOAPSession& session,
                                               std::string& subscription)
{
    using deviceapi::ONVIF;
    using deviceapi::XNode;
    const std::string deviceService = "http://" + bracketedHost(m_device.host) + ":" +
                                      std::to_string(m_device.httpPort) + "/onvif/device_service";
    if (!URL::parse(deviceService)) return ConnectionEnd::unavailable;
    const auto call = [&session](std::string_view url, std::string_view body, bool authenticate) {
        return session.call(url, body, authenticate);
    };
    ONVIF::syncClock(session, deviceService, !m_device.username.empty(), call);
    // Kept for unsubscribe(), which opens a new session and does not ask the device for its time
    // again.
    m_clockOffset = session.clockOffset();
    if (stopped()) return ConnectionEnd::lost;

    const XNode capabilities = session.call(
        deviceService,
        "<tds:GetCapabilities><tds:Category>All</tds:Category></tds:GetCapabilities>", true);
    const auto eventsAddress = ONVIFEvents::eventsService(capabilities);
    if (!eventsAddress) return ConnectionEnd::unavailable;
    const auto eventsService =
        ONVIF::movedAddress(*eventsAddress, m_device.host, m_device.httpPort);
    if (!eventsService) return ConnectionEnd::unavailable;
    const std::string mediaService =
        ONVIF::mediaService(capabilities, m_device.host, m_device.httpPort).value_or(deviceService);
    // Read once, before subscribing, so the channel numbers stay the same for the life of this
    // subscription.
    const auto sources =
        ONVIFEvents::sources(session.call(mediaService, "<trt:GetProfiles/>", true));

    const XNode createdReply =
        session.call(*eventsService, ONVIFEvents::createRequest(m_timing.lifetime), true);
    const auto created = ONVIFEvents::created(createdReply);
    if (!created) return ConnectionEnd::unavailable;
    const auto address = ONVIF::movedAddress(created->address, m_device.host, m_device.httpPort);
    if (!address) return ConnectionEnd::unavailable;
    // Stored before the handler and the first pull, so whatever ends the loop from here on, run()
    // knows what to unsubscribe.
    subscription = *address;
    // Counted on the steady clock from the arrival of the answer, so changes to the system time on
    // either side do not move the renewal.
    auto expires = std::chrono::steady_clock::now() + created->lifetime;
    if (const auto current = handlers(); current && current->onConnected) current->onConnected();

    while (!stopped()) {
        // Checked before each pull, because nothing can be renewed while a pull is blocking this
        // thread.
        if (ONVIFEvents::renewDue(std::chrono::steady_clock::now(), expires,
                                  m_timing.pullTimeout)) {
            const auto renewed = ONVIFEvents::renewed(
                session.call(subscription, ONVIFEvents::renewRequest(m_timing.lifetime), true));
            // A device that answers a renewal with nothing we can read may have ended the
            // subscription; a new one is the safe way on.
            if (!renewed) return ConnectionEnd::lost;
            // Only the lifetime is taken over; a renewal carries no address, so calls continue to
            // the one from creation.
            expires = std::chrono::steady_clock::now() + renewed->lifetime;
        }
        const XNode pulled = session.call(
            subscription, ONVIFEvents::pullRequest(m_timing.pullTimeout, kMessageLimit), true);
        std::vector<CameraEvent> events;
        for (const auto& notification : ONVIFEvents::notifications(pulled)) {
            const auto channel = ONVIFEvents::channel(sources, notification.sourceToken);
            // With several sources, a token that matches none is dropped rather than assigned to a
            // guessed channel. An active notification for the second source becomes channel 2 with
            // EventPhase::start.
            if (!channel) continue;
            events.push_back({*channel, notification.kind,
                              notification.active ? EventPhase::start : EventPhase::stop});
        }
        // A pull that times out without motion brings no events and is not reported; the loop goes
        // straight to the next one.
        if (events.empty()) continue;
        if (const auto current = handlers(); current && current->onEvents)
            current->onEvents(std::move(events));
    }
    return ConnectionEnd::lost;
}

void ONVIFPullPoint::unsubscribe(const std::string& subscription)
{
    try {
        // Uses a fresh session because stop() may have cancelled the other one, and a shorter
        // limit so that an unresponsive device does not hold the thread.
        deviceapi::SOAPSession session(m_device.username, m_pass, m_timing.unsubscribeLimit);
        session.setClockOffset(m_clockOffset);
        (void)session.call(subscription, ONVIFEvents::unsubscribeRequest(), true);
    } catch (const std::exception&) {
        // The subscription ends by itself at its termination time.
        return;
    }
}

} // namespace kestrin::events
