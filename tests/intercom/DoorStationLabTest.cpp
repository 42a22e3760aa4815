// The doorbell listener and the door opening against the lab's simulated Dahua door station
// (real HTTP server with strict Digest, multipart event stream with heartbeats).

#include "base/RTSPError.h"
#include "intercom/DahuaEventListener.h"
#include "intercom/DahuaIntercom.h"
#include "support/LabProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrin::intercom {
namespace {

using namespace std::chrono_literals;
using test::LabProcess;

// Ordered record of what the listener's callbacks report. Events and rings share one list, so a
// test can check their order relative to each other, and the lock lets the callbacks run on
// another thread than the test.
class Log
{
public:
    void add(std::string entry)
    {
        // Notified under the lock: a waiter may destroy this object as soon as it wakes.
        std::lock_guard guard(m_lock);
        m_entries.push_back(std::move(entry));
        m_changed.notify_all();
    }

    // Waits until at least count entries equal the text exactly. Entries added before the call
    // count too, so an event that arrives early is not missed. Returns false once patience has run
    // out.
    bool waitForCount(const std::string& entry, std::size_t count,
                      std::chrono::milliseconds patience)
    {
        std::unique_lock guard(m_lock);
        return m_changed.wait_for(guard, patience, [&] {
            return static_cast<std::size_t>(
                       std::count(m_entries.begin(), m_entries.end(), entry)) >= count;
        });
    }

    // Returns a copy, so the caller can go through it without holding the lock.
    std::vector<std::string> entries()
    {
        std::lock_guard guard(m_lock);
        return m_entries;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::string> m_entries;
};

// Waits until the door station has an open event stream, so that a triggered event has
// somewhere to go.
bool waitForEventStream(const LabProcess& lab, int count = 1)
{
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        // A reply without the field counts as no open stream, and the loop keeps polling until the
        // deadline.
        if (lab.get("/devices/vto/streams").value("eventStreams", 0) >= count) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// Presses at 0, 3 and 6 seconds: the one at 3 seconds is still reported as an event but does not
// ring, the one at 6 seconds rings again. The Stop event never rings.
TEST(DoorStationLabTest, ListenerRingsOncePerIntervalAndIgnoresHangUps)
{
    LabProcess lab({"--device", "vto=dahua-vto"});
    const auto& vto = lab.device("vto");
    auto listener =
        DahuaEventListener::create(lab.savedDevice("vto"), vto.at("password").get<std::string>());
    Log log;
    // Both callbacks are set before start, so the first event already finds them in place.
    listener->onEvent = [&](const std::string& line) { log.add("event: " + line); };
    listener->onRing = [&] { log.add("ring"); };
    listener->start();
    ASSERT_TRUE(waitForEventStream(lab));

    // The later presses are timed from this fixed point with sleep_until, so the time spent on
    // requests and waiting does not add up and shift them.
    const auto first = std::chrono::steady_clock::now();
    // delivered is 1 because the one listener of this test has its stream open.
    EXPECT_EQ(lab.post("/devices/vto/ring").value("delivered", 0), 1);
    ASSERT_TRUE(log.waitForCount("ring", 1, 5s));
    std::this_thread::sleep_until(first + 3s);
    lab.post("/devices/vto/ring");
    lab.post("/devices/vto/ring", {{"action", "Stop"}});
    std::this_thread::sleep_until(first + 6s);
    lab.post("/devices/vto/ring");
    ASSERT_TRUE(log.waitForCount("ring", 2, 5s));
    // A marker with a code that does not ring. Events arrive in order on the stream, so once it is
    // logged the earlier ones have been handled, and a missing ring is really missing rather than
    // late.
    lab.post("/devices/vto/event", {{"code", "End"}});
    ASSERT_TRUE(log.waitForCount("event: Code=End;action=Start;index=0", 1, 5s));
    listener->stop();

    // Four call events and the end marker; the door station indents the call data over
    // several lines, so only the first line of each is an event line.
    std::vector<std::string> kinds;
    // Call events are reduced to short names, because their first line ends in the start of the
    // call data. Anything unexpected is kept as it is and shows up in the comparison.
    for (const auto& entry : log.entries()) {
        if (entry == "ring") {
            kinds.push_back("ring");
        } else if (entry.starts_with("event: Code=Invite;action=Start;index=0;data={")) {
            kinds.push_back("start");
        } else if (entry.starts_with("event: Code=Invite;action=Stop;index=0;data={")) {
            kinds.push_back("stop");
        } else {
            kinds.push_back(entry);
        }
    }
    // An event is logged before the ring it causes. The second "start" is followed by "stop"
    // without a ring: that is the press at 3 seconds.
    EXPECT_EQ(kinds, (std::vector<std::string>{"start", "ring", "start", "stop", "start", "ring",
                                               "event: Code=End;action=Start;index=0"}));
    const auto requests = lab.get("/devices/vto/http")["requests"];
    ASSERT_GE(requests.size(), 1u);
    // The last request is the one that was let in, as earlier ones may only have fetched the
    // Digest challenge. %5BAll%5D is [All] in percent-encoding.
    EXPECT_EQ(requests.back().at("target").get<std::string>(),
              "/cgi-bin/eventManager.cgi?action=attach&codes=%5BAll%5D&heartbeat=20");
    EXPECT_TRUE(requests.back().at("authorized").get<bool>());
}

// A rejected password must end the listener for good, whereas a lost connection is retried after
// reconnectDelay.
TEST(DoorStationLabTest, ListenerStopsForGoodWhenThePasswordIsWrong)
{
    LabProcess lab({"--device", "vto=dahua-vto"});
    DahuaEventListener::Timing timing;
    // Short enough that the two seconds of waiting below would hold about six further attempts if
    // the listener kept trying.
    timing.reconnectDelay = 300ms;
    auto listener = DahuaEventListener::create(lab.savedDevice("vto"), "not-the-password", timing);
    listener->start();
    std::this_thread::sleep_for(2s); // several reconnection delays
    EXPECT_TRUE(listener->isStopped());
    // One request without credentials, one answer to the challenge, and nothing after.
    const auto requests = lab.get("/devices/vto/http")["requests"];
    // ASSERT, because both entries are indexed below. A third request would mean that the listener
    // tried again.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[0].at("authorization").is_null());
    EXPECT_TRUE(requests[1].at("authorization").get<std::string>().starts_with("Digest "));
    EXPECT_EQ(requests[1].at("status").get<int>(), 401);
}

// The replies are switched on one running door station, so each configuration stays in force until
// the next post.
TEST(DoorStationLabTest, OpenDoorAnswersAndRefusals)
{
    LabProcess lab({"--device", "vto=dahua-vto"});
    const auto& vto = lab.device("vto");
    const auto device = lab.savedDevice("vto");
    const auto password = vto.at("password").get<std::string>();

    EXPECT_NO_THROW(DahuaIntercom::openDoor(device, password, 1)); // "OK" + CRLF

    lab.post("/devices/vto/config", {{"openDoorReply", "ok"}});
    EXPECT_NO_THROW(DahuaIntercom::openDoor(device, password, 1));

    // A refusal is retryable, as the door station answered and did not open. The line break inside
    // the reply must survive into the message.
    lab.post("/devices/vto/config", {{"openDoorReply", "Error\r\nErrorID=5, Detail=Busy"}});
    try {
        DahuaIntercom::openDoor(device, password, 1);
        // Reached only when openDoor returns normally; without it a missing exception would go
        // unnoticed.
        ADD_FAILURE() << "a refusal opened the door";
    } catch (const RTSPError& error) {
        EXPECT_EQ(error.message, "The door station refused: Error\r\nErrorID=5, Detail=Busy");
        EXPECT_TRUE(error.retryable);
    }

    try {
        // The reply is still set to the refusal here, so the different message shows that the
        // login failed before the door call was carried out.
        DahuaIntercom::openDoor(device, "wrong", 1);
        ADD_FAILURE() << "a wrong password opened the door";
    } catch (const RTSPError& error) {
        EXPECT_EQ(error.message, "Web login failed");
        EXPECT_FALSE(error.retryable);
    }

    const auto requests = lab.get("/devices/vto/http")["requests"];
    ASSERT_FALSE(requests.empty());
    // The first request belongs to the first openDoor call, so its channel is door 1.
    EXPECT_EQ(requests[0].at("target").get<std::string>(),
              "/cgi-bin/accessControl.cgi?action=openDoor&channel=1&UserID=101&Type=Remote");
}

// Firmware without the CGI door call opens through JSON-RPC; a 400 may follow a released lock.
TEST(DoorStationLabTest, OpenDoorFallsBackToJSONRPCAfterA404)
{
    LabProcess lab({"--device", "vto=dahua-vto"});
    const auto& vto = lab.device("vto");
    const auto device = lab.savedDevice("vto");
    const auto password = vto.at("password").get<std::string>();

    // Only the CGI door call is switched to 404; the JSON-RPC paths keep answering.
    lab.post("/devices/vto/config", {{"openDoorStatus", 404}});
    EXPECT_NO_THROW(DahuaIntercom::openDoor(device, password, 1));
    std::vector<std::string> calls;
    // Kept in a variable because the loop below refers to a part of it, which would not outlive a
    // temporary.
    const auto log = lab.get("/devices/vto/http");
    for (const auto& request : log.at("requests")) {
        // The CGI attempts are GET requests and are left out, so only the JSON-RPC calls remain.
        if (request.at("method") != "POST") continue;
        // The log stores the body as text, so it has to be parsed a second time.
        const auto body = nlohmann::json::parse(request.at("body").get<std::string>());
        calls.push_back(request.at("path").get<std::string>() + " " +
                        body.at("method").get<std::string>());
        EXPECT_EQ(request.at("status").get<int>(), 200);
    }
    // The same five calls in the same order as with the scripted server; the login has a path of
    // its own.
    EXPECT_EQ(calls, (std::vector<std::string>{
                         "/RPC2_Login global.login", "/RPC2_Login global.login",
                         "/RPC2 accessControl.factory.instance", "/RPC2 accessControl.openDoor",
                         "/RPC2 accessControl.destroy"}));

    try {
        DahuaIntercom::openDoor(device, "wrong", 1);
        ADD_FAILURE() << "a wrong password opened the door";
    } catch (const RTSPError& error) {
        EXPECT_EQ(error.message, "Web login failed");
    }

    // Unlike the 404, a 400 must not lead to a second attempt by either path: the lock may already
    // have been released, so the error is not retryable.
    lab.post("/devices/vto/config", {{"openDoorStatus", 400}});
    try {
        DahuaIntercom::openDoor(device, password, 1);
        ADD_FAILURE() << "a 400 counted as opened";
    } catch (const RTSPError& error) {
        // Only the part that warns the user is compared, so the rest of the wording may change.
        EXPECT_NE(error.message.find("may have opened"), std::string::npos) << error.message;
        EXPECT_FALSE(error.retryable);
    }
}

// A door station without a SIP server announces a press as an unanswered call.
TEST(DoorStationLabTest, UnansweredCallEventRingsOnce)
{
    LabProcess lab({"--device", "vto=dahua-vto"});
    const auto& vto = lab.device("vto");
    Log log;
    auto listener =
        DahuaEventListener::create(lab.savedDevice("vto"), vto.at("password").get<std::string>());
    listener->onEvent = [&](const std::string& line) { log.add("event: " + line); };
    listener->onRing = [&] { log.add("ring"); };
    listener->start();
    ASSERT_TRUE(waitForEventStream(lab));
    const nlohmann::json data = {{"CallID", "9"}, {"LockNum", 2}};
    // The Start event is the one that has to ring. Its call data follows on the same line, so only
    // the beginning of the line is compared below.
    lab.post("/devices/vto/event", {{"code", "CallNoAnswered"}, {"action", "Start"}, {"index", 1},
                                    {"data", data}});
    // The same code with Stop must be logged without ringing.
    lab.post("/devices/vto/event", {{"code", "CallNoAnswered"}, {"action", "Stop"}, {"index", 1}});
    lab.post("/devices/vto/event", {{"code", "End"}});
    // Once the marker is logged, both events before it have been handled and the number of rings
    // is final.
    ASSERT_TRUE(log.waitForCount("event: Code=End;action=Start;index=0", 1, 5s));
    listener->stop();
    const auto entries = log.entries();
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "ring"), 1);
    // Guards the two indexed entries below, which also prove that the event is reported before its
    // ring.
    ASSERT_GE(entries.size(), 2u);
    EXPECT_TRUE(entries[0].starts_with("event: Code=CallNoAnswered;action=Start;index=1;data={"));
    EXPECT_EQ(entries[1], "ring");
}

} // namespace
} // namespace kestrin::intercom
