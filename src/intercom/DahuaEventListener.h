#pragma once

#include "intercom/DahuaEventStream.h"
#include "model/Device.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrin::deviceapi {
class URLSession;
}

namespace kestrin::intercom {

// Keeps one long-lived request open to a Dahua door station's event stream, reports every event
// line and turns call-button presses into debounced rings. Reconnects by itself after the
// request ends, until stopped or until the device refuses our credentials.
//
// Own it through the std::shared_ptr that `create` returns: a pending reconnection holds it
// weakly and does nothing once it is gone.
class DahuaEventListener : public std::enable_shared_from_this<DahuaEventListener>
{
public:
    // Durations the listener works with. The defaults are the ones to run with; tests shorten
    // them so that a reconnection or an idle limit does not take a minute.
    struct Timing {
        // No bytes for this long ends the request; the device's 20 s heartbeat keeps it alive.
        std::chrono::duration<double> idleTimeout{60};
        std::chrono::duration<double> totalTimeout{604'800};
        std::chrono::duration<double> reconnectDelay{10};
        // A second ring within this time of the last reported one is dropped.
        std::chrono::duration<double> ringInterval{5};
    };

    static std::shared_ptr<DahuaEventListener> create(model::Device device, std::string password);
    static std::shared_ptr<DahuaEventListener> create(model::Device device, std::string password,
                                                      Timing timing);
    // Stops the listener; it waits for a running callback to return unless it is itself
    // running inside that callback.
    ~DahuaEventListener();
    DahuaEventListener(const DahuaEventListener&) = delete;
    DahuaEventListener& operator=(const DahuaEventListener&) = delete;

    // Set by the owner before `start()`; called on the listener's own thread (the thread of
    // the running request), never after `stop()` has returned on another thread.
    std::function<void()> onRing;
    std::function<void(const std::string& line)> onEvent;
    // The owner's record of the settings the listener was built from; the listener never
    // reads it.
    std::string key;

    // Opens the event request. Does nothing once stopped, or when the device's host and port do
    // not form a valid address (no error and no retry then).
    void start();
    // Final: cancels the request at once, drops any pending reconnection and ends the session.
    // Call from the owner's thread.
    void stop();
    bool isStopped() const;

    // "http://host:port/cgi-bin/eventManager.cgi?…" with an IPv6 host in brackets; absent when
    // it does not parse as an address.
    static std::optional<std::string> attachURL(const model::Device& device);

private:
    // Keeps construction to `create`, so that every listener is owned by a shared_ptr.
    struct Private {
        explicit Private() = default;
    };

public:
    DahuaEventListener(Private, model::Device device, std::string password, Timing timing);

private:
    bool handleResponse(std::uint64_t generation, int status);
    void handleData(std::uint64_t generation, std::span<const std::uint8_t> chunk);
    void handleEnd(std::uint64_t generation, bool credentialsRefused);
    bool isCurrent(std::uint64_t generation) const;

    const model::Device m_device;
    const std::string m_pass;
    const Timing m_timing;

    mutable std::mutex m_lock; // guards m_session, m_generation, m_stopped
    std::unique_ptr<deviceapi::URLSession> m_session;
    std::uint64_t m_generation = 0; // identifies the request of m_session
    bool m_stopped = false;

    // Touched only by the thread of the running request; requests run one after another.
    DahuaEventStream m_stream;
    std::optional<std::chrono::steady_clock::time_point> m_lastRing; // none: the distant past
};

} // namespace kestrin::intercom
