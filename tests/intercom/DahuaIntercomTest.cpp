#include "intercom/DahuaIntercom.h"

#include "base/RTSPError.h"
#include "deviceapi/URLSession.h"
#include "support/ScriptedHTTPServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace kestrin::intercom {
namespace {

using namespace std::chrono_literals;
using test::ScriptedHTTPServer;

constexpr std::string_view kOpenDoorTarget =
    "/cgi-bin/accessControl.cgi?action=openDoor&channel=1&UserID=101&Type=Remote";

model::Device doorStation(int port, std::string host = "127.0.0.1")
{
    model::Device device;
    device.host = std::move(host);
    device.httpPort = port;
    device.username = "admin";
    return device;
}

// The error openDoor throws, or none when the door opened.
std::optional<RTSPError> openDoorError(const model::Device& device, int door = 1)
{
    try {
        DahuaIntercom::openDoor(device, "secret", door);
    } catch (const RTSPError& error) {
        return error;
    }
    return std::nullopt;
}

TEST(DahuaIntercomTest, RepliesDecideBetweenOpenedAndRefused)
{
    struct Case {
        const char* name;
        std::string response;
        std::optional<std::string> message; // none: the door opened
        bool retryable = true;
    };
    const Case cases[] = {
        {"OK with a line break", ScriptedHTTPServer::response(200, "OK\r\n"), std::nullopt},
        {"lower case", ScriptedHTTPServer::response(200, "ok"), std::nullopt},
        {"inside a word", ScriptedHTTPServer::response(200, "Broken lock"), std::nullopt},
        {"two-line refusal", ScriptedHTTPServer::response(200, "\r\nError\r\nBad Request!\r\n\r\n"),
         "The door station refused: Error\r\nBad Request!"},
        {"empty reply", ScriptedHTTPServer::response(200, ""), "The door station refused: "},
        {"missing page", ScriptedHTTPServer::response(404, "Not Found"), "HTTP 404"},
        {"wrong password",
         ScriptedHTTPServer::response(401, "", "WWW-Authenticate: Basic realm=\"VTO\"\r\n"),
         "Web login failed", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHTTPServer server([&](const ScriptedHTTPServer::Request&, auto& connection) {
            connection.send(c.response);
            return true; // keep-alive: only the client's release closes the connection
        });
        const auto error = openDoorError(doorStation(server.port()));
        if (c.message) {
            ASSERT_TRUE(error.has_value());
            EXPECT_EQ(error->message, *c.message);
            EXPECT_EQ(error->retryable, c.retryable);
        } else {
            EXPECT_FALSE(error.has_value()) << error->message;
        }
        const auto requests = server.requests();
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests[0].method, "GET");
        EXPECT_EQ(requests[0].target, kOpenDoorTarget);
        EXPECT_FALSE(requests[0].headers.contains("content-type"));
        // The client was released on every path: the connection does not outlive the call.
        EXPECT_TRUE(server.waitForPeerClose(2s));
    }
}

TEST(DahuaIntercomTest, AddressBracketsIPv6HostsOnce)
{
    ScriptedHTTPServer server(
        [&](const ScriptedHTTPServer::Request&, auto& connection) {
            connection.send(ScriptedHTTPServer::response(200, "OK"));
            return true;
        },
        /*ipv6=*/true);
    for (const char* host : {"::1", "[::1]"}) {
        SCOPED_TRACE(host);
        const auto device = doorStation(server.port(), host);
        EXPECT_EQ(
            DahuaIntercom::openDoorURL(device, 2),
            "http://[::1]:" + std::to_string(server.port()) +
                "/cgi-bin/accessControl.cgi?action=openDoor&channel=2&UserID=101&Type=Remote");
        const auto error = openDoorError(device);
        EXPECT_FALSE(error.has_value()) << error->message;
    }
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST(DahuaIntercomTest, SilentDeviceFailsAfterTheTimeLimit)
{
    ScriptedHTTPServer server([&](const ScriptedHTTPServer::Request&, auto& connection) {
        connection.pause(30s);
        return false;
    });
    const auto start = std::chrono::steady_clock::now();
    const auto error = openDoorError(doorStation(server.port()));
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->message, deviceapi::describe(deviceapi::URLErrorCode::timedOut));
    EXPECT_TRUE(error->retryable);
    EXPECT_GE(waited, 6s);
    EXPECT_LT(waited, 15s);
}

TEST(DahuaIntercomTest, InvalidAddressSendsNothing)
{
    auto device = doorStation(80, "");
    const auto error = openDoorError(device);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->message, "Invalid address");
}

} // namespace
} // namespace kestrin::intercom
