#pragma once

#include "deviceapi/URLSession.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kestrin::deviceapi {

// The HTTP client for device web interfaces (CGI, ISAPI, door release, PTZ, recording search).
// Answers a Digest or Basic challenge once with its credentials and turns every outcome into the
// reply text or an RTSPError the user can read. One client per logical operation; its session,
// and with it the credentials, is created on the first send and dies with the client.
class HTTPDigestClient {
public:
    // No device reply comes near this; a reply above it fails instead of filling memory.
    static constexpr std::size_t kMaxReplyBytes = 8 * 1024 * 1024;
    // The longest one exchange may take, however steadily the device trickles its reply: the
    // idle time-out alone lets one byte every few seconds hold a call for ever.
    static constexpr std::chrono::seconds kCallLimit{20};

    // `callLimit` bounds every send from its start (name lookup, connection, an authentication
    // retry and the whole reply included).
    HTTPDigestClient(std::string user, std::string pass,
                     std::chrono::duration<double> callLimit = kCallLimit);
    // Invalidates the session with cancellation, so no connection outlives the client.
    ~HTTPDigestClient();
    HTTPDigestClient(const HTTPDigestClient&) = delete;
    HTTPDigestClient& operator=(const HTTPDigestClient&) = delete;

    // Blocks the calling (background) thread until the exchange ends. `url` is complete and
    // percent-encoded; a present `body` goes out as "application/xml". `timeout` is the idle
    // time-out; the call limit applies too, both failing with "The request timed out.".
    // Returns the body of a 200 reply decoded as UTF-8 with repair; throws RTSPError:
    // "Invalid address" (nothing sent), "Web login failed" (not retryable), the transport's
    // sentence, or "HTTP " + status. One caller at a time.
    std::string send(std::string_view method, std::string_view url,
                     const std::optional<std::string>& body,
                     std::chrono::duration<double> timeout);

    // The same exchange as `send`, returned as it ended (status, body, transport error) for
    // callers that judge some statuses themselves before `replyText` judges the rest. A
    // present `body` goes out as `contentType`. Throws only "Invalid address" (nothing sent)
    // and "The request could not be started.".
    URLResult exchange(std::string_view method, std::string_view url,
                       const std::optional<std::string>& body,
                       std::chrono::duration<double> timeout,
                       std::string_view contentType = "application/xml");

    // Ends the session and any running send (from any thread); later sends fail.
    void invalidateAndCancel();

    // What `send` makes of a finished exchange: the decoded body, or the RTSPError it throws.
    static std::string replyText(const URLResult& result);

private:
    URLSession* sessionForSend();

    const std::string m_user;
    const std::string m_pass;
    const std::chrono::duration<double> m_callLimit;
    std::mutex m_lock; // guards m_session, m_invalidated
    std::unique_ptr<URLSession> m_session;
    bool m_invalidated = false;
};

} // namespace kestrin::deviceapi
