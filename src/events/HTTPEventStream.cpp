/*
 * Keeps one HTTP request open to a camera or recorder and passes the events in its body to the
 * owner's handlers. Response status, data and completion arrive as callbacks from the URL session:
 * the status decides whether reading goes on, the data goes through the brand's reader, and
 * completion reports why the connection ended. The owner's thread and the request's thread meet at
 * m_lock, which is released before a handler is called.
 */
#include "events/HTTPEventStream.h"

#include "base/URL.h"
#include "deviceapi/URLSession.h"
#include "events/DahuaCameraEvents.h"
#include "events/HikvisionAlertStream.h"

#include <exception>

namespace kestrin::events {

// The brand's reader behind one interface.
class EventReader
{
public:
    // Virtual because the stream destroys its reader through a pointer to this base.
    virtual ~EventReader() = default;
    virtual std::vector<CameraEvent> feed(std::span<const std::uint8_t> chunk) = 0;
};

namespace {

// Only the codes the window shows: a busy recorder's stream of every code is mostly noise.
constexpr std::string_view kDahuaPath =
    "/cgi-bin/eventManager.cgi?action=attach&codes=%5BVideoMotion%2CSmartMotionHuman%2C"
    "SmartMotionVehicle%2CCrossLineDetection%2CCrossRegionDetection%2CVideoLoss%2CVideoBlind%2C"
    "AlarmLocal%2CStorageFailure%5D&heartbeat=20";
constexpr std::string_view kHikvisionPath = "/ISAPI/Event/notification/alertStream";

class DahuaReader final : public EventReader
{
public:
    std::vector<CameraEvent> feed(std::span<const std::uint8_t> chunk) override
    {
        return m_events.feed(chunk);
    }

private:
    DahuaCameraEvents m_events;
};

class HikvisionReader final : public EventReader
{
public:
    std::vector<CameraEvent> feed(std::span<const std::uint8_t> chunk) override
    {
        return m_stream.feed(chunk);
    }

private:
    // The response's Content-Type is not handed to us; the first delimiter names the boundary.
    HikvisionAlertStream m_stream;
};

// Everything but Hikvision gets the Dahua reader. That holds because create asks address first,
// which turns away other interfaces before a stream is constructed.
std::unique_ptr<EventReader> readerFor(model::EventInterface interface)
{
    if (interface == model::EventInterface::hikvision) return std::make_unique<HikvisionReader>();
    return std::make_unique<DahuaReader>();
}

} // namespace

std::optional<std::string> HTTPEventStream::address(const model::Device& device)
{
    const auto interface = model::capabilities(device.brand).events;
    std::string_view path;
    if (interface == model::EventInterface::dahua) path = kDahuaPath;
    if (interface == model::EventInterface::hikvision) path = kHikvisionPath;
    // Still empty when the brand's interface is neither of the two, which is how such a brand ends
    // up without an address.
    if (path.empty()) return std::nullopt;
    std::string url = "http://" + bracketedHost(device.host) + ":" +
                      std::to_string(device.httpPort) + std::string(path);
    // Parsed only as a check on the host; the string itself is what gets returned.
    if (!URL::parse(url)) return std::nullopt;
    return url;
}

std::shared_ptr<HTTPEventStream> HTTPEventStream::create(const model::Device& device,
                                                         std::string password,
                                                         ConnectionHandlers handlers)
{
    return create(device, std::move(password), std::move(handlers), Timing{});
}

std::shared_ptr<HTTPEventStream> HTTPEventStream::create(const model::Device& device,
                                                         std::string password,
                                                         ConnectionHandlers handlers, Timing timing)
{
    auto url = address(device);
    if (!url) return nullptr;
    return std::make_shared<HTTPEventStream>(Private{}, device, std::move(password),
                                             std::move(handlers), timing, std::move(*url));
}

// The reader is chosen from m_device, not from the parameter, which has been moved from by then.
// This relies on m_device being declared before m_reader, since members are initialised in
// declaration order.
HTTPEventStream::HTTPEventStream(Private, model::Device device, std::string password,
                                 ConnectionHandlers handlers, Timing timing, std::string address)
    : m_device(std::move(device)), m_pass(std::move(password)), m_timing(timing),
      m_address(std::move(address)), m_handlers(std::move(handlers)),
      m_reader(readerFor(model::capabilities(m_device.brand).events))
{
}

HTTPEventStream::~HTTPEventStream()
{
    stop();
}

// Makes at most one running request per object: once a session is stored or stop has run, a
// further call does nothing. A stream that has ended is therefore replaced by a new one from
// create, not started again.
void HTTPEventStream::start()
{
    deviceapi::URLSession::Configuration configuration;
    configuration.credentials = deviceapi::URLSession::Credentials{m_device.username, m_pass};
    // A refused login must surface as such: the owner stops asking (see handleEnd).
    configuration.unansweredChallenge = deviceapi::UnansweredChallenge::cancel;
    // Endless by design; the idle time-out ends a stream the device silently dropped.
    configuration.resourceTimeout = std::chrono::hours(24 * 7);
    deviceapi::URLRequest request;
    request.url = m_address;
    request.timeout = m_timing.idleTimeout;

    std::unique_ptr<deviceapi::URLSession> session;
    try {
        session = std::make_unique<deviceapi::URLSession>(std::move(configuration));
    } catch (const std::exception&) {
        handleEnd(false);
        return;
    }
    // The callbacks hold only a weak reference. A strong one would form a cycle, stream to session
    // to callback to stream, and the destructor that stops the request would never run.
    const std::weak_ptr<HTTPEventStream> weak = weak_from_this();
    deviceapi::URLSession::StreamHandlers streamHandlers;
    streamHandlers.onResponse = [weak](int status) {
        const auto self = weak.lock();
        // A stream that is already gone answers false, like a status that is not wanted.
        return self && self->handleResponse(status);
    };
    streamHandlers.onData = [weak](std::span<const std::uint8_t> chunk) {
        if (const auto self = weak.lock()) self->handleData(chunk);
    };
    streamHandlers.onComplete = [weak](const std::optional<deviceapi::URLError>& error) {
        // This error comes from the `cancel` setting above, and it is the only completion error
        // told apart; the others, and a normal end of the body, count as not refused.
        const bool refused =
            error && error->code == deviceapi::URLErrorCode::userCancelledAuthentication;
        if (const auto self = weak.lock()) self->handleEnd(refused);
    };
    std::lock_guard guard(m_lock);
    if (m_stopped || m_session) return;
    // Started under the lock so that a concurrent stop() finds the session it must cancel.
    session->startStream(request, std::move(streamHandlers));
    m_session = std::move(session);
}

// Can be called repeatedly, and the destructor does so too: the first call takes the session away,
// so later ones find none. m_stopped is never reset, which makes a stop before start final as
// well.
void HTTPEventStream::stop()
{
    std::unique_ptr<deviceapi::URLSession> session;
    {
        std::lock_guard guard(m_lock);
        m_stopped = true;
        // Dropping the handlers also releases whatever they captured.
        m_handlers = {};
        // Moved out so that the cancelling below happens without the lock. The request's thread
        // may be waiting for m_lock in a callback, and waiting for that thread while holding the
        // lock would deadlock.
        session = std::move(m_session);
    }
    if (!session) return;
    session->invalidateAndCancel();
    session.reset();
}

std::optional<ConnectionHandlers> HTTPEventStream::handlers() const
{
    std::lock_guard guard(m_lock);
    if (m_stopped) return std::nullopt;
    return m_handlers;
}

// Only status 200 lets the stream go on. Any other status is turned into a ConnectionEnd and kept
// in m_end, since the owner hears of it from handleEnd: a 404 is stored as unavailable here and
// reported on completion.
bool HTTPEventStream::handleResponse(int status)
{
    {
        std::lock_guard guard(m_lock);
        if (m_stopped) return false;
        if (status != 200) {
            // A device without the interface answers 404 (or 403 for a user without the right,
            // 501 on older firmware): asking again soon will not change that.
            if (status == 401)
                m_end = ConnectionEnd::refused;
            else if (status == 403 || status == 404 || status == 501)
                m_end = ConnectionEnd::unavailable;
            else
                m_end = ConnectionEnd::lost;
            return false;
        }
    }
    // Has to come after the block above: handlers() takes the same mutex, which is not recursive.
    if (const auto current = handlers(); current && current->onConnected) current->onConnected();
    return true;
}

// The reader is used without the lock because only the request's thread touches it. A chunk that
// completes no known event, such as a heartbeat, causes no call to the owner.
void HTTPEventStream::handleData(std::span<const std::uint8_t> chunk)
{
    auto events = m_reader->feed(chunk);
    if (events.empty()) return;
    if (const auto current = handlers(); current && current->onEvents)
        current->onEvents(std::move(events));
}

// Chooses the reason in rising priority: lost by default, then what the status decided, then a
// refused login. A stored 404 thus still reports unavailable when the completion itself brings
// another error.
void HTTPEventStream::handleEnd(bool credentialsRefused)
{
    ConnectionEnd end = ConnectionEnd::lost;
    {
        std::lock_guard guard(m_lock);
        if (m_stopped) return;
        if (m_end) end = *m_end;
        // Our one authenticated attempt was answered with another challenge: the password is
        // wrong, and devices lock the account after a few such attempts.
        if (credentialsRefused) end = ConnectionEnd::refused;
    }
    if (const auto current = handlers(); current && current->onEnd) current->onEnd(end);
}

} // namespace kestrin::events
