#pragma once

#include "streaming/RTSPClient.h"

#include <functional>
#include <memory>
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
};

using StreamFactory = std::function<std::shared_ptr<StreamSource>(
    const std::string& url, const std::string& user, const std::string& password)>;

// Streams through RTSPClient.
StreamFactory rtspStreamFactory();

} // namespace kestrin::streaming
