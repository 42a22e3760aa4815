/*
 * Checks the commands that move cameras, first as built requests and then as traffic. One test
 * compares the request for each brand with literal URLs and XML bodies. The other two send through
 * PTZ::move to a scripted server on a local port, then compare the server's log or the reported
 * messages. Error callbacks are expected on the main thread, so these tests must keep the main run
 * loop turning while they wait, which waitFor does.
 */
#include "ptz/PTZ.h"

#include "base/Dispatch.h"
#include "support/SimpleReplies.h"

#include <gtest/gtest.h>

namespace kestrin::ptz {
namespace {

using namespace std::chrono_literals;
using test::ScriptedHTTPServer;

// The fixed loopback host matters beyond connecting: the order test cuts this exact prefix off the
// expected URLs.
model::Device camera(model::Brand brand, int port)
{
    model::Device device;
    device.brand = brand;
    device.host = "127.0.0.1";
    device.httpPort = port;
    return device;
}

// Runs the main run loop until `done` holds, looking every 20 ms: the server's log is not an
// event of the run loop.
bool waitFor(const std::function<bool()>& done)
{
    // The condition is looked at before the deadline, so one that already holds returns true
    // without running the loop.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // Sleeping here instead would starve callbacks that are delivered through the main run
        // loop.
        RunLoop::main().runUntil(std::chrono::steady_clock::now() + 20ms);
    }
    return true;
}

TEST(PTZTest, RequestsForEachBrand)
{
    auto dahua = camera(model::Brand::dahua, 8080);
    // An IPv6 literal has to be put in brackets in the URL, or its colons would run into the one
    // before the port.
    dahua.host = "fe80::5";
    const auto zoomIn = PTZ::request(dahua, 2, PTZDirection::zoomIn, true);
    ASSERT_TRUE(zoomIn);
    EXPECT_EQ(zoomIn->method, "GET");
    EXPECT_EQ(zoomIn->url, "http://[fe80::5]:8080/cgi-bin/ptz.cgi?action=start&channel=2&code=ZoomTele&arg1=0&arg2=4&arg3=0");
    EXPECT_FALSE(zoomIn->body);
    // A stop repeats the code and arguments of its start; only the action differs.
    EXPECT_EQ(PTZ::request(dahua, 2, PTZDirection::zoomIn, false)->url,
              "http://[fe80::5]:8080/cgi-bin/ptz.cgi?action=stop&channel=2&code=ZoomTele&arg1=0&arg2=4&arg3=0");

    const auto hikvision = camera(model::Brand::hikvision, 80);
    // Left is negative pan and up is positive tilt. A stop is zero on each axis whatever the
    // direction, so the last row expects 0 where the first has -60.
    const struct {
        PTZDirection direction;
        bool start;
        const char* body;
    } cases[] = {
        {PTZDirection::left, true, "<PTZData><pan>-60</pan><tilt>0</tilt><zoom>0</zoom></PTZData>"},
        {PTZDirection::right, true, "<PTZData><pan>60</pan><tilt>0</tilt><zoom>0</zoom></PTZData>"},
        {PTZDirection::up, true, "<PTZData><pan>0</pan><tilt>60</tilt><zoom>0</zoom></PTZData>"},
        {PTZDirection::down, true, "<PTZData><pan>0</pan><tilt>-60</tilt><zoom>0</zoom></PTZData>"},
        {PTZDirection::zoomOut, true, "<PTZData><pan>0</pan><tilt>0</tilt><zoom>-60</zoom></PTZData>"},
        {PTZDirection::left, false, "<PTZData><pan>0</pan><tilt>0</tilt><zoom>0</zoom></PTZData>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(rawText(c.direction)) + (c.start ? " start" : " stop"));
        const auto request = PTZ::request(hikvision, 3, c.direction, c.start);
        ASSERT_TRUE(request);
        EXPECT_EQ(request->method, "PUT");
        EXPECT_EQ(request->url, "http://127.0.0.1:80/ISAPI/PTZCtrl/channels/3/continuous");
        EXPECT_EQ(request->body, c.body);
    }
    // No request can be built for this brand; PTZ::move turns that into a message, as the error
    // test checks.
    EXPECT_FALSE(PTZ::request(camera(model::Brand::uniview, 80), 1, PTZDirection::up, true));
}

TEST(PTZTest, QuickPressesArriveStrictlyInCallOrder)
{
    // Only targets containing "Left" get the 30, so a delayed reply is followed by commands
    // without delay, the ones that could overtake it.
    ScriptedHTTPServer server(test::simpleReplies([](const ScriptedHTTPServer::Request& request) {
        // A slow camera: an overtaking command would show up out of order.
        return test::SimpleReply{200, "OK\r\n", request.target.find("Left") != std::string::npos ? 30 : 0};
    }));
    const auto device = camera(model::Brand::dahua, server.port());
    const PTZDirection directions[] = {PTZDirection::left, PTZDirection::up, PTZDirection::zoomOut};
    std::vector<std::string> expected;
    // Four rounds of three directions, each with a start and a stop, give 24 commands queued
    // without waiting in between.
    for (int round = 0; round < 4; ++round) {
        for (const auto direction : directions) {
            for (const bool start : {true, false}) {
                PTZ::move(device, "pw", 1, direction, start, [](const std::string& message) {
                    ADD_FAILURE() << "unexpected error: " << message;
                });
                // The server logs only the target, so scheme, host and port are cut off: 17
                // characters plus the digits of the port, 22 for a five-digit one.
                expected.push_back(PTZ::request(device, 1, direction, start)->url.substr(
                    std::string("http://127.0.0.1:").size() + std::to_string(server.port()).size()));
            }
        }
    }
    ASSERT_TRUE(waitFor([&] { return server.requests().size() == expected.size(); }));
    std::vector<std::string> sent;
    for (const auto& request : server.requests()) sent.push_back(request.target);
    EXPECT_EQ(sent, expected);
}

TEST(PTZTest, ErrorsAreReportedOnlyForFailedStarts)
{
    ScriptedHTTPServer server(test::simpleReplies([](const ScriptedHTTPServer::Request&) {
        // The status is 200 although the body says "Error", so the failure has to be recognised
        // from the body.
        return test::SimpleReply{200, "Error\r\nBad request!\r\n"};
    }));
    std::vector<std::string> messages;
    const auto mainThread = std::this_thread::get_id();
    auto record = [&](const std::string& message) {
        EXPECT_EQ(std::this_thread::get_id(), mainThread);
        messages.push_back(message);
    };
    auto dahua = camera(model::Brand::dahua, server.port());
    dahua.httpPort = server.port();
    PTZ::move(dahua, "", 1, PTZDirection::up, true, record);
    PTZ::move(dahua, "", 1, PTZDirection::up, false, record);
    PTZ::move(camera(model::Brand::uniview, server.port()), "", 1, PTZDirection::up, true, record);
    PTZ::move(camera(model::Brand::uniview, server.port()), "", 1, PTZDirection::up, false, record);
    ASSERT_TRUE(waitFor([&] { return messages.size() == 2; }));
    // Let the stop commands finish too: they must add nothing.
    RunLoop::main().runUntil(std::chrono::steady_clock::now() + 300ms);
    ASSERT_EQ(messages.size(), 2u);
    // The Dahua message is expected first although it needs a reply from the server and the
    // Uniview one needs none: reports keep the order of the calls.
    EXPECT_EQ(messages[0], "This camera didn't move. It may not be a PTZ camera, or the web port (" +
                               std::to_string(server.port()) + ") isn't reachable.");
    EXPECT_EQ(messages[1], "Moving cameras is supported for Dahua and Hikvision devices.");
    // Both are Dahua's, the start and the stop, so the stop was sent and its failure kept quiet.
    EXPECT_EQ(server.requests().size(), 2u); // nothing sent for the Uniview camera
}

} // namespace
} // namespace kestrin::ptz
