/*
 * Checks what HTTPDigestClient::send returns, throws and puts on the wire. Tests of
 * authentication, status codes and text decoding run against a real Apache, configured through
 * pages(), and skip when it isn't installed. Tests that need control over timing, reply size or
 * the challenge use a scripted server whose handler writes each reply. Where a call has to fail,
 * failureOf turns the thrown RTSPError into a value, so its message and retryable flag can be
 * compared. The server's log is read after the calls, because the number and order of requests
 * matter as much as the result.
 */
#include "deviceapi/HTTPDigestClient.h"

#include "base/RTSPError.h"
#include "support/ApacheServer.h"
#include "support/ScriptedHTTPServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace kestrin::deviceapi {
namespace {

using test::ApacheServer;
using test::ScriptedHTTPServer;
using namespace std::chrono_literals;

// Passed where time isn't the subject; the time-out tests use shorter limits of their own.
constexpr auto kTimeout = 6s;

// The error `call` throws; fails the test when it returns instead.
RTSPError failureOf(const std::function<void()>& call)
{
    // Another exception type isn't caught here and goes on to the test framework, which reports it
    // as a failure of the test.
    try {
        call();
    } catch (const RTSPError& error) {
        return error;
    }
    ADD_FAILURE() << "expected an RTSPError";
    // ADD_FAILURE doesn't end the function, so something must be returned. The empty message also
    // fails the callers' comparisons, none of which expects an empty one.
    return RTSPError("", false);
}

// GTEST_SKIP returns from the function it stands in, so this must be used directly in a test body.
// Inside a helper it would leave the helper and let the test run on.
#define SKIP_WITHOUT_APACHE()                                                                  \
    if (!ApacheServer::installed()) GTEST_SKIP() << "apache2 is not installed"

// authType selects the challenge the server sends.
ApacheServer::Options pages(const std::string& authType = "Digest")
{
    ApacheServer::Options options;
    options.authType = authType;
    // The bytes E9 and FF are not valid UTF-8 where they stand. The space after \xFF is needed: a
    // hex escape takes in every hex digit that follows, so an "e" right behind it would become
    // part of the number.
    options.files = {{"/ok.txt", "all good\n"},
                     {"/latin1.txt", "Caf\xE9 \xFF end"},
                     {"/empty.txt", ""}};
    // The redirect has to name the server's own port, which isn't known while the options are
    // built, hence the @PORT@ mark. /private admits a user other than "admin", so even the right
    // password gets 401 there.
    options.extraConfig = {
        "Redirect 302 /moved http://127.0.0.1:@PORT@/ok.txt",
        "RewriteRule ^/broken$ - [R=500]",
        "<Location /private>\n  Require user someone-else\n</Location>",
        "AliasMatch ^/private$ /dev/null",
    };
    return options;
}

TEST(HTTPDigestClientTest, AnswersDigestAndBasicChallengesWithOneRetry)
{
    SKIP_WITHOUT_APACHE();
    for (const std::string scheme : {"Digest", "Basic"}) {
        SCOPED_TRACE(scheme);
        // A new server for each scheme starts with an empty log, so the count of two below covers
        // one call.
        ApacheServer apache(pages(scheme));
        HTTPDigestClient client("admin", "secret");
        EXPECT_EQ(client.send("GET", apache.base() + "/ok.txt", std::nullopt, kTimeout),
                  "all good\n");
        const auto log = apache.accessLog(2);
        // An ASSERT, since reading log[1] from a shorter log would be out of range.
        ASSERT_EQ(log.size(), 2u);
        EXPECT_EQ(log[0].status, 401);
        EXPECT_EQ(log[0].authorization, "-") << "the first request goes out without credentials";
        EXPECT_EQ(log[1].status, 200);
        EXPECT_TRUE(log[1].authorization.starts_with(scheme + " ")) << log[1].authorization;
        EXPECT_EQ(log[1].contentType, "-") << "a request without a body has no Content-Type";
    }
}

TEST(HTTPDigestClientTest, RefusedCredentialsEndAfterExactlyOneAuthenticatedRetry)
{
    SKIP_WITHOUT_APACHE();
    // The first two rows fail on the password, the third on the path's access rule. To the client
    // all three look alike: a 401 without credentials, then another 401 with them, which must end
    // the call instead of starting a loop.
    struct Case {
        const char* name;
        const char* scheme;
        const char* password;
        const char* path;
    } cases[] = {
        {"wrong password", "Digest", "wrong", "/ok.txt"},
        {"wrong password, Basic", "Basic", "wrong", "/ok.txt"},
        {"server refusing even the right password", "Digest", "secret", "/private"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ApacheServer apache(pages(c.scheme));
        HTTPDigestClient client("admin", c.password);
        const auto error = failureOf(
            [&] { client.send("GET", apache.base() + c.path, std::nullopt, kTimeout); });
        EXPECT_EQ(error.message, "Web login failed");
        EXPECT_FALSE(error.retryable);
        const auto log = apache.accessLog(2);
        ASSERT_EQ(log.size(), 2u);
        EXPECT_EQ(log[0].authorization, "-");
        EXPECT_TRUE(log[1].authorization.starts_with(std::string(c.scheme) + " "))
            << log[1].authorization;
        EXPECT_EQ(log[1].status, 401);
        // The same client still works afterwards.
        const auto again = failureOf(
            [&] { client.send("GET", apache.base() + "/missing", std::nullopt, kTimeout); });
        // The text depends on the row: a wrong password fails the login again, while the right one
        // gets as far as the missing page. So the test asks just for a message, which failureOf
        // leaves empty if the call returns.
        EXPECT_FALSE(again.message.empty());
    }
}

TEST(HTTPDigestClientTest, MapsStatusesAndFollowsRedirects)
{
    SKIP_WITHOUT_APACHE();
    ApacheServer apache(pages());
    HTTPDigestClient client("admin", "secret");
    struct Case {
        const char* path;
        const char* message;
    } failures[] = {{"/missing", "HTTP 404"}, {"/broken", "HTTP 500"}};
    // Both statuses are retryable, unlike a refused login.
    for (const auto& c : failures) {
        SCOPED_TRACE(c.path);
        const auto error =
            failureOf([&] { client.send("GET", apache.base() + c.path, std::nullopt, kTimeout); });
        EXPECT_EQ(error.message, c.message);
        EXPECT_TRUE(error.retryable);
    }
    // Getting the text of /ok.txt shows that the 302 was followed and the login held at the new
    // address too.
    EXPECT_EQ(client.send("GET", apache.base() + "/moved", std::nullopt, kTimeout), "all good\n");
}

TEST(HTTPDigestClientTest, DecodesRepliesAsUTF8WithRepair)
{
    SKIP_WITHOUT_APACHE();
    ApacheServer apache(pages());
    HTTPDigestClient client("admin", "secret");
    // Each bad byte turns into one U+FFFD and its neighbours stay. E9 would open a three-byte
    // sequence, but the space after it doesn't continue one, so E9 is replaced alone and the space
    // is kept.
    EXPECT_EQ(client.send("GET", apache.base() + "/latin1.txt", std::nullopt, kTimeout),
              "Caf\uFFFD \uFFFD end");
    // An empty body with status 200 is a valid reply and not an error.
    EXPECT_EQ(client.send("GET", apache.base() + "/empty.txt", std::nullopt, kTimeout), "");
}

TEST(HTTPDigestClientTest, ReachesAServerOnIPv6Loopback)
{
    SKIP_WITHOUT_APACHE();
    ApacheServer apache(pages());
    HTTPDigestClient client("admin", "secret");
    EXPECT_EQ(client.send("GET", apache.base(true) + "/ok.txt", std::nullopt, kTimeout),
              "all good\n");
}

TEST(HTTPDigestClientTest, StoppedServerGivesARetryableTransportMessage)
{
    SKIP_WITHOUT_APACHE();
    ApacheServer apache(pages());
    // Taken while the server runs; after stop() nothing listens on that port and the connection
    // fails.
    const auto address = apache.base() + "/ok.txt";
    apache.stop();
    HTTPDigestClient client("admin", "secret");
    const auto error = failureOf([&] { client.send("GET", address, std::nullopt, kTimeout); });
    EXPECT_EQ(error.message, "Could not connect to the server.");
    EXPECT_TRUE(error.retryable);
}

TEST(HTTPDigestClientTest, AddressThatDoesNotParseSendsNothing)
{
    SKIP_WITHOUT_APACHE();
    ApacheServer apache(pages());
    const std::string port = std::to_string(apache.port());
    // Each entry breaks differently: empty, no URL at all, a letter in the port, an unclosed
    // bracket, IPv6 without brackets, and a port above 65535.
    const std::string addresses[] = {
        "",
        "not an address",
        "http://127.0.0.1:" + port + "x/ok.txt",
        "http://[::1:" + port + "/ok.txt",
        "http://fe80::1:" + port + "/ok.txt",
        "http://127.0.0.1:99999/ok.txt",
    };
    HTTPDigestClient client("admin", "secret");
    for (const auto& address : addresses) {
        SCOPED_TRACE(address);
        const auto error = failureOf([&] { client.send("GET", address, std::nullopt, kTimeout); });
        EXPECT_EQ(error.message, "Invalid address");
        EXPECT_TRUE(error.retryable);
    }
    // A good request afterwards is the only traffic the server ever saw.
    client.send("GET", apache.base() + "/ok.txt", std::nullopt, kTimeout);
    // One good request makes two entries, the challenge and the answer. A bad address that had
    // reached the server would raise the count or come first.
    const auto log = apache.accessLog(2, 500ms);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].target, "/ok.txt");
}

TEST(HTTPDigestClientTest, SendsABodyAsXMLAndNoContentTypeWithoutOne)
{
    // This server never sends a challenge, so each call makes one request and the three calls
    // below give three entries.
    ScriptedHTTPServer server([](const ScriptedHTTPServer::Request&, auto& connection) {
        connection.send(ScriptedHTTPServer::response(200, "done"));
        return true;
    });
    HTTPDigestClient client("admin", "secret");
    // The body is deliberately not XML: the Content-Type follows from there being a body, not from
    // what it holds.
    EXPECT_EQ(client.send("PUT", server.base() + "/ptz", std::string("not xml at all"), kTimeout),
              "done");
    EXPECT_EQ(client.send("POST", server.base() + "/search", std::nullopt, kTimeout), "done");
    EXPECT_EQ(client.send("GET", server.base() + "/get", std::nullopt, kTimeout), "done");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].method, "PUT");
    EXPECT_EQ(requests[0].body, "not xml at all");
    EXPECT_EQ(requests[0].headers.at("content-type"), "application/xml");
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].body, "");
    EXPECT_FALSE(requests[1].headers.contains("content-type"));
    EXPECT_EQ(requests[2].method, "GET");
    EXPECT_FALSE(requests[2].headers.contains("content-type"));
}

TEST(HTTPDigestClientTest, IdleTimeOutCountsSilenceNotTotalTime)
{
    // Bytes trickle in every 150 ms: slow overall, never idle for the 1 s limit.
    ScriptedHTTPServer trickling([](const ScriptedHTTPServer::Request&, auto& connection) {
        connection.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
        // Ten gaps of 150 ms add up to about 1.5 s, beyond the 1 s passed to send, while each gap
        // stays far below it. A limit on total time would fail here.
        for (int i = 0; i < 10; ++i) {
            if (!connection.pause(150ms) || !connection.send("x")) return false;
        }
        return true;
    });
    HTTPDigestClient client("admin", "secret");
    EXPECT_EQ(client.send("GET", trickling.base() + "/slow", std::nullopt, 1s), "xxxxxxxxxx");

    ScriptedHTTPServer silent([](const ScriptedHTTPServer::Request&, auto& connection) {
        // No byte is sent, so the client's 300 ms of silence must end the call long before this
        // pause does.
        connection.pause(30s);
        return false;
    });
    const auto started = std::chrono::steady_clock::now();
    const auto error =
        failureOf([&] { client.send("GET", silent.base() + "/silent", std::nullopt, 300ms); });
    EXPECT_EQ(error.message, "The request timed out.");
    EXPECT_TRUE(error.retryable);
    // Well below the 30 s pause, so the client gave up by itself, yet wide enough for a busy
    // machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

// A web server that keeps sending, each piece long before the idle time-out, must not hold a
// call for ever, whether it trickles header lines or the body.
TEST(HTTPDigestClientTest, TrickledReplyEndsAtTheCallLimit)
{
    struct Case {
        const char* name;
        std::string head;  // sent at once
        std::string chunk; // then sent again and again, 50 ms apart
    };
    // Neither reply can complete. The first never sends the blank line that ends the headers; the
    // second promises 1000 bytes, but the handler sends 200 at most.
    const Case cases[] = {
        {"header lines", "HTTP/1.1 200 OK\r\n", "X-Pad: x\r\n"},
        {"body", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHTTPServer trickling([&](const ScriptedHTTPServer::Request&, auto& connection) {
            if (!connection.send(c.head)) return false;
            // At most 200 pauses of 50 ms, about 10 s; a pause or send that reports false ends it
            // sooner.
            for (int i = 0; i < 200 && connection.pause(50ms) && connection.send(c.chunk); ++i) {
            }
            return false;
        });
        // The third argument limits the whole call to 300 ms. With a piece every 50 ms the 2 s
        // idle limit never runs out, so this limit alone can end the call.
        HTTPDigestClient client("admin", "secret", 300ms);
        const auto started = std::chrono::steady_clock::now();
        const auto error =
            failureOf([&] { client.send("GET", trickling.base() + "/slow", std::nullopt, 2s); });
        const auto waited = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(error.message, "The request timed out.");
        EXPECT_TRUE(error.retryable);
        // The lower bound leaves 10 ms for timer rounding. The upper one is the idle limit, so a
        // call that ended on that would fail.
        EXPECT_GE(waited, 290ms);
        EXPECT_LT(waited, 2s);
    }
}

TEST(HTTPDigestClientTest, RefusesRepliesAboveTheCeiling)
{
    // One byte over the limit. It is declared before the server because the handler refers to it
    // and must not outlive it.
    const std::string huge(HTTPDigestClient::kMaxReplyBytes + 1, 'a');
    ScriptedHTTPServer server([&](const ScriptedHTTPServer::Request& request, auto& connection) {
        // Dropping one character from the view gives exactly kMaxReplyBytes without copying, so
        // /limit tests the largest accepted reply and /huge the smallest refused one.
        connection.send(ScriptedHTTPServer::response(
            200, request.target == "/huge" ? std::string_view(huge)
                                           : std::string_view(huge).substr(1)));
        return true;
    });
    HTTPDigestClient client("admin", "secret");
    EXPECT_EQ(client.send("GET", server.base() + "/limit", std::nullopt, kTimeout).size(),
              HTTPDigestClient::kMaxReplyBytes);
    const auto error =
        failureOf([&] { client.send("GET", server.base() + "/huge", std::nullopt, kTimeout); });
    EXPECT_EQ(error.message, "The reply is larger than 8 MiB, more than any device sends.");
}

TEST(HTTPDigestClientTest, ChallengeOfAnotherSchemeIsRefused)
{
    ScriptedHTTPServer server([](const ScriptedHTTPServer::Request&, auto& connection) {
        connection.send(ScriptedHTTPServer::response(401, "no", "WWW-Authenticate: NTLM\r\n"));
        return true;
    });
    HTTPDigestClient client("admin", "secret");
    const auto error =
        failureOf([&] { client.send("GET", server.base() + "/ntlm", std::nullopt, kTimeout); });
    EXPECT_EQ(error.message, "Web login failed");
    EXPECT_FALSE(error.retryable);
    const auto requests = server.requests();
    // A single request without credentials: the client has no answer to NTLM, so it doesn't retry
    // and reports the same error as for a wrong password.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_FALSE(requests[0].headers.contains("authorization"));
}

} // namespace
} // namespace kestrin::deviceapi
