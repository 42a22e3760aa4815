/*
 * Runs DahuaIntercom::openDoor against a scripted HTTP server on the loopback address and checks
 * both what the caller gets and what went over the wire. Tests build a device with doorStation and
 * call openDoorError, which turns a thrown RTSPError into an optional, so success and failure can
 * be compared as values. The server's handler decides the reply, and server.requests() is read
 * after the call has returned. Where a handler returns true, the connection stays open on the
 * server side, so a close seen there comes from the client. The CGI request comes first; JSON-RPC
 * follows only when it was answered with 404.
 */
#include "intercom/DahuaIntercom.h"

#include "base/RTSPError.h"
#include "deviceapi/URLSession.h"
#include "support/ScriptedHTTPServer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <chrono>
#include <optional>
#include <string>

namespace kestrin::intercom {
namespace {

using namespace std::chrono_literals;
using test::ScriptedHTTPServer;

// The request for door 1, the default of openDoorError. The door number goes into channel
// unchanged here, while the JSON-RPC calls send 0 for the same door.
constexpr std::string_view kOpenDoorTarget =
    "/cgi-bin/accessControl.cgi?action=openDoor&channel=1&UserID=101&Type=Remote";

// The device carries no password; openDoor takes that as a separate argument, so a test can vary
// it without touching the device.
model::Device doorStation(int port, std::string host = "127.0.0.1")
{
    model::Device device;
    device.host = std::move(host);
    device.httpPort = port;
    device.username = "admin";
    return device;
}

// The error openDoor throws, or none when the door opened.
std::optional<RTSPError> openDoorError(const model::Device& device, int door = 1,
                                       const std::string& password = "secret")
{
    // Only RTSPError is turned into a value. An exception of another type passes through and fails
    // the running test.
    try {
        DahuaIntercom::openDoor(device, password, door);
    } catch (const RTSPError& error) {
        return error;
    }
    return std::nullopt;
}

// One openDoor call per row, with a new server for each, so requests[0] is the first request of
// that row.
TEST(DahuaIntercomTest, RepliesDecideBetweenOpenedAndRefused)
{
    struct Case {
        const char* name;
        std::string response;
        std::optional<std::string> message; // none: the door opened
        bool retryable = true;
    };
    // "ok" counts in either case and anywhere in the body: "Broken lock" opens through the "ok" in
    // "Broken". A refusal quotes the body with the outer line breaks removed and the inner one
    // kept, so "\r\nError\r\nBad Request!\r\n\r\n" ends as "Error\r\nBad Request!". A wrong
    // password is not retryable, since the same password would be rejected again.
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
            // The same response goes to whatever is requested, so in the 404 row a JSON-RPC
            // attempt is answered with 404 as well and the message stays "HTTP 404".
            connection.send(c.response);
            return true; // keep-alive: only the client's release closes the connection
        });
        const auto error = openDoorError(doorStation(server.port()));
        if (c.message) {
            // ASSERT leaves the test here when there is no error, because the next lines
            // dereference it.
            ASSERT_TRUE(error.has_value());
            EXPECT_EQ(error->message, *c.message);
            EXPECT_EQ(error->retryable, c.retryable);
        } else {
            // The message is evaluated only when the expectation fails, which is exactly when
            // error holds a value.
            EXPECT_FALSE(error.has_value()) << error->message;
        }
        const auto requests = server.requests();
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests[0].method, "GET");
        // Only the first request is compared, as a 404 may be followed by a JSON-RPC attempt.
        EXPECT_EQ(requests[0].target, kOpenDoorTarget);
        EXPECT_FALSE(requests[0].headers.contains("content-type"));
        // The client was released on every path: the connection does not outlive the call.
        EXPECT_TRUE(server.waitForPeerClose(2s));
    }
}

// Upper-case hex MD5 through OpenSSL, as the device computes it.
std::string md5Upper(const std::string& text)
{
    // EVP_MAX_MD_SIZE has room for any digest. MD5 fills 16 bytes and sets length to 16, which
    // gives 32 hex characters.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        // Two digits and the terminating null. The 02 in the format keeps a leading zero, so the
        // byte 0x0A becomes "0A" and not "A".
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02X", digest[i]);
        hex += pair;
    }
    return hex;
}

// Door stations without the CGI door call answer it 404 and open through JSON-RPC; a 400 may
// come after the lock was released, so it is not reported as a plain failure.
TEST(DahuaIntercomTest, MissingDoorCallFallsBackToJSONRPC)
{
    using nlohmann::json;
    // password is what the client uses, while the server expects "secret". rpcAnswers set to false
    // makes the JSON-RPC paths answer 404 too, and opens is the result of the door call itself.
    struct Case {
        const char* name;
        int cgiStatus;
        std::string password = "secret";
        bool rpcAnswers = true;
        bool opens = true;
        std::optional<std::string> message; // none: the door opened
        bool retryable = true;
        std::vector<std::string> calls; // the JSON-RPC methods, in order
    };
    // A complete run: the first login fetches the challenge, the second answers it, the instance
    // call yields an object number, the door call uses it and destroy gives it back. destroy is
    // expected after a refusal too.
    const std::vector<std::string> all = {"global.login", "global.login",
                                          "accessControl.factory.instance",
                                          "accessControl.openDoor", "accessControl.destroy"};
    // The refusal quotes the whole JSON reply. Its keys are in alphabetical order because
    // nlohmann::json sorts them, and its id is 4 because the door call is the fourth one. In the
    // 400 row the empty list proves that no JSON-RPC call was made; in "404 for both" it is empty
    // because the handler answers before recording.
    const Case cases[] = {
        {"404, then JSON-RPC opens", 404, "secret", true, true, std::nullopt, true, all},
        {"404, then JSON-RPC refuses", 404, "secret", true, false,
         "The door station refused: {\"error\":{\"code\":268894211,\"message\":\"Busy\"},"
         "\"id\":4,\"result\":false,\"session\":\"S1\"}",
         true, all},
        {"404, wrong password", 404, "wrong", true, true, "Web login failed", false,
         {"global.login", "global.login"}},
        {"404 for both", 404, "secret", false, true, "HTTP 404", true, {}},
        {"400", 400, "secret", true, true,
         "The door station answered with an error (HTTP 400), but the door may have opened "
         "\u2013 check before trying again",
         false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // calls and lock are declared before the server, so they are destroyed after it; its
        // handler refers to both.
        std::vector<json> calls;
        std::mutex lock; // guards calls
        ScriptedHTTPServer server([&](const ScriptedHTTPServer::Request& request, auto& connection) {
            if (request.target.starts_with("/cgi-bin/")) {
                connection.send(ScriptedHTTPServer::response(c.cgiStatus, "Error\r\n"));
                return true;
            }
            if (!c.rpcAnswers) {
                connection.send(ScriptedHTTPServer::response(404, "Not Found"));
                return true;
            }
            const json call = json::parse(request.body);
            {
                // The inner scope releases the lock before the reply is built and sent.
                std::lock_guard guard(lock);
                calls.push_back(call);
            }
            const std::string method = call.at("method");
            json reply = {{"id", call.at("id")}, {"session", "S1"}};
            // The missing session tells the first login from the second. The reply hands out
            // session "S1" together with the challenge, and the client has to send it from then
            // on.
            if (method == "global.login" && !call.contains("session")) {
                reply["result"] = false;
                reply["error"] = {{"code", 268632079}, {"message", "Component error: login challenge!"}};
                reply["params"] = {{"encryption", "Default"}, {"random", "1234567"},
                                   {"realm", "Login to 4L0ABCD"}};
            } else if (method == "global.login") {
                // The hash is nested: the inner one covers user, realm and password, the outer one
                // user, random and the inner hash in upper case. A client using "wrong" gets
                // result false here and must stop after two calls.
                const auto expected = md5Upper("admin:1234567:" +
                                               md5Upper("admin:Login to 4L0ABCD:secret"));
                reply["result"] = call.at("params").at("password") == expected;
            } else if (method == "accessControl.factory.instance") {
                // An arbitrary object number that the door call and destroy must repeat; it is
                // checked below.
                reply["result"] = 31415;
            } else if (method == "accessControl.openDoor") {
                reply["result"] = c.opens;
                if (!c.opens) reply["error"] = {{"code", 268894211}, {"message", "Busy"}};
            } else {
                reply["result"] = true;
            }
            connection.send(ScriptedHTTPServer::response(200, reply.dump()));
            return true;
        });
        auto device = doorStation(server.port());
        const auto error = openDoorError(device, 1, c.password);
        if (c.message) {
            ASSERT_TRUE(error.has_value());
            EXPECT_EQ(error->message, *c.message);
            EXPECT_EQ(error->retryable, c.retryable);
        } else {
            EXPECT_FALSE(error.has_value()) << error->message;
        }
        // The server is still alive at this point, so calls is read under the same lock the
        // handler uses.
        std::lock_guard guard(lock);
        std::vector<std::string> methods;
        for (const auto& call : calls) methods.push_back(call.at("method"));
        EXPECT_EQ(methods, c.calls);
        // Starts at 1 because the first login has no session yet. The default "" turns a missing
        // session into a failed comparison instead of an exception.
        for (std::size_t i = 1; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i].value("session", ""), "S1") << calls[i].dump();
        }
        // The wrong password ends after two calls and other rows record none, so indexes 2 to 4
        // exist only after a complete run.
        if (calls.size() == all.size()) {
            EXPECT_EQ(calls[0].at("params").at("userName"), "admin");
            EXPECT_EQ(calls[2].at("params").at("channel"), 0);
            EXPECT_EQ(calls[3].at("object"), 31415);
            EXPECT_EQ(calls[3].at("params").at("DoorIndex"), 0);
            EXPECT_EQ(calls[4].at("object"), 31415);
        }
        const auto requests = server.requests();
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests[0].target, kOpenDoorTarget);
        for (std::size_t i = 1; i < requests.size(); ++i) {
            EXPECT_EQ(requests[i].method, "POST");
            // Request 0 is the CGI call, so 1 and 2 are the two logins and the rest go to the
            // general path.
            EXPECT_EQ(requests[i].target, i < 3 ? "/RPC2_Login" : "/RPC2");
        }
        EXPECT_TRUE(server.waitForPeerClose(2s));
    }
}

// A bare IPv6 address gets brackets in the URL and one that already has them is left alone, so
// both hosts must give the same address.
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
    // One request per host: openDoorURL only builds the text and sends nothing.
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST(DahuaIntercomTest, SilentDeviceFailsAfterTheTimeLimit)
{
    // The pause is twice the upper bound checked below, so the server cannot be what ends the call
    // in time.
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
    // The lower bound catches a client that gives up early, the upper one a client without its own
    // time limit.
    EXPECT_GE(waited, 6s);
    EXPECT_LT(waited, 15s);
}

TEST(DahuaIntercomTest, InvalidAddressSendsNothing)
{
    // The empty host is what is wrong here. No server is started, so the message has to come from
    // the address check.
    auto device = doorStation(80, "");
    const auto error = openDoorError(device);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->message, "Invalid address");
}

} // namespace
} // namespace kestrin::intercom
