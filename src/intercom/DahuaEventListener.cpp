#include "intercom/DahuaEventListener.h"

#include "base/Dispatch.h"
#include "base/URL.h"
#include "deviceapi/URLSession.h"

#include <exception>
#include <utility>

namespace kestrin::intercom {

namespace {

constexpr std::string_view kAttachPath =
    "/cgi-bin/eventManager.cgi?action=attach&codes=%5BAll%5D&heartbeat=20";

} // namespace

std::shared_ptr<DahuaEventListener> DahuaEventListener::create(model::Device device,
                                                               std::string password)
{
    return create(std::move(device), std::move(password), Timing{});
}

std::shared_ptr<DahuaEventListener> DahuaEventListener::create(model::Device device,
                                                               std::string password, Timing timing)
{
    return std::make_shared<DahuaEventListener>(Private{}, std::move(device), std::move(password),
                                                timing);
}

DahuaEventListener::DahuaEventListener(Private, model::Device device, std::string password,
                                       Timing timing)
    : m_device(std::move(device)), m_pass(std::move(password)), m_timing(timing)
{
}

DahuaEventListener::~DahuaEventListener()
{
    stop();
}

std::optional<std::string> DahuaEventListener::attachURL(const model::Device& device)
{
    std::string address = "http://" + bracketedHost(device.host) + ":" +
                          std::to_string(device.httpPort) + std::string(kAttachPath);
    if (!URL::parse(address)) return std::nullopt;
    return address;
}

void DahuaEventListener::start()
{
    const auto address = attachURL(m_device);
    if (!address) return;

    deviceapi::URLSession::Configuration configuration;
    configuration.credentials = deviceapi::URLSession::Credentials{m_device.username, m_pass};
    // A refused login must surface as such: it stops the listener (see handleEnd).
    configuration.unansweredChallenge = deviceapi::UnansweredChallenge::cancel;
    configuration.resourceTimeout = m_timing.totalTimeout;
    deviceapi::URLRequest request;
    request.url = *address;
    request.timeout = m_timing.idleTimeout;

    std::unique_ptr<deviceapi::URLSession> session;
    try {
        session = std::make_unique<deviceapi::URLSession>(std::move(configuration));
    } catch (const std::exception&) {
        // No transfer handle could be made; the listener stays quiet, as with a bad address.
        return;
    }

    // The request before this one has ended (or is ended here, should the owner call start
    // twice); its thread is joined before the next begins, so that the two never share the
    // line buffer. Joining happens outside the lock, which its completion handler takes.
    std::unique_ptr<deviceapi::URLSession> previous;
    {
        std::lock_guard guard(m_lock);
        if (m_stopped) return;
        previous = std::move(m_session);
    }
    previous.reset();

    std::lock_guard guard(m_lock);
    if (m_stopped || m_session) return; // stopped meanwhile, or another start() won
    const std::uint64_t generation = ++m_generation;
    const std::weak_ptr<DahuaEventListener> weak = weak_from_this();
    deviceapi::URLSession::StreamHandlers handlers;
    handlers.onResponse = [weak, generation](int status) {
        const auto self = weak.lock();
        return self && self->handleResponse(generation, status);
    };
    handlers.onData = [weak, generation](std::span<const std::uint8_t> chunk) {
        if (const auto self = weak.lock()) self->handleData(generation, chunk);
    };
    handlers.onComplete = [weak, generation](const std::optional<deviceapi::URLError>& error) {
        const bool refused =
            error && error->code == deviceapi::URLErrorCode::userCancelledAuthentication;
        if (const auto self = weak.lock()) self->handleEnd(generation, refused);
    };
    // Started under the lock so that a concurrent stop() finds the session it must cancel;
    // the handlers take the lock too, so they wait until the session is recorded.
    session->startStream(request, std::move(handlers));
    m_session = std::move(session);
}

void DahuaEventListener::stop()
{
    std::unique_ptr<deviceapi::URLSession> session;
    {
        std::lock_guard guard(m_lock);
        m_stopped = true; // before the cancellation, so that its completion is ignored
        session = std::move(m_session);
    }
    if (!session) return;
    session->invalidateAndCancel();
    // Waits for the request's thread (it wakes within milliseconds of the cancellation), so no
    // callback runs once stop() has returned.
    session.reset();
}

bool DahuaEventListener::isStopped() const
{
    std::lock_guard guard(m_lock);
    return m_stopped;
}

bool DahuaEventListener::isCurrent(std::uint64_t generation) const
{
    std::lock_guard guard(m_lock);
    return !m_stopped && m_session && generation == m_generation;
}

bool DahuaEventListener::handleResponse(std::uint64_t generation, int status)
{
    std::lock_guard guard(m_lock);
    if (m_stopped || generation != m_generation) return false;
    if (status == 200) return true;
    // The device says the credentials are wrong: asking again every few seconds would only get
    // the account locked, so this listener is done.
    if (status == 401) m_stopped = true;
    return false; // any other answer ends this request; its completion schedules the next
}

void DahuaEventListener::handleData(std::uint64_t generation, std::span<const std::uint8_t> chunk)
{
    if (!isCurrent(generation)) return;
    for (const auto& line : m_stream.feed(chunk)) {
        if (isStopped()) return; // the owner may stop us from inside a callback
        if (onEvent) onEvent(line);
        if (!DahuaEventStream::isRing(line)) continue;
        // Door stations repeat the call event while the button is held or pressed again; one
        // ring per interval is enough, and a dropped one does not extend the interval.
        const auto now = std::chrono::steady_clock::now();
        if (m_lastRing && now - *m_lastRing <= m_timing.ringInterval) continue;
        m_lastRing = now;
        if (onRing) onRing();
    }
}

void DahuaEventListener::handleEnd(std::uint64_t generation, bool credentialsRefused)
{
    {
        std::lock_guard guard(m_lock);
        if (m_stopped || !m_session || generation != m_generation) return;
        // Our one authenticated attempt was answered with another challenge: the password is
        // wrong. Door stations lock the account (and their own app with it) after a few failed
        // logins, so no further attempt is made, just as for a plain 401.
        if (credentialsRefused) {
            m_stopped = true;
            return;
        }
    }
    const std::weak_ptr<DahuaEventListener> weak = weak_from_this();
    Dispatch::backgroundAfter(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(m_timing.reconnectDelay),
        Priority::userInitiated, [weak] {
            if (const auto self = weak.lock()) self->start();
        });
}

} // namespace kestrin::intercom
