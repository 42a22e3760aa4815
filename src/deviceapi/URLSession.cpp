/*
 * Runs HTTP requests on one reused libcurl easy handle, either blocking the caller in `perform` or
 * on a thread of its own in `startStream`. Both claim the handle with `begin`, let `run` drive the
 * multi loop and give the handle back with `end`, so two transfers never share it. During the loop
 * libcurl calls onHeader, onWrite and onProgress, which fill the Transfer; the first two can end
 * it early by leaving an abortReason and returning a short count. The mutex guards the claim, the
 * invalidated flag and the thread, while a cancellation reaches the loop through an atomic flag
 * and a wake-up.
 */
#include "deviceapi/URLSession.h"

#include "base/Text.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

namespace kestrin::deviceapi {

namespace {

using Clock = std::chrono::steady_clock;

// libcurl's global set-up is not thread-safe; every handle is created after it.
void initialiseCurlOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void append(Slist& list, const std::string& line)
{
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) throw std::bad_alloc();
    (void)list.release();
    // The grown list still contains the old nodes, so `list` had to let go of them first; a reset
    // while it owned them would free what `grown` links to.
    list.reset(grown);
}

// Every option of a transfer matters; one that libcurl refuses stops the request.
template <typename Value>
void setOption(CURL* handle, CURLoption option, Value value)
{
    // The exception is caught around `run`, in `perform` or on the stream thread, and becomes the
    // error "The request could not be started."
    if (curl_easy_setopt(handle, option, value) != CURLE_OK) {
        throw std::runtime_error("libcurl refused a transfer option");
    }
}

URLError makeError(URLErrorCode code) { return URLError{code, describe(code)}; }

struct URLHandleDeleter {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using URLHandle = std::unique_ptr<CURLU, URLHandleDeleter>;

// Scheme, lower-case host and port (the scheme's default when absent) of `location` read
// relative to `base`; absent when either does not parse.
std::optional<std::string> origin(const char* base, const std::string& location)
{
    URLHandle handle(curl_url());
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, base, 0) != CURLUE_OK ||
        curl_url_set(handle.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) {
        return std::nullopt;
    }
    // A host Cam reached over plain http without a port gives "http cam 80 ". The space after each
    // part keeps neighbours from running together, so equal strings mean equal origins.
    std::string result;
    for (const auto& [part, flags] :
         {std::pair{CURLUPART_SCHEME, 0u}, std::pair{CURLUPART_HOST, 0u},
          std::pair{CURLUPART_PORT, unsigned{CURLU_DEFAULT_PORT}}}) {
        char* value = nullptr;
        if (curl_url_get(handle.get(), part, &value, flags) != CURLUE_OK || value == nullptr) {
            return std::nullopt;
        }
        result += text::toLowerASCII(value);
        result += ' ';
        curl_free(value);
    }
    return result;
}

// Sees only results that no callback explained, because `run` looks at abortReason first. Codes
// without a case of their own keep libcurl's text, reshaped into a sentence.
URLError errorFromCurl(CURLcode code)
{
    switch (code) {
    case CURLE_URL_MALFORMAT: return makeError(URLErrorCode::badURL);
    case CURLE_UNSUPPORTED_PROTOCOL: return makeError(URLErrorCode::unsupportedURL);
    case CURLE_COULDNT_RESOLVE_HOST: return makeError(URLErrorCode::cannotFindHost);
    case CURLE_COULDNT_CONNECT: return makeError(URLErrorCode::cannotConnect);
    case CURLE_OPERATION_TIMEDOUT: return makeError(URLErrorCode::timedOut);
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE: return makeError(URLErrorCode::connectionLost);
    case CURLE_TOO_MANY_REDIRECTS: return makeError(URLErrorCode::tooManyRedirects);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE: return makeError(URLErrorCode::secureConnectionFailed);
    case CURLE_ABORTED_BY_CALLBACK: return makeError(URLErrorCode::cancelled);
    default: break;
    }
    std::string text = curl_easy_strerror(code);
    if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    if (!text.ends_with('.')) text += '.';
    return URLError{URLErrorCode::other, text};
}

} // namespace

std::string describe(URLErrorCode code)
{
    switch (code) {
    case URLErrorCode::badURL: return "The address is not valid.";
    case URLErrorCode::cancelled: return "The request was cancelled.";
    case URLErrorCode::timedOut: return "The request timed out.";
    case URLErrorCode::cannotFindHost:
        return "A server with the specified host name could not be found.";
    case URLErrorCode::cannotConnect: return "Could not connect to the server.";
    case URLErrorCode::connectionLost: return "The network connection was lost.";
    case URLErrorCode::secureConnectionFailed:
        return "A secure connection to the server could not be made.";
    case URLErrorCode::tooManyRedirects: return "There were too many redirects.";
    case URLErrorCode::unsupportedURL: return "The address uses an unsupported scheme.";
    case URLErrorCode::userCancelledAuthentication: return "The server refused the login.";
    case URLErrorCode::replyTooLarge: return "The reply is too large.";
    case URLErrorCode::redirectedElsewhere:
        return "The device redirected the request to another address; it was not followed.";
    case URLErrorCode::other: break;
    }
    return "The request failed.";
}

// Keeps just what later decisions need. Each status line wipes the previous status and challenge,
// so a 401 that was answered by a retry leaves no mark on the response after it.
void ResponseHead::read(std::string_view line)
{
    if (line.starts_with("HTTP/")) {
        seen = true;
        hasChallenge = false;
        status = 0;
        const auto space = line.find(' ');
        if (space == std::string_view::npos) return;
        // A status code is exactly three digits (RFC 9112 §4): a sign, a shorter number or a
        // fourth digit leaves the head without a status rather than with one the peer never
        // sent, such as the 401 of "4010".
        auto code = line.substr(space + 1);
        code.remove_prefix(std::min(code.find_first_not_of(" \t"), code.size()));
        const auto isDigit = [&](std::size_t i) {
            return i < code.size() && code[i] >= '0' && code[i] <= '9';
        };
        // For "HTTP/1.1 401 Unauthorized", `code` starts at "401" and gives 4 * 100 + 0 * 10 + 1 =
        // 401. The bounds check in isDigit lets a line that stops after "40" fail without reading
        // past its end, and refusing a leading zero keeps the result at 100 or more.
        if (isDigit(0) && isDigit(1) && isDigit(2) && !isDigit(3) && code[0] != '0') {
            status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
        }
    } else if (text::startsWithIgnoringCase(line, "WWW-Authenticate:")) {
        hasChallenge = true;
    }
}

bool appendWithinLimit(std::string& body, std::string_view chunk, std::size_t limit)
{
    // Subtracting from the limit avoids a sum of sizes that could wrap round, and the first test
    // makes the subtraction valid. With a limit of 10 and a chunk of 4, a body of 6 fits exactly
    // and a body of 7 is refused.
    if (chunk.size() > limit || body.size() > limit - chunk.size()) return false;
    body.append(chunk);
    return true;
}

// State shared between a session and the thread of its streamed transfer, so that either may
// be the last to let go of the curl handles.
struct URLSession::Core {
    explicit Core(Configuration config) : configuration(std::move(config))
    {
        initialiseCurlOnce();
        easy = curl_easy_init();
        multi = curl_multi_init();
        if (easy == nullptr || multi == nullptr) {
            // The destructor does not run for an object whose constructor throws, so a handle that
            // was created has to be released by hand.
            release();
            throw std::runtime_error("libcurl could not create a transfer handle");
        }
    }
    ~Core() { release(); }
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    void release()
    {
        if (easy != nullptr) curl_easy_cleanup(easy);
        if (multi != nullptr) curl_multi_cleanup(multi);
        easy = nullptr;
        multi = nullptr;
    }

    // One running request: the response head as it arrives and where its body goes.
    struct Transfer {
        // A Transfer lives on the stack of `perform` or of the stream thread and owns none of its
        // targets: core, request and handlers must outlive the call to `run`.
        Core* core = nullptr;
        const URLRequest* request = nullptr;
        StreamHandlers* stream = nullptr; // null for a blocking transfer
        std::string body;
        ResponseHead head;
        bool headDecided = false;
        // Filled just before a callback makes libcurl stop; `run` prefers it to the less telling
        // code libcurl then returns.
        std::optional<URLError> abortReason;
        Clock::time_point lastActivity = Clock::now();
        curl_off_t lastUploaded = 0;
    };

    // Called once the head of the response that is not followed any further (no redirect, no
    // authentication retry) is known: at its first body byte or at the end of the transfer.
    // Returns false when the transfer must end here.
    bool decideHead(Transfer& transfer)
    {
        transfer.headDecided = true;
        if (transfer.head.status == 401 && transfer.head.hasChallenge &&
            configuration.unansweredChallenge == UnansweredChallenge::cancel) {
            transfer.abortReason = makeError(URLErrorCode::userCancelledAuthentication);
            return false;
        }
        if (transfer.stream != nullptr && transfer.stream->onResponse) {
            bool allowed = false;
            // This can run beneath libcurl's C frames, through which no exception may unwind, so a
            // handler that throws counts as refusing the response.
            try {
                allowed = transfer.stream->onResponse(transfer.head.status);
            } catch (...) {
                allowed = false;
            }
            if (!allowed) {
                transfer.abortReason = makeError(URLErrorCode::cancelled);
                return false;
            }
        }
        return true;
    }

    // libcurl passes one complete header line, not null-terminated, hence the view with an
    // explicit length. Returning a number other than `length` makes libcurl abort the transfer.
    static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* context)
    {
        auto& transfer = *static_cast<Transfer*>(context);
        const std::size_t length = size * count;
        transfer.lastActivity = Clock::now();
        const std::string_view line(data, length);
        transfer.head.read(line);
        if (transfer.head.status >= 300 && transfer.head.status < 400 &&
            text::startsWithIgnoringCase(line, "Location:")) {
            // Checked here, before libcurl acts on the header: a refused redirect ends the
            // transfer without a single byte going to the other address.
            const std::string target = text::trimmed(line.substr(9));
            char* current = nullptr;
            if (curl_easy_getinfo(transfer.core->easy, CURLINFO_EFFECTIVE_URL, &current) !=
                    CURLE_OK ||
                current == nullptr) {
                transfer.abortReason = makeError(URLErrorCode::redirectedElsewhere);
                return 0;
            }
            // The effective URL is the hop that just answered, so a redirect is compared with its
            // direct predecessor. From plain http on port 80, the target "/b" gives the same
            // triple and is followed; the same host over https gives "https" and 443 and is
            // refused.
            const auto from = origin(current, current);
            const auto to = origin(current, target);
            if (!from || !to || *from != *to) {
                transfer.abortReason = makeError(URLErrorCode::redirectedElsewhere);
                return 0;
            }
        }
        return length;
    }

    static std::size_t onWrite(char* data, std::size_t size, std::size_t count, void* context)
    {
        auto& transfer = *static_cast<Transfer*>(context);
        const std::size_t length = size * count;
        transfer.lastActivity = Clock::now();
        // The head is decided before any body byte is stored or handed on. libcurl keeps the
        // bodies of redirects and challenges that it goes on to answer away from this callback, so
        // they do not trigger the decision.
        if (!transfer.headDecided && !transfer.core->decideHead(transfer)) return 0;
        if (transfer.stream == nullptr) {
            if (!appendWithinLimit(transfer.body, std::string_view(data, length),
                                   transfer.request->maxBodyBytes)) {
                transfer.abortReason = URLError{
                    URLErrorCode::replyTooLarge,
                    "The reply is larger than " +
                        std::to_string(transfer.request->maxBodyBytes / (1024 * 1024)) +
                        " MiB, more than any device sends."};
                return 0;
            }
            return length;
        }
        if (transfer.stream->onData) {
            try {
                transfer.stream->onData(
                    std::span(reinterpret_cast<const std::uint8_t*>(data), length));
            } catch (...) {
                transfer.abortReason = makeError(URLErrorCode::cancelled);
                return 0;
            }
        }
        return length;
    }

    // While a large body goes out and nothing comes back, this is the only sign of activity.
    // Testing for a difference, not for growth, lets a counter that restarts with a retry count as
    // well. Returning 0 lets the transfer continue.
    static int onProgress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded)
    {
        auto& transfer = *static_cast<Transfer*>(context);
        if (uploaded != transfer.lastUploaded) {
            transfer.lastUploaded = uploaded;
            transfer.lastActivity = Clock::now();
        }
        return 0;
    }

    // Claims the handle for one transfer; false when the session was invalidated.
    bool begin()
    {
        // Test and claim share one lock, so only one of two competing threads gets the handle.
        // Clearing cancelRequested here keeps a cancel meant for an earlier transfer from ending
        // this one.
        std::lock_guard guard(lock);
        if (running) throw std::logic_error("URLSession runs one transfer at a time");
        if (invalidated) return false;
        running = true;
        cancelRequested = false;
        return true;
    }

    void end()
    {
        std::lock_guard guard(lock);
        running = false;
    }

    void cancel()
    {
        // With nothing running, a cancel has no effect and leaves no trace for the next transfer.
        // The flag is set before the wake-up, so the loop finds it as soon as curl_multi_poll
        // returns.
        std::lock_guard guard(lock);
        if (!running) return;
        cancelRequested = true;
        curl_multi_wakeup(multi);
    }

    // Runs `transfer` to its end on the calling thread. Returns the error, if any.
    std::optional<URLError> run(Transfer& transfer)
    {
        const URLRequest& request = *transfer.request;
        Slist headers;
        append(headers, "Expect:"); // no 100-continue round trip for small bodies
        if (request.body) {
            append(headers, "Content-Type: " + request.contentType);
        } else {
            append(headers, "Content-Type:"); // curl would add a form type to a bodiless POST
        }

        // The handle remembers its options between requests, so whatever can differ from one
        // request to the next has to be set again in either case, body or no body.
        CURL* handle = easy;
        setOption(handle, CURLOPT_URL, request.url.c_str());
        setOption(handle, CURLOPT_NOSIGNAL, 1L);
        setOption(handle, CURLOPT_PROTOCOLS_STR, "http,https");
        setOption(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        setOption(handle, CURLOPT_FOLLOWLOCATION, 1L);
        setOption(handle, CURLOPT_MAXREDIRS, 16L);
        setOption(handle, CURLOPT_ACCEPT_ENCODING, "");
        setOption(handle, CURLOPT_HTTPHEADER, headers.get());
        setOption(handle, CURLOPT_HEADERFUNCTION, &Core::onHeader);
        setOption(handle, CURLOPT_HEADERDATA, &transfer);
        setOption(handle, CURLOPT_WRITEFUNCTION, &Core::onWrite);
        setOption(handle, CURLOPT_WRITEDATA, &transfer);
        setOption(handle, CURLOPT_XFERINFOFUNCTION, &Core::onProgress);
        setOption(handle, CURLOPT_XFERINFODATA, &transfer);
        // The option works in the negative: left at libcurl's default of 1, onProgress would not
        // be called and uploads would not count as activity.
        setOption(handle, CURLOPT_NOPROGRESS, 0L);
        if (configuration.credentials) {
            setOption(handle, CURLOPT_USERNAME, configuration.credentials->user.c_str());
            setOption(handle, CURLOPT_PASSWORD,
                             configuration.credentials->password.c_str());
            // Two schemes make curl probe first: the first request goes out without
            // credentials, and only the server's challenge picks Digest or Basic.
            setOption(handle, CURLOPT_HTTPAUTH, CURLAUTH_DIGEST | CURLAUTH_BASIC);
        }
        if (request.body) {
            // libcurl does not copy the body, so the request has to stay alive until the pointer
            // is cleared below. The explicit size allows zero bytes inside it.
            setOption(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(request.body->size()));
            setOption(handle, CURLOPT_POSTFIELDS, request.body->data());
            setOption(handle, CURLOPT_CUSTOMREQUEST,
                             request.method == "POST" ? static_cast<const char*>(nullptr)
                                                 : request.method.c_str());
        } else {
            setOption(handle, CURLOPT_HTTPGET, 1L);
            setOption(handle, CURLOPT_CUSTOMREQUEST,
                             request.method == "GET" ? static_cast<const char*>(nullptr)
                                                : request.method.c_str());
        }

        std::optional<URLError> error;
        if (curl_multi_add_handle(multi, handle) != CURLM_OK) {
            return URLError{URLErrorCode::other, "The request could not be started."};
        }
        const auto start = Clock::now();
        transfer.lastActivity = start;
        bool finished = false;
        CURLcode result = CURLE_OK;
        while (!finished) {
            // Tested before each pass, so a cancellation prevents further work, but a transfer
            // that completes during the pass below still reports its own result.
            if (cancelRequested) {
                error = makeError(URLErrorCode::cancelled);
                break;
            }
            int stillRunning = 0;
            if (curl_multi_perform(multi, &stillRunning) != CURLM_OK) {
                error = URLError{URLErrorCode::other, "The request failed."};
                break;
            }
            int queued = 0;
            // Completion is taken from the message queue because the message carries the result
            // code. The code is copied at once, as the message does not survive removing the
            // handle.
            while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
                if (message->msg == CURLMSG_DONE && message->easy_handle == handle) {
                    finished = true;
                    result = message->data.result;
                }
            }
            if (finished) break;

            const auto now = Clock::now();
            // This limit slides with every sign of activity, while the resource limit stays fixed
            // to the start. With a timeout of 8 s, a total of 20 s and the last byte at 15 s, the
            // idle limit is 23 s and the deadline 20 s.
            const auto idleLimit = transfer.lastActivity +
                std::chrono::duration_cast<Clock::duration>(request.timeout);
            auto deadline = idleLimit;
            if (configuration.resourceTimeout) {
                deadline = std::min(deadline,
                    start + std::chrono::duration_cast<Clock::duration>(*configuration.resourceTimeout));
            }
            if (now >= deadline) {
                error = makeError(URLErrorCode::timedOut);
                break;
            }
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
            // The cast drops fractions, so 1 ms is added: 250.4 ms left becomes 251, and the poll
            // does not wake just short of the deadline. The cap of 1000 makes the loop look again
            // about once a second.
            const int waitMs = static_cast<int>(std::clamp<long long>(wait.count() + 1, 1, 1000));
            if (curl_multi_poll(multi, nullptr, 0, waitMs, nullptr) != CURLM_OK) {
                error = URLError{URLErrorCode::other, "The request failed."};
                break;
            }
        }
        // Each way out of the loop passes here. The handle must leave the multi handle before the
        // next request can add it, and removing it is what stops a cancelled or timed-out
        // transfer.
        curl_multi_remove_handle(multi, handle);
        // The header list and body die with this call; the handle must not point at them.
        setOption(handle, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
        setOption(handle, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));

        // The order matters: first the loop's own verdict, then a callback's reason, then
        // libcurl's code, where a transfer stopped by a callback appears only as a general write
        // error.
        if (error) return error;
        if (transfer.abortReason) return transfer.abortReason;
        if (result != CURLE_OK) return errorFromCurl(result);
        // A response without a body never reaches onWrite, so its head is decided here; otherwise
        // onResponse would not hear of it and an empty 401 would pass as success.
        if (!transfer.headDecided && !decideHead(transfer)) return transfer.abortReason;
        return std::nullopt;
    }

    const Configuration configuration;
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    std::atomic<bool> cancelRequested{false};

    std::mutex lock; // guards running, invalidated, thread
    bool running = false;
    bool invalidated = false;
    std::thread thread;
};

URLSession::URLSession(Configuration configuration)
    : m_core(std::make_shared<Core>(std::move(configuration)))
{
}

URLSession::~URLSession()
{
    invalidateAndCancel();
    std::thread thread;
    {
        std::lock_guard guard(m_core->lock);
        // The thread is moved out under the lock but joined after its release, because a transfer
        // that is ending needs the same lock in `end`.
        thread = std::move(m_core->thread);
    }
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach(); // the thread keeps the core alive and ends on its own
    } else {
        thread.join();
    }
}

URLResult URLSession::perform(const URLRequest& request)
{
    URLResult result;
    // This stands outside the try block: on a busy session `begin` throws logic_error to the
    // caller, and `end` must not run, since the claim belongs to the other transfer.
    if (!m_core->begin()) {
        result.error = makeError(URLErrorCode::cancelled);
        return result;
    }
    Core::Transfer transfer;
    transfer.core = m_core.get();
    transfer.request = &request;
    std::optional<URLError> error;
    try {
        error = m_core->run(transfer);
    } catch (const std::exception&) {
        error = URLError{URLErrorCode::other, "The request could not be started."};
    }
    m_core->end();
    if (error) {
        result.error = std::move(error);
        return result;
    }
    long status = 0;
    if (curl_easy_getinfo(m_core->easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) status = 0;
    result.status = static_cast<int>(status);
    if (transfer.head.seen) result.body = std::move(transfer.body);
    return result;
}

void URLSession::startStream(const URLRequest& request, StreamHandlers handlers)
{
    std::thread previous;
    {
        std::lock_guard guard(m_core->lock);
        if (m_core->running) throw std::logic_error("URLSession runs one transfer at a time");
        previous = std::move(m_core->thread);
    }
    if (previous.joinable()) {
        // True when a completion handler starts the next request; a thread cannot join itself, so
        // it is left to finish alone.
        if (previous.get_id() == std::this_thread::get_id()) {
            previous.detach();
        } else {
            previous.join(); // its transfer is over; only its completion handler may still run
        }
    }
    auto core = m_core;
    const bool claimed = core->begin();
    // The thread is recorded under the lock before it can finish, so that a handler starting
    // or dropping this session always finds it.
    std::lock_guard guard(m_core->lock);
    // The lambda holds its own copies of the request and the core pointer and takes over the
    // handlers, so none of the caller's objects has to outlive this call. A refused claim still
    // gets a thread, which reports the cancellation through onComplete.
    m_core->thread = std::thread([core, request, handlers = std::move(handlers), claimed]() mutable {
        std::optional<URLError> error;
        if (!claimed) {
            error = makeError(URLErrorCode::cancelled);
        } else {
            Core::Transfer transfer;
            transfer.core = core.get();
            transfer.request = &request;
            transfer.stream = &handlers;
            try {
                error = core->run(transfer);
            } catch (const std::exception&) {
                error = URLError{URLErrorCode::other, "The request could not be started."};
            }
            // The claim ends before onComplete is called, so the handler can already start the
            // next transfer.
            core->end();
        }
        if (handlers.onComplete) {
            try {
                handlers.onComplete(error);
            } catch (...) {
                // A handler's failure cannot be reported anywhere past the completion.
                (void)0;
            }
        }
    });
}

void URLSession::cancel() { m_core->cancel(); }

void URLSession::invalidateAndCancel()
{
    {
        // The inner scope gives the lock back before cancel() takes it again, as the mutex is not
        // recursive. Setting the flag first leaves no gap: a transfer that begins in between is
        // refused, and one already running is cancelled.
        std::lock_guard guard(m_core->lock);
        m_core->invalidated = true;
    }
    m_core->cancel();
}

} // namespace kestrin::deviceapi
