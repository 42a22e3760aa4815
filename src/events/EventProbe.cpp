/*
 * Tests a device's event interface by opening one real connection and blocking until it first
 * reports success or an end, or the limit passes. The connection's handlers write into a shared
 * Answer, and the calling thread waits on it, then stops the connection.
 */
#include "events/EventProbe.h"

#include "events/HTTPEventStream.h"
#include "events/ONVIFPullPoint.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace kestrin::events {

namespace {

// The first answer of the connection, shared with its thread, which may outlive the probe.
struct Answer {
    std::mutex lock; // guards connected
    std::condition_variable changed;
    std::optional<bool> connected;

    void set(bool value)
    {
        std::lock_guard guard(lock);
        // The first report wins: a connection that succeeded and then ended still counts as
        // available.
        if (!connected) connected = value;
        changed.notify_all();
    }
};

} // namespace

bool EventProbe::available(const model::Device& device, const std::string& password,
                           std::chrono::milliseconds limit)
{
    const auto interface = model::capabilities(device.brand).events;
    if (interface == model::EventInterface::none) return false;
    auto answer = std::make_shared<Answer>();
    ConnectionHandlers handlers;
    // Captured by value, so each handler shares ownership of the Answer and never refers to this
    // stack frame.
    handlers.onConnected = [answer] { answer->set(true); };
    handlers.onEnd = [answer](ConnectionEnd) { answer->set(false); };

    const auto wait = [&] {
        std::unique_lock guard(answer->lock);
        // The predicate covers an answer that came before the wait began as well as spurious
        // wake-ups; on a time-out `connected` is still empty and reads as false.
        answer->changed.wait_for(guard, limit, [&] { return answer->connected.has_value(); });
        return answer->connected.value_or(false);
    };
    if (interface == model::EventInterface::onvif) {
        auto pullPoint = ONVIFPullPoint::create(device, password, std::move(handlers));
        pullPoint->start();
        const bool found = wait();
        pullPoint->stop();
        return found;
    }
    auto stream = HTTPEventStream::create(device, password, std::move(handlers));
    if (!stream) return false;
    stream->start();
    const bool found = wait();
    stream->stop();
    return found;
}

} // namespace kestrin::events
