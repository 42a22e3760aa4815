#pragma once

#include "events/CameraEvent.h"
#include "model/Device.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

namespace kestrin::deviceapi {
class SOAPSession;
}

namespace kestrin::events {

// One pull-point subscription to an ONVIF device's events on a thread of its own: the device's
// clock, its events service and video sources, CreatePullPointSubscription, then PullMessages
// with a timeout in a loop, renewing before the subscription would end, and Unsubscribe once
// stopped. It does not subscribe again after a failure; its owner decides when to. Own it
// through the shared_ptr that `create` returns.
class ONVIFPullPoint : public std::enable_shared_from_this<ONVIFPullPoint>
{
public:
    struct Timing {
        std::chrono::seconds pullTimeout{10};
        std::chrono::seconds lifetime{60};
        // Unsubscribing is a courtesy to the device; it must not keep a stopped thread long.
        std::chrono::seconds unsubscribeLimit{3};
    };
    // Notifications asked for in one pull.
    static constexpr std::size_t kMessageLimit = 64;

    static std::shared_ptr<ONVIFPullPoint> create(model::Device device, std::string password,
                                                  ConnectionHandlers handlers);
    static std::shared_ptr<ONVIFPullPoint> create(model::Device device, std::string password,
                                                  ConnectionHandlers handlers, Timing timing);
    ~ONVIFPullPoint();
    ONVIFPullPoint(const ONVIFPullPoint&) = delete;
    ONVIFPullPoint& operator=(const ONVIFPullPoint&) = delete;

    // Starts the thread; reports `onEnd` once when the subscription could not be made or was
    // lost.
    void start();
    // No handler runs once it has returned. Ends the running call at once, without waiting:
    // the thread unsubscribes (within `unsubscribeLimit`) and ends by itself.
    void stop();

private:
    struct Private {
        explicit Private() = default;
    };

public:
    ONVIFPullPoint(Private, model::Device device, std::string password, ConnectionHandlers handlers,
                   Timing timing);

private:
    void run();
    ConnectionEnd subscribeAndPull(deviceapi::SOAPSession& session, std::string& subscription);
    void unsubscribe(const std::string& subscription);
    bool stopped() const;
    std::optional<ConnectionHandlers> handlers() const;

    const model::Device m_device;
    const std::string m_pass;
    const Timing m_timing;

    mutable std::mutex m_lock; // guards m_stopped, m_handlers, m_session
    bool m_stopped = false;
    ConnectionHandlers m_handlers;
    deviceapi::SOAPSession* m_session = nullptr; // the thread's, while it calls
    double m_clockOffset = 0; // the thread's: the device's clock, for the last call
};

} // namespace kestrin::events
