#include "intercom/DahuaEventListener.h"

#include "base/Crypto.h"
#include "support/Fixtures.h"
#include "support/ScriptedHTTPServer.h"

#include "support/WaitableLog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kestrin::intercom {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::ScriptedHTTPServer;

constexpr std::string_view kAttachTarget =
    "/cgi-bin/eventManager.cgi?action=attach&codes=%5BAll%5D&heartbeat=20";
constexpr std::string_view kStreamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=myboundary\r\n"
    "Connection: close\r\n\r\n";

// What the listener reported, in order: "event: <line>" and "ring".
class Recorder : public test::WaitableLog
{
public:
    void attach(DahuaEventListener& listener)
    {
        listener.onEvent = [this](const std::string& line) { add("event: " + line); };
        listener.onRing = [this] { add("ring"); };
    }
};

// When each request reached the scripted door station.
class Arrivals
{
public:
    void note()
    {
        // Notified under the lock: a waiter may destroy this object as soon as it wakes.
        std::lock_guard guard(m_lock);
        m_times.push_back(Clock::now());
        m_changed.notify_all();
    }

    bool waitForCount(std::size_t count, std::chrono::milliseconds patience)
    {
        std::unique_lock guard(m_lock);
        return m_changed.wait_for(guard, patience, [&] { return m_times.size() >= count; });
    }

    std::vector<Clock::time_point> times()
    {
        std::lock_guard guard(m_lock);
        return m_times;
    }

    void noteHangUp()
    {
        // Notified under the lock: a waiter may destroy this object as soon as it wakes.
        std::lock_guard guard(m_lock);
        ++m_hangUps;
        m_changed.notify_all();
    }

    bool waitForHangUp(std::chrono::milliseconds patience)
    {
        std::unique_lock guard(m_lock);
        return m_changed.wait_for(guard, patience, [&] { return m_hangUps > 0; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Clock::time_point> m_times;
    int m_hangUps = 0;
};

// Keeps a stream alive with frequent heartbeats, as a door station does, until the listener
// hangs up (a send then fails) or the server stops.
void holdOpen(ScriptedHTTPServer::Connection& connection, Arrivals* arrivals = nullptr)
{
    while (connection.pause(50ms)) {
        if (!connection.send("--myboundary\r\nContent-Type: text/plain\r\n\r\nHeartbeat\r\n")) {
            if (arrivals != nullptr) arrivals->noteHangUp();
            return;
        }
    }
}

model::Device doorStation(int port, std::string host = "127.0.0.1")
{
    model::Device device;
    device.host = std::move(host);
    device.httpPort = port;
    device.username = "admin";
    device.isDoorStation = true;
    return device;
}

// Short settings so that reconnections and idle limits take a fraction of a second.
DahuaEventListener::Timing quickTiming()
{
    DahuaEventListener::Timing timing;
    timing.idleTimeout = 5s;
    timing.reconnectDelay = 300ms;
    timing.ringInterval = 0s;
    return timing;
}

// What a listener reports from the station on `port` until its "Code=End" event; empty when
// that never comes.
std::vector<std::string> logUntilEnd(int port, DahuaEventListener::Timing timing)
{
    auto listener = DahuaEventListener::create(doorStation(port), "secret", timing);
    Recorder recorder;
    recorder.attach(*listener);
    listener->start();
    const bool ended = recorder.waitFor("event: Code=End", 10s);
    listener->stop();
    return ended ? recorder.log() : std::vector<std::string>{};
}

std::string crlf(std::string_view text)
{
    std::string out;
    for (const char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// Sends the stream head and then each chunk with a pause before it, so that the chunks reach
// the listener one by one; then holds the connection open until the server stops.
bool streamChunks(ScriptedHTTPServer::Connection& connection,
                  const std::vector<std::string>& chunks)
{
    if (!connection.send(kStreamHead)) return false;
    for (const auto& chunk : chunks) {
        if (!connection.pause(60ms) || !connection.send(chunk)) return false;
    }
    connection.pause(60s);
    return false;
}

TEST(DahuaEventListenerTest, ReportsEventLinesAndRingsForCallsOnly)
{
    const std::vector<std::string> chunks = {
        crlf(test::readFixture("dahua/event_stream_ipc_smartmotion_heartbeat_issue166.txt")),
        crlf(test::readFixture("dahua/event_vto3211d_callnoanswered_part.txt")),
        crlf(test::readFixture("dahua/event_vto2000a_callnoanswered.txt")),
        "--myboundary\r\nContent-Type: text/plain\r\nContent-Length: 31\r\n\r\n"
        "Code=Invite;action=Start;index=0\r\n\r\n",
        "Code=Invite;action=Stop;index=0\r\n",
        "Code=INVITE;Action=STOP;index=0\n",
        "Code=INVITE;action=Pulse\n",
        "Code=Invite\r\n",
        "Code=InviteEx;action=Start\r\n",
        "code=Invite;action=Start\r\n",
        " \t Code=Invite;action=Start;index=1  \r\n",
        // One line over two chunks is seen once, when its line feed arrives.
        "Code=Inv",
        "ite;action=Start;index=2\r\n",
        // Each chunk is decoded by itself: the split "ü" turns into two replacement characters.
        "Code=Message;name=Gr\xC3",
        "\xBC\xC3\x9F\r\n",
        // An endless line is dropped once it passes the cap, so its head never becomes an event.
        "Code=Invite;action=Start;index=3;" + std::string(70'000, 'x'),
        "\r\nCode=End\r\n",
    };
    ScriptedHTTPServer server([&](const ScriptedHTTPServer::Request&, auto& connection) {
        return streamChunks(connection, chunks);
    });
    const auto log = logUntilEnd(server.port(), quickTiming());
    ASSERT_FALSE(log.empty());

    const std::vector<std::string> expected = {
        "event: Code=VideoMotionInfo;action=State;index=0",
        "event: Code=VideoMotion;action=Start;index=0;data={",
        "event: Code=VideoMotionInfo;action=State;index=0",
        "event: Code=VideoMotionInfo;action=State;index=0",
        "event: Code=VideoMotionInfo;action=State;index=0",
        "event: Code=VideoMotionInfo;action=State;index=0",
        "event: Code=VideoMotionInfo;action=State;index=0",
        "event: Code=VideoMotion;action=Stop;index=0;data={",
        "event: Code=CallNoAnswered;action=Start;index=1;data={",
        "ring",
        "event: Code=CallNoAnswered;action=Start;index=9902;data={",
        "ring",
        "event: Code=Invite;action=Start;index=0",
        "ring",
        "event: Code=Invite;action=Stop;index=0",
        "event: Code=INVITE;Action=STOP;index=0",
        "event: Code=INVITE;action=Pulse",
        "ring",
        "event: Code=Invite",
        "ring",
        "event: Code=InviteEx;action=Start",
        "event: Code=Invite;action=Start;index=1",
        "ring",
        "event: Code=Invite;action=Start;index=2",
        "ring",
        "event: Code=Message;name=Gr\xEF\xBF\xBD\xEF\xBF\xBD\xC3\x9F",
        "event: Code=End",
    };
    EXPECT_EQ(log, expected);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, kAttachTarget);
}

// A second call within the interval is dropped, and the dropped one does not extend the
// interval: the third call, past the interval after the first, rings again.
TEST(DahuaEventListenerTest, RingsAreDebouncedFromTheLastReportedRing)
{
    ScriptedHTTPServer server([&](const ScriptedHTTPServer::Request&, auto& connection) {
        const std::string call = "Code=Invite;action=Start;index=0\r\n";
        if (!connection.send(kStreamHead) || !connection.send(call)) return false;
        if (!connection.pause(600ms) || !connection.send(call)) return false;
        if (!connection.pause(700ms) || !connection.send(call)) return false;
        connection.send("Code=End\r\n");
        connection.pause(60s);
        return false;
    });
    auto timing = quickTiming();
    timing.ringInterval = 1s;
    const auto log = logUntilEnd(server.port(), timing);
    const std::string call = "event: Code=Invite;action=Start;index=0";
    EXPECT_EQ(log,
              (std::vector<std::string>{call, "ring", call, call, "ring", "event: Code=End"}));
}

// A door station without a SIP server reports one press as an unanswered call, then the call's
// end: one ring, and a press that follows at once is the same visitor.
TEST(DahuaEventListenerTest, UnansweredCallRingsOnceWithinTheInterval)
{
    const std::string fixture = crlf(test::readFixture("dahua/event_vto2000a_callnoanswered.txt"));
    ScriptedHTTPServer server([&](const ScriptedHTTPServer::Request&, auto& connection) {
        if (!connection.send(kStreamHead) || !connection.send(fixture)) return false;
        if (!connection.pause(100ms) || !connection.send("Code=CallNoAnswered;action=Stop\r\n"))
            return false;
        if (!connection.pause(100ms) || !connection.send(fixture)) return false;
        connection.send("Code=End\r\n");
        connection.pause(60s);
        return false;
    });
    auto timing = quickTiming();
    timing.ringInterval = 5s;
    const auto log = logUntilEnd(server.port(), timing);
    const std::string call = "event: Code=CallNoAnswered;action=Start;index=9902;data={";
    EXPECT_EQ(log,
              (std::vector<std::string>{call, "ring", "event: Code=CallNoAnswered;action=Stop",
                                        call, "event: Code=End"}));
}

TEST(DahuaEventListenerTest, AnswersBasicAndDigestChallengesWithTheDeviceCredentials)
{
    struct Case {
        const char* name;
        const char* challenge;
        std::string expectedAuthorizationStart;
    };
    const Case cases[] = {
        {"basic", "Basic realm=\"Login to VTO\"",
         "Basic " + crypto::base64Encode(std::string_view("admin:pa ss"))},
        {"digest", "Digest realm=\"Login to VTO\", qop=\"auth\", nonce=\"1234\", opaque=\"ab\"",
         "Digest username=\"admin\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHTTPServer server(
            [&](const ScriptedHTTPServer::Request& request, auto& connection) {
                if (!request.headers.contains("authorization")) {
                    connection.send(ScriptedHTTPServer::response(
                        401, "", std::string("WWW-Authenticate: ") + c.challenge + "\r\n"));
                    return true;
                }
                connection.send(kStreamHead);
                connection.send("Code=Invite;action=Start;index=0\r\n");
                connection.pause(60s);
                return false;
            });
        auto listener =
            DahuaEventListener::create(doorStation(server.port()), "pa ss", quickTiming());
        Recorder recorder;
        recorder.attach(*listener);
        listener->start();
        EXPECT_TRUE(recorder.waitFor("ring", 10s));
        listener->stop();
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_TRUE(
            requests[1].headers.at("authorization").starts_with(c.expectedAuthorizationStart))
            << requests[1].headers.at("authorization");
    }
}

// A device that says our credentials are wrong is not asked again: door stations lock the
// account after a few failed logins.
TEST(DahuaEventListenerTest, RefusedCredentialsStopTheListenerForGood)
{
    struct Case {
        const char* name;
        std::string reply;
        std::size_t requests;
    };
    const Case cases[] = {
        {"401 without a challenge", ScriptedHTTPServer::response(401, "Unauthorized"), 1},
        {"Basic refused",
         ScriptedHTTPServer::response(401, "", "WWW-Authenticate: Basic realm=\"x\"\r\n"), 2},
        {"Digest refused",
         ScriptedHTTPServer::response(
             401, "", "WWW-Authenticate: Digest realm=\"x\", nonce=\"abc\", qop=\"auth\"\r\n"),
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHTTPServer server([&](const ScriptedHTTPServer::Request&, auto& connection) {
            connection.send(c.reply);
            return true;
        });
        auto listener =
            DahuaEventListener::create(doorStation(server.port()), "wrong", quickTiming());
        listener->start();
        // Several reconnection delays pass without another attempt.
        std::this_thread::sleep_for(1500ms);
        EXPECT_TRUE(listener->isStopped());
        EXPECT_EQ(server.requests().size(), c.requests);
    }
}

// Every other end of the request brings exactly one new request, one delay later.
TEST(DahuaEventListenerTest, EndedRequestsReconnectOnceAfterTheDelayThread)
{
    struct Case {
        const char* name;
        std::function<void(ScriptedHTTPServer::Connection&)> firstAnswer;
    };
    const Case cases[] = {
        {"dropped connection",
         [](auto& connection) {
             connection.send(kStreamHead);
             connection.send("Code=VideoMotion;action=Start;index=0\r\n");
         }},
        {"server error",
         [](auto& connection) { connection.send(ScriptedHTTPServer::response(500, "busy")); }},
        {"idle stream",
         [](auto& connection) {
             connection.send(kStreamHead);
             connection.send("Heartbeat\r\n");
             connection.pause(5s); // longer than the idle limit below
         }},
        {"not HTTP", [](auto& connection) { connection.send("RTSP/1.0 200 OK\r\n\r\n"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Arrivals arrivals;
        ScriptedHTTPServer server([&](const ScriptedHTTPServer::Request&, auto& connection) {
            arrivals.note();
            if (arrivals.times().size() == 1) {
                c.firstAnswer(connection);
                return false;
            }
            connection.send(kStreamHead);
            holdOpen(connection);
            return false;
        });
        auto timing = quickTiming();
        timing.idleTimeout = 500ms;
        timing.reconnectDelay = 400ms;
        auto listener = DahuaEventListener::create(doorStation(server.port()), "secret", timing);
        listener->start();
        ASSERT_TRUE(arrivals.waitForCount(2, 10s));
        std::this_thread::sleep_for(1200ms); // room for a wrong extra attempt
        EXPECT_FALSE(listener->isStopped());
        listener->stop();
        const auto times = arrivals.times();
        ASSERT_EQ(times.size(), 2u);
        EXPECT_GE(times[1] - times[0], 400ms);
    }
}

TEST(DahuaEventListenerTest, StopCancelsAnOpenStreamPromptly)
{
    Arrivals arrivals;
    ScriptedHTTPServer server([&](const ScriptedHTTPServer::Request&, auto& connection) {
        arrivals.note();
        connection.send(kStreamHead);
        holdOpen(connection, &arrivals);
        return false;
    });
    auto timing = quickTiming();
    timing.idleTimeout = 60s; // stopping must not wait for the idle limit
    auto listener = DahuaEventListener::create(doorStation(server.port()), "secret", timing);
    Recorder recorder;
    recorder.attach(*listener);
    listener->start();
    ASSERT_TRUE(arrivals.waitForCount(1, 10s));
    std::this_thread::sleep_for(100ms);
    const auto before = Clock::now();
    listener->stop();
    EXPECT_LT(Clock::now() - before, 2s);
    EXPECT_TRUE(arrivals.waitForHangUp(2s));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(arrivals.times().size(), 1u);
    EXPECT_TRUE(recorder.log().empty());
}

TEST(DahuaEventListenerTest, StopDuringTheReconnectWaitPreventsTheNextRequest)
{
    Arrivals arrivals;
    ScriptedHTTPServer server([&](const ScriptedHTTPServer::Request&, auto& connection) {
        arrivals.note();
        connection.send(ScriptedHTTPServer::response(503, "later"));
        return false;
    });
    auto timing = quickTiming();
    timing.reconnectDelay = 500ms;
    auto listener = DahuaEventListener::create(doorStation(server.port()), "secret", timing);
    listener->start();
    ASSERT_TRUE(arrivals.waitForCount(1, 10s));
    std::this_thread::sleep_for(100ms);
    listener->stop();
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(arrivals.times().size(), 1u);

    // The same holds when the owner simply lets the listener go: the pending reconnection only
    // holds it weakly.
    listener = DahuaEventListener::create(doorStation(server.port()), "secret", timing);
    listener->start();
    ASSERT_TRUE(arrivals.waitForCount(2, 10s));
    std::this_thread::sleep_for(100ms);
    listener.reset();
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(arrivals.times().size(), 2u);
}

// The owner may stop the listener from inside its own callback: the rest of the chunk is not
// reported and nothing reconnects.
TEST(DahuaEventListenerTest, StopFromInsideTheRingCallbackThread)
{
    Arrivals arrivals;
    ScriptedHTTPServer server([&](const ScriptedHTTPServer::Request&, auto& connection) {
        connection.send(kStreamHead);
        connection.send("Code=Invite;action=Start\r\nCode=After;action=Start\r\n");
        holdOpen(connection, &arrivals);
        return false;
    });
    auto listener = DahuaEventListener::create(doorStation(server.port()), "secret", quickTiming());
    Recorder recorder;
    listener->onEvent = [&](const std::string& line) { recorder.add("event: " + line); };
    listener->onRing = [&] {
        listener->stop();
        recorder.add("ring");
    };
    listener->start();
    ASSERT_TRUE(recorder.waitFor("ring", 10s));
    EXPECT_TRUE(arrivals.waitForHangUp(2s));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(recorder.log(),
              (std::vector<std::string>{"event: Code=Invite;action=Start", "ring"}));
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(DahuaEventListenerTest, AttachAddressBracketsIPv6Hosts)
{
    struct Case {
        const char* host;
        std::optional<std::string> expected;
    };
    const std::string path(kAttachTarget);
    const Case cases[] = {
        {"192.168.1.108", "http://192.168.1.108:8080" + path},
        {"door.example.com", "http://door.example.com:8080" + path},
        {"fe80::1", "http://[fe80::1]:8080" + path},
        {"[fe80::1]", "http://[fe80::1]:8080" + path},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        auto device = doorStation(8080, c.host);
        EXPECT_EQ(DahuaEventListener::attachURL(device), c.expected);
    }

    // And the request really reaches an IPv6 door station.
    ScriptedHTTPServer server(
        [&](const ScriptedHTTPServer::Request&, auto& connection) {
            connection.send(kStreamHead);
            connection.send("Code=Invite;action=Start\r\n");
            connection.pause(60s);
            return false;
        },
        /*ipv6=*/true);
    auto listener =
        DahuaEventListener::create(doorStation(server.port(), "::1"), "secret", quickTiming());
    Recorder recorder;
    recorder.attach(*listener);
    listener->start();
    EXPECT_TRUE(recorder.waitFor("ring", 10s));
    listener->stop();
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, kAttachTarget);
}

} // namespace
} // namespace kestrin::intercom
