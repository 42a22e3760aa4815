#pragma once

#include "streaming/RTSPClient.h"
#include "streaming/RTSPResponse.h"

#include <chrono>
#include <string>

namespace kestrin::streaming {

// Whether a stream offers the ONVIF audio back channel that a talk session uses: one DESCRIBE
// with the back-channel "Require" header over a connection of its own, authenticated as the
// RTSP client authenticates, and nothing set up.
class BackChannelProbe
{
public:
    enum class Answer { offered, notOffered, unknown };
    struct Result {
        Answer answer = Answer::unknown;
        // notOffered: why there is no talk channel; unknown: why the device could not be asked.
        // Finished sentences; empty when offered.
        std::string sentence;
        bool operator==(const Result&) const = default;
    };

    // Short enough that a dead device costs a worker seconds, not the minutes of a stream.
    static RTSPClient::Timing defaultTiming();

    // Asks the device behind `url` (credentials as RTSPClient takes them). Blocks the calling
    // thread, never the main thread's, for at most the connect time-out and two exchanges (the
    // second after a 401); never throws.
    static Result check(const std::string& url, const std::string& user,
                        const std::string& password, RTSPClient::Timing timing = defaultTiming());

    // The verdict on a DESCRIBE answer to a request with the back-channel "Require" header.
    static Result judge(const RTSPResponse& describe);
};

} // namespace kestrin::streaming
