#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrin::deviceapi {

// Why a transfer ended without a complete HTTP response.
enum class URLErrorCode {
    badURL,                  // the address does not parse; nothing was sent
    cancelled,               // cancel() or invalidateAndCancel(), or the owner refused a response
    timedOut,                // idle for longer than the request's timeout, or past the total limit
    cannotFindHost,
    cannotConnect,
    connectionLost,
    secureConnectionFailed,
    tooManyRedirects,
    unsupportedURL,
    // A 401 carried a challenge that was not answered (refused credentials, or a scheme other
    // than Digest and Basic) and the session is set to cancel such challenges.
    userCancelledAuthentication,
    replyTooLarge,
    // A redirect pointed at another scheme, host or port; it was not followed, so neither the
    // credentials nor the body went there.
    redirectedElsewhere,
    other,
};

struct URLError {
    URLErrorCode code = URLErrorCode::other;
    std::string description; // a finished English sentence
};

struct URLRequest {
    std::string method = "GET";
    std::string url; // complete and already percent-encoded
    std::optional<std::string> body;
    std::string contentType;      // sent only together with a body
    std::chrono::duration<double> timeout{60}; // idle time-out: no bytes received for this long
    // Bodies of blocking transfers are collected in memory up to this many bytes; a longer reply
    // fails with `replyTooLarge`. Streamed transfers hand chunks on and keep nothing.
    std::size_t maxBodyBytes = 8 * 1024 * 1024;
};

// The three result slots of a blocking transfer. `body` is present exactly when a response
// arrived and no error was reported; `status` is 0 when there was no HTTP response.
struct URLResult {
    std::optional<std::string> body;
    int status = 0;
    std::optional<URLError> error;
};

// What a session does with a 401 that carries a challenge it does not answer (credentials
// already refused once, a scheme other than Digest or Basic, or no credentials at all).
enum class UnansweredChallenge {
    cancel,  // the transfer ends with `userCancelledAuthentication`
    deliver, // the 401 response is delivered like any other
};

// One HTTP/1.1 client context with one libcurl easy handle, standing in for an ephemeral URL
// session: nothing is written to disk or shared with other sessions, and the credentials live
// only inside this object. With credentials, a Digest (RFC 7616) or Basic challenge is answered
// once: an unauthenticated first request, one retry with credentials, and a second challenge
// ends the request. Redirects are followed only within the same scheme, host and port: a
// device must not be able to send a SOAP body with its UsernameToken, or a Digest answer, to
// another machine. Tasks run one at a time.
class URLSession {
public:
    struct Credentials {
        std::string user;
        std::string password;
    };

    struct Configuration {
        std::optional<Credentials> credentials;
        UnansweredChallenge unansweredChallenge = UnansweredChallenge::cancel;
        // Whole-transfer limit, on top of each request's idle time-out.
        std::optional<std::chrono::duration<double>> resourceTimeout;
    };

    // Called on the transfer's own thread, in this order: onResponse once for the final response
    // head (return false to cancel the transfer), onData per body chunk in order, onComplete
    // exactly once (no error after a complete body), also after a cancellation.
    struct StreamHandlers {
        std::function<bool(int status)> onResponse;
        std::function<void(std::span<const std::uint8_t> chunk)> onData;
        std::function<void(const std::optional<URLError>& error)> onComplete;
    };

    explicit URLSession(Configuration configuration);
    // Cancels a running transfer and waits for its thread to end, unless called on that very
    // thread (a handler dropping the session), which then finishes by itself.
    ~URLSession();
    URLSession(const URLSession&) = delete;
    URLSession& operator=(const URLSession&) = delete;

    // Runs one request on the calling thread and returns when it has finished, failed or been
    // cancelled from another thread.
    URLResult perform(const URLRequest& request);

    // Starts one request on a new thread that delivers the response through `handlers`. Returns
    // at once. A session runs one transfer at a time: a second start while one runs, or a start
    // after invalidation, completes at once with an error.
    void startStream(const URLRequest& request, StreamHandlers handlers);

    // Ends the running transfer promptly (its thread wakes within milliseconds); it completes
    // with `cancelled`. Safe from any thread, also from inside a handler.
    void cancel();
    // Cancels and refuses every later task. Safe from any thread.
    void invalidateAndCancel();

private:
    struct Core;
    std::shared_ptr<Core> m_core;
};

// A sentence describing the failure, as shown to the user.
std::string describe(URLErrorCode code);

// The head of a response as a session reads it, fed the header lines one at a time as libcurl
// hands them over (line break included). A status line starts a new head, so after a 1xx, a
// redirect or a challenge the head is the latest response's.
struct ResponseHead {
    int status = 0;            // the status line's three-digit code, 100 to 999; else 0
    bool hasChallenge = false; // a WWW-Authenticate header followed the status line
    bool seen = false;         // a status line arrived

    void read(std::string_view line);
};

// Adds one chunk to the body a blocking transfer collects. False, with `body` as it was, when
// the body would grow past `limit` bytes.
bool appendWithinLimit(std::string& body, std::string_view chunk, std::size_t limit);

} // namespace kestrin::deviceapi
