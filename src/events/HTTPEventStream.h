#pragma once

#include "events/CameraEvent.h"
#include "model/Device.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

namespace kestrin::deviceapi {
class URLSession;
}

namespace kestrin::events {

class EventReader;

// One long-lived request to a camera's or recorder's event stream: Dahua's eventManager attach
// or Hikvision's alertStream, read by the brand's reader. It does not reconnect; its owner
// decides when to try again. Own it through the shared_ptr that `create` returns.
class HTTPEventStream : public std::enable_shared_from_this<HTTPEventStream>
{
public:
    struct Timing {
        // No bytes for this long ends the request; Dahua's 20 s heartbeat and Hikvision's
        // video-loss heartbeat keep it alive.
        std::chrono::duration<double> idleTimeout{60};
    };

    // Absent for a brand without such a stream or a host that forms no address.
    static std::shared_ptr<HTTPEventStream>
    create(const model::Device& device, std::string password, ConnectionHandlers handlers);
    static std::shared_ptr<HTTPEventStream> create(const model::Device& device,
                                                   std::string password,
                                                   ConnectionHandlers handlers, Timing timing);
    ~HTTPEventStream();
    HTTPEventStream(const HTTPEventStream&) = delete;
    HTTPEventStream& operator=(const HTTPEventStream&) = delete;

    // Opens the request on its own thread; reports `onEnd(lost)` when none could be made.
    void start();
    // Cancels the request and waits for its thread, unless called on it; no handler runs
    // after it returns.
    void stop();

    // The stream's address for the device: Dahua's attach with the camera-event codes, or
    // Hikvision's alert stream; absent otherwise.
    static std::optional<std::string> address(const model::Device& device);

private:
    struct Private {
        explicit Private() = default;
    };

public:
    HTTPEventStream(Private, model::Device device, std::string password,
                    ConnectionHandlers handlers, Timing timing, std::string address);

private:
    bool handleResponse(int status);
    void handleData(std::span<const std::uint8_t> chunk);
    void handleEnd(bool credentialsRefused);
    // The handlers, unless stopped; copied so that none is called under the lock.
    std::optional<ConnectionHandlers> handlers() const;

    const model::Device m_device;
    const std::string m_pass;
    const Timing m_timing;
    const std::string m_address;

    mutable std::mutex m_lock; // guards m_session, m_stopped, m_handlers, m_end
    std::unique_ptr<deviceapi::URLSession> m_session;
    bool m_stopped = false;
    ConnectionHandlers m_handlers;
    std::optional<ConnectionEnd> m_end; // decided by the response, reported on completion

    // Touched only by the request's thread.
    std::unique_ptr<EventReader> m_reader;
};

} // namespace kestrin::events
