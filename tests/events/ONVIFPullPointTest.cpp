/*
 * Runs ONVIFPullPoint through whole subscriptions, against a scripted camera and against the lab's
 * recorder. The client looks up the services, creates a subscription, pulls messages, renews
 * before the end and unsubscribes after stop(). PullPointCamera answers these requests by action
 * name, while the test device behind it records the calls and any refusal. The tests compare that
 * record with the lines in ConnectionLog, so they see both what was sent and what the owner was
 * told.
 */
#include "events/ONVIFPullPoint.h"

#include "events/ConnectionLog.h"
#include "support/LabProcess.h"
#include "support/ONVIFTestDevice.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <thread>

namespace kestrin::events {
namespace {

using namespace std::chrono_literals;
using test::ONVIFTestDevice;

// Writes UTC in whole seconds with a trailing Z, the form used for the times in the replies. The
// text takes 20 characters and its terminator, which fit the 32-byte buffer.
std::string isoTime(std::chrono::system_clock::time_point moment)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(moment);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// A camera with two video sources whose subscriptions live 12 s by its own (skewed) clock.
struct PullPointCamera {
    // Declared before the device, so it is destroyed after it and a late pull never touches a dead
    // counter. Being atomic, it also lets exactly one pull see the value 0.
    std::atomic<int> pulls{0};
    std::unique_ptr<ONVIFTestDevice> device;

    explicit PullPointCamera(ONVIFTestDevice::Options options)
    {
        // The callback keeps a pointer to this object, which therefore has to stay where it was
        // built. answer() reads `device`, so no client may call before the constructor has
        // finished.
        device = std::make_unique<ONVIFTestDevice>(
            options, [this](const ONVIFTestDevice::Call& call) { return answer(call); });
    }

    ONVIFTestDevice::Reply answer(const ONVIFTestDevice::Call& call)
    {
        const std::string base = "http://127.0.0.1:" + std::to_string(device->port());
        // Computed anew for each call from the device's clock, so every Renew grants another 12 s
        // from that moment. The difference of the two times stays 12 s however far the clock is
        // off.
        const std::string times = "<wsnt:CurrentTime>" + isoTime(device->deviceNow()) +
                                  "</wsnt:CurrentTime><wsnt:TerminationTime>" +
                                  isoTime(device->deviceNow() + 12s) + "</wsnt:TerminationTime>";
        const std::string ns = " xmlns:tev=\"http://www.onvif.org/ver10/events/wsdl\""
                               " xmlns:wsnt=\"http://docs.oasis-open.org/wsn/b-2\""
                               " xmlns:wsa=\"http://www.w3.org/2005/08/addressing\"";
        if (call.action == "GetSystemDateAndTime")
            return {200, ONVIFTestDevice::clockReply(device->deviceNow())};
        if (call.action == "GetCapabilities") {
            // The device names an address we cannot reach; the path is what counts.
            return {200, ONVIFTestDevice::soap(
                             "<tds:GetCapabilitiesResponse><tds:Capabilities><tt:Events><tt:XAddr>"
                             "http://10.9.9.9/onvif/event_service</tt:XAddr></tt:Events><tt:Media>"
                             "<tt:XAddr>http://10.9.9.9/onvif/media_service</tt:XAddr></tt:Media>"
                             "</tds:Capabilities></tds:GetCapabilitiesResponse>")};
        }
        if (call.action == "GetProfiles") {
            // The order of the profiles sets the channels: VS1 becomes channel 1 and VS2 channel
            // 2.
            return {200,
                    ONVIFTestDevice::profilesReply({{"p1", "VS1", "Door", 1920, 1080, "H264"},
                                                    {"p2", "VS2", "Yard", 1920, 1080, "H264"}})};
        }
        if (call.action == "CreatePullPointSubscription") {
            return {200,
                    ONVIFTestDevice::soap("<tev:CreatePullPointSubscriptionResponse" + ns +
                                          "><tev:SubscriptionReference><wsa:Address>"
                                          "http://10.9.9.9/onvif/Subscription?Idx=7"
                                          "</wsa:Address></tev:SubscriptionReference>" +
                                          times + "</tev:CreatePullPointSubscriptionResponse>")};
        }
        if (call.action == "Renew")
            return {200, ONVIFTestDevice::soap("<wsnt:RenewResponse" + ns + ">" + times +
                                               "</wsnt:RenewResponse>")};
        if (call.action == "Unsubscribe")
            return {200, ONVIFTestDevice::soap("<wsnt:UnsubscribeResponse" + ns + "/>")};
        if (call.action == "PullMessages") {
            // The first pull brings the one motion event, from VS2, which the log must show as
            // channel 2. Later pulls are empty, so the log stays at one event however often the
            // client pulls.
            if (pulls++ == 0) {
                return {200,
                        ONVIFTestDevice::soap(
                            "<tev:PullMessagesResponse" + ns +
                            " xmlns:tns1=\"http://www.onvif.org/ver10/topics\">" + times +
                            "<wsnt:NotificationMessage><wsnt:Topic>tns1:VideoSource/MotionAlarm"
                            "</wsnt:Topic><wsnt:Message><tt:Message><tt:Source><tt:SimpleItem "
                            "Name=\"Source\" Value=\"VS2\"/></tt:Source><tt:Data><tt:SimpleItem "
                            "Name=\"State\" Value=\"true\"/></tt:Data></tt:Message></wsnt:Message>"
                            "</wsnt:NotificationMessage></tev:PullMessagesResponse>")};
            }
            // Nothing new: the device holds the pull for a while, as it would for its timeout.
            std::this_thread::sleep_for(200ms);
            return {200, ONVIFTestDevice::soap("<tev:PullMessagesResponse" + ns + ">" + times +
                                               "</tev:PullMessagesResponse>")};
        }
        // An action the camera does not know gets a fault, so an unexpected request does not look
        // like a success.
        return {400, ONVIFTestDevice::soap("<s:Fault/>")};
    }
};

// A 1 s pull keeps the test short. By the rule checked for renewDue, with its 10 s to spare, a 12
// s subscription is due for renewal after about 12 - 1 - 10 = 1 s.
ONVIFPullPoint::Timing quick()
{
    ONVIFPullPoint::Timing timing;
    timing.pullTimeout = 1s;
    return timing;
}

model::Device camera(int port, std::string user = "admin")
{
    model::Device d;
    d.id = "CAM";
    d.brand = model::Brand::onvif;
    d.host = "127.0.0.1";
    d.httpPort = port;
    d.username = std::move(user);
    return d;
}

// The whole life of a subscription against a device that checks every WS-Security token by its
// own clock, an hour off: created, events on the right channel, renewed before it would end
// (12 s by the device's clock, less a pull and the margin), and unsubscribed once stopped.
TEST(ONVIFPullPointTest, SubscribesPullsRenewsAndUnsubscribes)
{
    ONVIFTestDevice::Options options;
    options.clockSkew = 3600s;
    PullPointCamera device(options);
    ConnectionLog log;
    auto pullPoint =
        ONVIFPullPoint::create(camera(device.device->port()), "secret", log.handlers(), quick());
    pullPoint->start();
    ASSERT_TRUE(log.waitFor("event 2 Motion start", 10s));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Looks every 50 ms, so the first Renew is seen well before a second falls due about 1 s
    // later; the exact count below relies on this.
    while (device.device->calls("Renew").empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    ASSERT_EQ(device.device->calls("Renew").size(), 1u);
    EXPECT_EQ(device.device->calls("Renew")[0].path, "/onvif/Subscription?Idx=7");
    // As long as the pull point runs, the subscription must not be given up.
    EXPECT_TRUE(device.device->calls("Unsubscribe").empty());

    pullPoint->stop();
    // The test does not assume that the request has gone out by the time stop() returns, so it
    // waits for it.
    const auto stopDeadline = std::chrono::steady_clock::now() + 10s;
    while (device.device->calls("Unsubscribe").empty() &&
           std::chrono::steady_clock::now() < stopDeadline)
        std::this_thread::sleep_for(50ms);
    ASSERT_EQ(device.device->calls("Unsubscribe").size(), 1u);
    EXPECT_EQ(device.device->calls("Unsubscribe")[0].refusal, "");
    // An empty refusal means the device accepted the call. With the clock an hour ahead, that
    // holds only if the client dates its tokens by the device's time.
    for (const auto& call : device.device->calls())
        EXPECT_EQ(call.refusal, "") << call.action;
    // Nothing follows the event: renewing and stopping are not reported to the owner, and stop()
    // brings no "end" line.
    EXPECT_EQ(log.log(), (std::vector<std::string>{"connected", "event 2 Motion start"}));
    pullPoint.reset();
}

TEST(ONVIFPullPointTest, ARefusedLoginEndsTheConnectionAsRefused)
{
    PullPointCamera device({});
    ConnectionLog log;
    auto pullPoint =
        ONVIFPullPoint::create(camera(device.device->port()), "wrong", log.handlers(), quick());
    pullPoint->start();
    EXPECT_TRUE(log.waitFor("end refused", 10s));
    // Nothing past the clock was accepted, and nothing was asked again.
    for (const auto& call : device.device->calls()) {
        // The clock request is left out because the device may answer it without a valid login.
        if (call.action != "GetSystemDateAndTime") {
            EXPECT_NE(call.refusal, "") << call.action;
        }
    }
    EXPECT_LE(device.device->calls().size(), 3u);
    pullPoint->stop();
}

// The lab's ONVIF recorder grants pull points of 12 s that end unless renewed: motion raised on
// channel 3 by both topics arrives, the lab's log shows the renewals that kept the subscription
// alive past its first end, and the unsubscription once stopped.
TEST(ONVIFPullPointTest, AgainstTheLabsRecorderWhosePullPointsExpire)
{
    test::LabProcess lab({"--device", "nvr=onvif-nvr,channels=4"});
    // Set before the pull point starts, so that its first subscription already lasts 12 s.
    lab.post("/devices/nvr/config", nlohmann::json{{"pullPointSeconds", 12}});
    ConnectionLog log;
    auto pullPoint = ONVIFPullPoint::create(lab.savedDevice("nvr"),
                                            lab.device("nvr").at("password").get<std::string>(),
                                            log.handlers(), quick());
    pullPoint->start();
    ASSERT_TRUE(log.waitFor("connected", 10s));
    // Fetches the lab's request log and keeps the names of the operations; entries whose operation
    // is not a string are skipped. The list is copied into a local first, so the loop does not
    // depend on how long the fetched document lives.
    const auto operations = [&lab] {
        std::vector<std::string> found;
        const nlohmann::json requests = lab.get("/devices/nvr/http")["requests"];
        for (const auto& entry : requests)
            if (entry["operation"].is_string()) found.push_back(entry["operation"]);
        return found;
    };
    // Each call fetches the log again, so it can be used to poll for an operation that has yet to
    // arrive.
    const auto count = [&](const std::string& operation) {
        const auto found = operations();
        return std::count(found.begin(), found.end(), operation);
    };
    EXPECT_EQ(lab.post("/devices/nvr/motion", nlohmann::json{{"channel", 3}}).value("delivered", 0),
              1);
    EXPECT_TRUE(log.waitFor("event 3 Motion start", 5s));
    // Ends the motion under the other topic, "cell", and the stop must still land on channel 3
    // like the start.
    EXPECT_EQ(lab.post("/devices/nvr/motion",
                       nlohmann::json{{"channel", 3}, {"active", false}, {"topic", "cell"}})
                  .value("delivered", 0),
              1);
    EXPECT_TRUE(log.waitFor("event 3 Motion stop", 5s));

    // Past the first 12 s the subscription lives only through its renewals.
    std::this_thread::sleep_for(13s);
    // 13 s have passed since the motion events, more than the 12 s of one grant.
    EXPECT_GE(count("Renew"), 1);
    EXPECT_EQ(lab.post("/devices/nvr/motion", nlohmann::json{{"channel", 1}}).value("delivered", 0),
              1);
    EXPECT_TRUE(log.waitFor("event 1 Motion start", 5s));
    // Events still arriving is not enough, since a new subscription would bring them too; a single
    // creation shows that the first one was kept alive.
    EXPECT_EQ(count("CreatePullPointSubscription"), 1);

    pullPoint->stop();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (count("Unsubscribe") == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(count("Unsubscribe"), 1);
    // The default of -1 makes an answer without the field fail instead of passing as 0.
    EXPECT_EQ(lab.get("/devices/nvr/subscriptions").value("subscriptions", -1), 0);
    // Neither the renewals nor stop() may be reported as an end of the connection.
    for (const auto& line : log.log())
        EXPECT_FALSE(line.starts_with("end")) << line;
}

} // namespace
} // namespace kestrin::events
