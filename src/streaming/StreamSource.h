#pragma once

#include "streaming/RTSPClient.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kestrin::streaming {

// A running stream as the live pipeline sees it: the application's RTSP client, or a test's
// stand-in.
class StreamSource
{
public:
    using EventHandler = std::function<void(const RTSPClient::Event&)>;
    virtual ~StreamSource() = default;
    // Starts the stream; `onEvent` runs on the stream's own thread.
    virtual void start(EventHandler onEvent) = 0;
    // Ends the stream at once; no event is reported after it returns. Main thread.
    virtual void stop() = 0;
    // Asks for the stream's audio (heard events) or for none; before or after `start`. Main
    // thread.
    virtual void setListening(bool listening) = 0;
};

// What a stream asks of the device beyond its address.
struct StreamOptions {
    // Playback at this many times the normal rate: RTSP Scale on PLAY. Unset: none asked.
    std::optional<double> scale;
    // A recording: shown at the pace of its time stamps (at the rate the device answered),
    // with the recording time played counted for the window's clock.
    bool paced = false;
    bool operator==(const StreamOptions&) const = default;
};

using StreamFactory = std::function<std::shared_ptr<StreamSource>(
    const std::string& url, const std::string& user, const std::string& password,
    const StreamOptions& options)>;

// Streams through RTSPClient.
StreamFactory rtspStreamFactory();

} // namespace kestrin::streaming
