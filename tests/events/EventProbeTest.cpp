/*
 * Runs EventProbe::available against a scripted local server and checks that a 200 answer opening
 * a multipart body counts as an event stream, while a 404, a 401, silence and a custom-brand
 * device do not.
 */
#include "events/EventProbe.h"

#include "support/ScriptedHTTPServer.h"

#include <gtest/gtest.h>

namespace kestrin::events {
namespace {

using namespace std::chrono_literals;
using test::ScriptedHTTPServer;

TEST(EventProbeTest, AnOpenStreamCountsAnythingElseDoesNot)
{
    struct Case {
        const char* name;
        const char* head; // empty: the device accepts the connection and says nothing
        bool available;
    };
    const Case cases[] = {
        {"stream", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n--myboundary\r\n", true},
        {"no interface", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", false},
        {"refused", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n", false},
        {"silent", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHTTPServer server([&](const ScriptedHTTPServer::Request&, auto& connection) {
            if (*c.head) connection.send(c.head);
            // The connection stays open after the head, so the silent case has to end by the
            // probe's own 1500 ms limit and not by a close.
            while (connection.pause(20ms)) {
            }
            return false;
        });
        model::Device device;
        device.brand = model::Brand::dahua;
        device.host = "127.0.0.1";
        device.httpPort = server.port();
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(EventProbe::available(device, "pw", 1500ms), c.available);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    }
    model::Device custom;
    custom.brand = model::Brand::custom;
    // No host or port is set here, so the brand has to be enough for a no.
    EXPECT_FALSE(EventProbe::available(custom, "pw", 100ms));
}

} // namespace
} // namespace kestrin::events
