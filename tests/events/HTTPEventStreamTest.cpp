/*
 * Drives HTTPEventStream through real HTTP requests, first against scripted servers and then
 * against the lab's recorder. A ConnectionLog supplies the handlers and turns what they receive
 * into text lines such as "connected", "event 1 Motion pulse" or "end lost", and the tests wait
 * for a line and then compare the log. The usual order is create, start, wait, stop. The address
 * test needs no server, as it checks the URL built for a device.
 */
#include "events/HTTPEventStream.h"

#include "events/ConnectionLog.h"
#include "support/Fixtures.h"
#include "support/LabProcess.h"
#include "support/ScriptedHTTPServer.h"

#include <gtest/gtest.h>

#include <thread>

namespace kestrin::events {
namespace {

using namespace std::chrono_literals;
using test::ScriptedHTTPServer;

// The password is not part of the device; the tests hand it to create() separately.
model::Device device(model::Brand brand, int port)
{
    model::Device d;
    d.id = "CAM";
    d.brand = brand;
    d.host = "127.0.0.1";
    d.httpPort = port;
    d.username = "admin";
    return d;
}

// A Hikvision recorder's alert stream in pieces that split its boundaries, against the real
// HTTP client: the events arrive, and stopping ends the request without a report.
TEST(HTTPEventStreamTest, HikvisionAlertsArriveThroughTheRealClient)
{
    const std::string body = test::readFixture("hikvision/alertStream_camera_and_recorder.txt");
    ScriptedHTTPServer server([&](const ScriptedHTTPServer::Request&, auto& connection) {
        if (!connection.send("HTTP/1.1 200 OK\r\nContent-Type: multipart/mixed; "
                             "boundary=boundary\r\nConnection: close\r\n\r\n")) {
            return false;
        }
        // Steps of 37 bytes pay no heed to line or part limits, and substr shortens the last piece
        // to what is left.
        for (std::size_t at = 0; at < body.size(); at += 37) {
            if (!connection.send(std::string_view(body).substr(at, 37))) return false;
        }
        // Keeps the response open after the last byte. If the server closed it here, an "end lost"
        // could reach the log before stop() and break the exact comparison below.
        while (connection.pause(50ms)) {
        }
        return false;
    });
    ConnectionLog log;
    auto stream = HTTPEventStream::create(device(model::Brand::hikvision, server.port()), "pw",
                                          log.handlers());
    ASSERT_TRUE(stream);
    stream->start();
    // This is the fixture's last event, so the earlier ones are in the log by the time the wait
    // succeeds.
    ASSERT_TRUE(log.waitFor("event 2 Camera covered stop", 5s));
    stream->stop();
    EXPECT_EQ(log.log(), (std::vector<std::string>{
                             "connected",
                             "event 1 Video lost stop",
                             "event 1 Motion pulse",
                             "event 3 Line crossed pulse",
                             "event 2 Camera covered stop",
                         }));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/ISAPI/Event/notification/alertStream");
}

TEST(HTTPEventStreamTest, HowTheDevicesAnswerEndsTheConnection)
{
    struct Case {
        const char* name;
        std::string reply;
        const char* end;
    };
    // The reason tells the owner what happened: a 401 is a refused login, a 404 means there is no
    // such interface, and both a 503 and a stream that closes after a good start count as lost.
    const Case cases[] = {
        {"login refused", ScriptedHTTPServer::response(401, "no"), "end refused"},
        {"no event interface", ScriptedHTTPServer::response(404, "no"), "end unavailable"},
        {"busy", ScriptedHTTPServer::response(503, "later"), "end lost"},
        {"stream ended", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n--myboundary\r\n",
         "end lost"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHTTPServer server([&](const ScriptedHTTPServer::Request&, auto& connection) {
            connection.send(c.reply);
            return false;
        });
        ConnectionLog log;
        auto stream = HTTPEventStream::create(device(model::Brand::dahua, server.port()), "pw",
                                              log.handlers());
        ASSERT_TRUE(stream);
        stream->start();
        EXPECT_TRUE(log.waitFor(c.end, 5s));
        stream->stop();
        // One end, nothing after it.
        const auto entries = log.log();
        // Matching the prefix also catches a second end that gives a different reason.
        EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                                [](const std::string& e) { return e.starts_with("end"); }),
                  1);
    }
}

TEST(HTTPEventStreamTest, AddressesOfTheBrands)
{
    model::Device camera = device(model::Brand::dahua, 8080);
    camera.host = "fe80::1";
    // The expected text is exactly 60 characters long, so the cut compares the address up to
    // "action=attach" and leaves the remaining parameters open. A missing address becomes an empty
    // string and fails the comparison instead of throwing.
    EXPECT_EQ(HTTPEventStream::address(camera).value_or("").substr(0, 60),
              "http://[fe80::1]:8080/cgi-bin/eventManager.cgi?action=attach");
    EXPECT_EQ(HTTPEventStream::address(device(model::Brand::hikvision, 80)),
              "http://127.0.0.1:80/ISAPI/Event/notification/alertStream");
    EXPECT_FALSE(HTTPEventStream::address(device(model::Brand::onvif, 80)));
    EXPECT_FALSE(HTTPEventStream::address(device(model::Brand::custom, 80)));
}

// The lab's Hikvision recorder: alerts raised by command reach the reader with their channel,
// the device's video-loss heartbeats come through as stops, and a stream the device ends is
// reported as lost.
TEST(HTTPEventStreamTest, AlertsHeartbeatsAndTheEndOfTheLabsAlertStream)
{
    test::LabProcess lab({"--device", "nvr=hikvision-nvr,channels=4"});
    // Set before the stream is opened, so that the 1 s heartbeat and the 4 s stream length apply
    // to it.
    lab.post("/devices/nvr/config",
             nlohmann::json{{"alertHeartbeat", 1}, {"alertStreamSeconds", 4}});
    ConnectionLog log;
    auto stream = HTTPEventStream::create(lab.savedDevice("nvr"),
                                          lab.device("nvr").at("password").get<std::string>(),
                                          log.handlers());
    ASSERT_TRUE(stream);
    stream->start();
    ASSERT_TRUE(log.waitFor("connected", 5s));
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // The alert below must find the stream already counted by the lab, because exactly one
    // delivery is expected. If the count stays at 0 for 5 s the loop gives up and that expectation
    // reports the failure.
    while (lab.get("/devices/nvr/streams").value("alertStreams", 0) < 1 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(lab.post("/devices/nvr/alert", nlohmann::json{{"type", "VMD"}, {"channel", 3}})
                  .value("delivered", 0),
              1);
    EXPECT_TRUE(log.waitFor("event 3 Motion pulse", 2s));
    EXPECT_TRUE(log.waitFor("event 1 Video lost stop", 3s));
    // Waiting 6 s outlasts the configured 4 s stream, so the end comes from the device and not
    // from stop().
    EXPECT_TRUE(log.waitFor("end lost", 6s));
    stream->stop();
}

} // namespace
} // namespace kestrin::events
