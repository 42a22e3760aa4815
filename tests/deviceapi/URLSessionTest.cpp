/*
 * Checks URLSession by running real transfers against HTTP servers the tests start themselves.
 * Most tests script the server's answer, start a stream or a blocking perform, and then look at
 * the outcome: status, body or chunks, and error code. Streamed results arrive through handlers on
 * another thread, so StreamRecord stores them under a lock and the test thread waits there for
 * completion. The cancellation tests keep the server silent with an unfinished response and bound
 * the time until the transfer ends.
 */
#include "deviceapi/URLSession.h"

#include "support/ApacheServer.h"
#include "support/ScriptedHTTPServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace kestrin::deviceapi {
namespace {

using test::ScriptedHTTPServer;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Collects what a streamed transfer delivers, for the test thread to wait on.
struct StreamRecord {
    std::mutex lock; // guards every field below
    std::condition_variable changed;
    std::vector<int> statuses;
    std::vector<std::string> chunks;
    bool completed = false;
    std::optional<URLError> error;
    std::thread::id handlerThread;

    // The lambdas hold a pointer to this record, so it has to outlive the transfer. The tests
    // declare the record before the session, which makes the session go first at scope exit.
    // Passing false for allow makes onResponse refuse the response.
    URLSession::StreamHandlers handlers(bool allow = true)
    {
        URLSession::StreamHandlers result;
        result.onResponse = [this, allow](int status) {
            std::lock_guard guard(lock);
            statuses.push_back(status);
            // Stored only here, so the id keeps its default value when no response head arrives.
            handlerThread = std::this_thread::get_id();
            changed.notify_all();
            return allow;
        };
        result.onData = [this](std::span<const std::uint8_t> chunk) {
            std::lock_guard guard(lock);
            // Copies the bytes, since the span only views them. One element is added per call,
            // which lets chunks.size() count the deliveries.
            chunks.emplace_back(reinterpret_cast<const char*>(chunk.data()), chunk.size());
            changed.notify_all();
        };
        result.onComplete = [this](const std::optional<URLError>& failure) {
            std::lock_guard guard(lock);
            completed = true;
            error = failure;
            changed.notify_all();
        };
        return result;
    }

    // Returns false if done() still does not hold when patience runs out. The condition is tested
    // before the first wait, so an event that came earlier is not missed. It runs with the lock
    // held: done may read the fields directly but must not call joined(), which would lock the
    // same mutex again.
    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds patience = 5s)
    {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, patience, done);
    }

    std::string joined()
    {
        std::lock_guard guard(lock);
        std::string all;
        for (const auto& chunk : chunks) all += chunk;
        return all;
    }
};

// The default of 60s is far longer than the waits in these tests, so a transfer that ends within
// seconds did not end through this limit.
URLRequest get(const std::string& url, std::chrono::duration<double> timeout = 60s)
{
    URLRequest request;
    request.url = url;
    request.timeout = timeout;
    return request;
}

// The status decides whether a challenge is refused and a redirect checked; a line that does
// not carry a three-digit code once gave a number such as 1, -12 or the 401 of "4010".
TEST(URLSessionTest, StatusLineGivesOnlyAThreeDigitCode)
{
    // A status of 0 stands for a line without a usable code. Three characters are not enough:
    // "+40" carries a sign and "099" starts with a zero, so both give 0, while the double space
    // before 401 is accepted.
    const struct {
        const char* line;
        int status;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\n", 200},
        {"HTTP/2 302\r\n", 302},
        {"HTTP/1.0  401 Unauthorized\r\n", 401},
        {"HTTP/1.1 1\r\n", 0},
        {"HTTP/1.1 20 OK\r\n", 0},
        {"HTTP/1.1 +40 x\r\n", 0},
        {"HTTP/1.1 -12\r\n", 0},
        {"HTTP/1.1 099\r\n", 0},
        {"HTTP/1.1 4010\r\n", 0},
        {"HTTP/1.1\r\n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        ResponseHead head;
        // Starting from a 401 with a challenge exposes leftovers. After "HTTP/1.1 20 OK" the
        // status must be 0, not the 401 of the head before it.
        head.read("HTTP/1.1 401 Unauthorized\r\n");
        head.read("WWW-Authenticate: Digest realm=\"x\"\r\n");
        head.read(c.line);
        EXPECT_EQ(head.status, c.status);
        // A status line with an unusable code still counts as a head.
        EXPECT_TRUE(head.seen);
        EXPECT_FALSE(head.hasChallenge) << "a new head starts without the old one's challenge";
    }
}

TEST(URLSessionTest, StreamDeliversEachChunkWhenItArrivesOnItsOwnThread)
{
    // The server sends the next chunk only after the client has seen the previous one, so the
    // test passes only when chunks are handed on as they arrive, not at the end.
    std::atomic<int> seen{0};
    ScriptedHTTPServer server([&](const ScriptedHTTPServer::Request&, auto& connection) {
        connection.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
        for (int i = 0; i < 3; ++i) {
            const std::string line = "Code=Event" + std::to_string(i) + "\r\n";
            char size[16];
            // Chunk sizes are written in hexadecimal. "Code=Event0" and its line break make 13
            // bytes, so the prefix is "d". The line break inside line is data; the one appended
            // when sending only closes the chunk.
            std::snprintf(size, sizeof size, "%zx\r\n", line.size());
            if (!connection.send(std::string(size) + line + "\r\n")) return false;
            // Gives up after 200 pauses of 10ms, about 2s, so the server cannot hang. A client
            // that held all chunks back would cost three such waits, about 6s, and miss the 5s
            // patience of waitFor.
            for (int wait = 0; seen.load() <= i && wait < 200; ++wait) connection.pause(10ms);
        }
        connection.send("0\r\n\r\n");
        return false;
    });
    StreamRecord record;
    auto handlers = record.handlers();
    // Taken out before the wrapper replaces it, so that the wrapper calls the recording handler.
    auto onData = handlers.onData;
    handlers.onData = [&, onData](std::span<const std::uint8_t> chunk) {
        onData(chunk);
        // Counted after the chunk is stored, so the server moves on only once the record holds it.
        ++seen;
    };
    URLSession session({});
    session.startStream(get(server.base() + "/events"), std::move(handlers));
    ASSERT_TRUE(record.waitFor([&] { return record.completed; }));
    EXPECT_FALSE(record.error);
    EXPECT_EQ(record.statuses, std::vector<int>{200});
    EXPECT_EQ(record.chunks.size(), 3u);
    EXPECT_EQ(record.joined(), "Code=Event0\r\nCode=Event1\r\nCode=Event2\r\n");
    // A default thread id would differ from this one too; the check on statuses above shows that
    // onResponse ran and stored a real one.
    EXPECT_NE(record.handlerThread, std::this_thread::get_id());
}

TEST(URLSessionTest, StopCancelsAWaitingStreamPromptly)
{
    ScriptedHTTPServer server([](const ScriptedHTTPServer::Request&, auto& connection) {
        // Only 5 of the 100000 announced bytes are sent, so the body stays incomplete and the
        // transfer cannot finish normally.
        connection.send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nfirst");
        connection.pause(30s); // open and silent until the server stops
        return false;
    });
    StreamRecord record;
    URLSession session({});
    session.startStream(get(server.base() + "/events"), record.handlers());
    // Waiting for the first chunk makes sure the cancel hits a transfer that is already reading
    // its body.
    ASSERT_TRUE(record.waitFor([&] { return !record.chunks.empty(); }));

    const auto cancelled = Clock::now();
    // Cancels from a thread that neither started the stream nor runs its handlers. The join means
    // cancel() has returned before the wait begins, and its own duration counts towards the limit
    // below.
    std::thread([&] { session.cancel(); }).join();
    ASSERT_TRUE(record.waitFor([&] { return record.completed; }, 2s));
    // The idle limit is a minute; ending within a fraction of a second shows the wake-up.
    EXPECT_LT(Clock::now() - cancelled, 500ms);
    ASSERT_TRUE(record.error);
    EXPECT_EQ(record.error->code, URLErrorCode::cancelled);
}

TEST(URLSessionTest, StopFromAnotherThreadEndsABlockingTransfer)
{
    ScriptedHTTPServer server([](const ScriptedHTTPServer::Request&, auto& connection) {
        connection.pause(30s);
        return false;
    });
    URLSession session({});
    // perform blocks, so it needs a thread of its own. Without std::launch::async the call could
    // be deferred until get(), and wait_for would then never report ready.
    auto result = std::async(std::launch::async,
                             [&] { return session.perform(get(server.base() + "/slow", 30s)); });
    // Leaves perform time to connect and start waiting for an answer that the server never sends.
    std::this_thread::sleep_for(100ms);
    const auto cancelled = Clock::now();
    session.invalidateAndCancel();
    ASSERT_EQ(result.wait_for(2s), std::future_status::ready);
    EXPECT_LT(Clock::now() - cancelled, 500ms);
    const auto outcome = result.get();
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->code, URLErrorCode::cancelled);
    EXPECT_FALSE(outcome.body);

    // An invalidated session refuses later work without touching the network.
    const int before = server.connections();
    const auto refused = session.perform(get(server.base() + "/again"));
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->code, URLErrorCode::cancelled);
    EXPECT_EQ(server.connections(), before);
}

TEST(URLSessionTest, StopByDroppingTheSessionInsideAHandler)
{
    ScriptedHTTPServer server([](const ScriptedHTTPServer::Request&, auto& connection) {
        connection.send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nfirst");
        connection.pause(30s);
        return false;
    });
    auto session = std::make_shared<URLSession>(URLSession::Configuration{});
    std::promise<std::optional<URLError>> completion;
    std::mutex sessionLock; // guards session
    URLSession::StreamHandlers handlers;
    handlers.onData = [&](std::span<const std::uint8_t>) {
        // Declared outside the locked block so that the session is cancelled and released after
        // sessionLock is free. The swap leaves session empty, so a later chunk finds dropped null
        // and does nothing.
        std::shared_ptr<URLSession> dropped;
        {
            std::lock_guard guard(sessionLock);
            dropped.swap(session);
        }
        // The last owner lets go on the transfer's own thread: no self-join, no hang.
        if (dropped) dropped->invalidateAndCancel();
    };
    // A promise accepts one value and throws on a second, so this also relies on onComplete being
    // called once.
    handlers.onComplete = [&](const std::optional<URLError>& error) { completion.set_value(error); };
    {
        // Held until startStream returns. Otherwise the first chunk could make the handler swap
        // session away while this thread is still using it.
        std::lock_guard guard(sessionLock);
        session->startStream(get(server.base() + "/events"), std::move(handlers));
    }
    auto done = completion.get_future();
    ASSERT_EQ(done.wait_for(2s), std::future_status::ready);
    const auto error = done.get();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, URLErrorCode::cancelled);
}

TEST(URLSessionTest, RefusingTheResponseHeadCancelsWithoutBody)
{
    ScriptedHTTPServer server([](const ScriptedHTTPServer::Request&, auto& connection) {
        connection.send(ScriptedHTTPServer::response(503, "busy"));
        return true;
    });
    StreamRecord record;
    URLSession session({});
    session.startStream(get(server.base() + "/events"), record.handlers(false));
    ASSERT_TRUE(record.waitFor([&] { return record.completed; }));
    // The status reaches onResponse before the refusal takes effect, so it is recorded, while the
    // body "busy" never reaches onData.
    EXPECT_EQ(record.statuses, std::vector<int>{503});
    EXPECT_TRUE(record.chunks.empty());
    ASSERT_TRUE(record.error);
    EXPECT_EQ(record.error->code, URLErrorCode::cancelled);
}

TEST(URLSessionTest, UnansweredChallengeIsCancelledOrDeliveredAsConfigured)
{
    if (!test::ApacheServer::installed()) GTEST_SKIP() << "apache2 is not installed";
    test::ApacheServer::Options options;
    options.files = {{"/ok.txt", "fine"}};
    test::ApacheServer apache(options);
    // requests is the number of access log lines one perform adds: 2 where credentials are tried
    // after the challenge, 1 where there are none to try. A cancelled challenge reports status 0,
    // a delivered one its 401.
    struct Case {
        const char* name;
        std::optional<URLSession::Credentials> credentials;
        UnansweredChallenge policy;
        int status;
        std::optional<URLErrorCode> error;
        std::size_t requests;
    } cases[] = {
        {"refused credentials, cancel", URLSession::Credentials{"admin", "wrong"},
         UnansweredChallenge::cancel, 0, URLErrorCode::userCancelledAuthentication, 2},
        {"refused credentials, deliver", URLSession::Credentials{"admin", "wrong"},
         UnansweredChallenge::deliver, 401, std::nullopt, 2},
        {"no credentials, deliver", std::nullopt, UnansweredChallenge::deliver, 401, std::nullopt,
         1},
        {"right credentials", URLSession::Credentials{"admin", "secret"},
         UnansweredChallenge::cancel, 200, std::nullopt, 2},
    };
    // A running total, because one Apache serves all cases and its log keeps growing: 2, 4, 5,
    // then 7 lines. An extra retry in one case would upset the count.
    std::size_t logged = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        URLSession session({c.credentials, c.policy, std::nullopt});
        const auto result = session.perform(get(apache.base() + "/ok.txt", 6s));
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.error ? std::optional(result.error->code) : std::nullopt, c.error);
        // A body is expected exactly where there is no error, which includes the 401 that is
        // delivered.
        EXPECT_EQ(result.body.has_value(), !c.error);
        logged += c.requests;
        EXPECT_EQ(apache.accessLog(logged).size(), logged);
    }
}

TEST(URLSessionTest, ResourceTimeOutEndsAStreamThatNeverGoesIdle)
{
    ScriptedHTTPServer server([](const ScriptedHTTPServer::Request&, auto& connection) {
        connection.send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
        // One byte every 50ms keeps the connection from going idle, yet about 8 bytes in 0.4s come
        // nowhere near the announced 100000. The loop ends when pausing or sending fails.
        while (connection.pause(50ms) && connection.send("h")) {
        }
        return false;
    });
    StreamRecord record;
    // The third setting limits the whole transfer to 0.4s, while the request below allows 60s.
    // Only the former can end the stream within the 5s wait.
    URLSession session({std::nullopt, UnansweredChallenge::cancel, 0.4s});
    session.startStream(get(server.base() + "/events", 60s), record.handlers());
    ASSERT_TRUE(record.waitFor([&] { return record.completed; }));
    ASSERT_TRUE(record.error);
    EXPECT_EQ(record.error->code, URLErrorCode::timedOut);
    // Data did arrive before the limit struck, so the time-out was not caused by silence.
    EXPECT_FALSE(record.chunks.empty());
}

// A device answering 307 to another address must not get the body (with a SOAP
// UsernameToken inside) or the credentials sent there; within its own host and port a
// redirect is still followed.
TEST(URLSessionTest, FollowsRedirectsOnlyWithinTheSameHostAndPort)
{
    // Answers 200, so a redirect that was wrongly followed would succeed and leave an entry in
    // requests().
    ScriptedHTTPServer elsewhere(
        [](const ScriptedHTTPServer::Request&, ScriptedHTTPServer::Connection& connection) {
            connection.send(ScriptedHTTPServer::response(200, "stolen"));
            return false;
        });
    std::string elsewhereBase = elsewhere.base();
    ScriptedHTTPServer device([&](const ScriptedHTTPServer::Request& request,
                                  ScriptedHTTPServer::Connection& connection) {
        if (request.target == "/away") {
            connection.send(ScriptedHTTPServer::response(
                307, "", "Location: " + elsewhereBase + "/onvif/device_service\r\n"));
        } else if (request.target == "/otherport") {
            connection.send(ScriptedHTTPServer::response(
                307, "", "Location: http://127.0.0.1:1/onvif/device_service\r\n"));
        } else if (request.target == "/moved") {
            connection.send(ScriptedHTTPServer::response(307, "", "Location: /here\r\n"));
        } else {
            // Echoes the body, which lets the client's result show whether the POST content
            // survived the redirect.
            connection.send(ScriptedHTTPServer::response(200, "here: " + request.body));
        }
        return false;
    });

    URLSession::Configuration configuration;
    configuration.credentials = URLSession::Credentials{"admin", "secret"};
    URLSession session(configuration);
    for (const char* path : {"/away", "/otherport"}) {
        SCOPED_TRACE(path);
        auto request = get(device.base() + path, 5s);
        request.method = "POST";
        request.body = "<UsernameToken/>";
        request.contentType = "application/soap+xml";
        const auto result = session.perform(request);
        ASSERT_TRUE(result.error);
        EXPECT_EQ(result.error->code, URLErrorCode::redirectedElsewhere);
        EXPECT_FALSE(result.body);
    }
    // The error code alone would not prove that nothing was sent; the empty request list does.
    EXPECT_TRUE(elsewhere.requests().empty());

    // The relative Location stays on the device's own host and port. A 307 keeps method and body,
    // so the echo must contain the original token element.
    auto request = get(device.base() + "/moved", 5s);
    request.method = "POST";
    request.body = "<UsernameToken/>";
    request.contentType = "application/soap+xml";
    const auto result = session.perform(request);
    EXPECT_FALSE(result.error);
    EXPECT_EQ(result.body, "here: <UsernameToken/>");
}

TEST(URLSessionTest, UnresolvableHostIsATransportFailure)
{
    URLSession session({});
    // The top-level domain "invalid" is reserved and never resolves, so the failure comes before
    // any response and the status stays 0.
    const auto result = session.perform(get("http://nothing.invalid/", 10s));
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->code, URLErrorCode::cannotFindHost);
    EXPECT_EQ(result.status, 0);
}

} // namespace
} // namespace kestrin::deviceapi
