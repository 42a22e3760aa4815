#include "deviceapi/SOAPSession.h"

#include "base/RTSPError.h"
#include "support/ApacheServer.h"
#include "support/Fixtures.h"
#include "support/ONVIFTestDevice.h"
#include "support/ScriptedHTTPServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <regex>
#include <thread>

namespace kestrin::deviceapi {
namespace {

using test::ONVIFTestDevice;
using test::ScriptedHTTPServer;

// Expected when the reply holds a SOAP fault that counts as a refused login, either through its
// wording or because the status is 401.
constexpr std::string_view kLongLoginFailure =
    "ONVIF login failed. Check the username/password, and that ONVIF is enabled on the device "
    "(Hikvision needs a separate ONVIF user).";
// The Dahua fault's own reason warns of the lockout; it is passed on to the user.
const std::string kLongLoginFailureWithAttempts =
    std::string(kLongLoginFailure) +
    " The device says: \u201CSender not Authorized. Invalid username or password! You still "
    "have 24 attempt(s).\u201D";
// Expected for a 401 whose body holds no SOAP fault, be it plain text or an envelope with an empty
// body. The dash is not ASCII, so both sides must hold the same UTF-8 bytes.
constexpr std::string_view kShortLoginFailure =
    "ONVIF login failed – check the username and password";

// Expected when the reply is neither a fault, nor a 401, nor usable XML with a good status. The
// status is named even when it is 200, as for an HTML page served on the wrong port.
std::string notAnswering(int status)
{
    return "ONVIF is not answering on this port (HTTP " + std::to_string(status) +
           "). Check the ONVIF/HTTP port, or choose the brand instead.";
}

// Turns the expected exception into a value, so that a test can compare the message and the
// retryable flag. Another exception type passes through and fails the test. If the call succeeds,
// the failure is recorded without stopping the test, and the error returned carries an empty text,
// so the caller's message check fails as well.
RTSPError failureOf(SOAPSession& session, const std::string& url, std::string_view body,
                    bool authenticate)
{
    try {
        session.call(url, body, authenticate);
    } catch (const RTSPError& error) {
        return error;
    }
    ADD_FAILURE() << "the call succeeded";
    return RTSPError("", true);
}

// Reads Created as UTC. timegm is needed because mktime would apply the local time zone and shift
// the result by hours on many machines. Text that does not parse fails the test but still returns
// a number, so the caller runs on.
std::time_t secondsOf(const std::string& created)
{
    // Zeroed first because strptime fills in only the fields its format names.
    std::tm moment{};
    EXPECT_NE(strptime(created.c_str(), "%Y-%m-%dT%H:%M:%SZ", &moment), nullptr) << created;
    return timegm(&moment);
}

// Whole seconds, the resolution of Created, so a reading before and one after a call can bracket
// it without a tolerance.
std::time_t now() { return std::time(nullptr); }

// The one structure a UsernameToken header may have, with the fields captured: digest, nonce,
// Created.
const std::regex kSecurityHeader(
    "<Security s:mustUnderstand=\"1\" "
    "xmlns=\"http://docs\\.oasis-open\\.org/wss/2004/01/"
    "oasis-200401-wss-wssecurity-secext-1\\.0\\.xsd\"><UsernameToken><Username>([^<]*)"
    "</Username><Password Type=\"http://docs\\.oasis-open\\.org/wss/2004/01/"
    "oasis-200401-wss-username-token-profile-1\\.0#PasswordDigest\">([A-Za-z0-9+/]{27}=)"
    "</Password><Nonce EncodingType=\"http://docs\\.oasis-open\\.org/wss/2004/01/"
    "oasis-200401-wss-soap-message-security-1\\.0#Base64Binary\">([A-Za-z0-9+/]{22}==)</Nonce>"
    "<Created xmlns=\"http://docs\\.oasis-open\\.org/wss/2004/01/"
    "oasis-200401-wss-wssecurity-utility-1\\.0\\.xsd\">"
    "(\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}Z)</Created></UsernameToken></Security>");

// The regex captures in group order. The username is still XML-escaped, as it was sent. The
// pattern fixes the sizes: 27 base64 characters and one "=" are 20 bytes, the length of a SHA-1
// digest, and 22 with "==" are a 16-byte nonce.
struct HeaderFields {
    std::string username, digest, nonce, created;
};

// regex_match must cover the whole text, so an additional element, attribute or space anywhere
// counts as a mismatch. That fails the test without ending it and gives four empty strings.
HeaderFields fieldsOf(const std::string& header)
{
    std::smatch match;
    if (!std::regex_match(header, match, kSecurityHeader)) {
        ADD_FAILURE() << "unexpected security header: " << header;
        return {};
    }
    // Each capture is copied into its own string here. The match itself only points into the
    // header, which callers often pass as a temporary.
    return {match[1], match[2], match[3], match[4]};
}

TEST(SOAPSessionTest, PostsACompactSOAP12EnvelopeWithoutExtraHeaders)
{
    ScriptedHTTPServer server([](const ScriptedHTTPServer::Request&, auto& out) {
        return out.send(ScriptedHTTPServer::response(
            200, ONVIFTestDevice::clockReply(std::chrono::system_clock::now())));
    });
    SOAPSession session("admin", "secret");
    const XNode reply =
        session.call(server.base() + "/onvif/device_service", "<tds:GetSystemDateAndTime/>", false);
    EXPECT_NE(reply.first("UTCDateTime"), nullptr);

    const auto requests = server.requests();
    // Stops the test here if the count is off, since the next line indexes the list.
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/onvif/device_service");
    EXPECT_EQ(request.headers.at("content-type"), "application/soap+xml; charset=utf-8");
    // SOAP 1.2 has no SOAPAction header; an action, if given, is a parameter of the content type.
    EXPECT_EQ(request.headers.count("soapaction"), 0u);
    EXPECT_EQ(request.headers.count("authorization"), 0u);
    // Compared byte for byte, so a changed prefix, namespace order or line break shows up. Without
    // authentication the Header element is still present, but empty.
    EXPECT_EQ(request.body,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
              "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\" "
              "xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\" "
              "xmlns:tt=\"http://www.onvif.org/ver10/schema\"><s:Header></s:Header><s:Body>"
              "<tds:GetSystemDateAndTime/></s:Body></s:Envelope>");
}

TEST(SOAPSessionTest, EmptyUserSendsNoUsernameTokenEvenWhenAskedTo)
{
    // The password is set on purpose: the missing user alone must suppress the token.
    SOAPSession session("", "secret");
    // Two envelopes can only be equal if neither has a token, because a token brings a fresh nonce
    // each time.
    EXPECT_EQ(session.envelope("<trt:GetProfiles/>", true),
              session.envelope("<trt:GetProfiles/>", false));
    EXPECT_EQ(session.envelope("<trt:GetProfiles/>", true).find("Security"), std::string::npos);
}

// The device recomputes the digest with OpenSSL from what it reads out of the envelope; the test
// does the same once more on the captured fields.
TEST(SOAPSessionTest, UsernameTokenPassesAStrictDeviceAndRecomputes)
{
    ONVIFTestDevice::Options options;
    // Both values hold XML special characters. The name has to be escaped in the envelope and
    // still be recognised by the device, while the digest has to be taken over the password as
    // typed, not over an escaped form.
    options.user = "ops&\"<view>";
    options.password = "p&ss<wo>rd\"";
    ONVIFTestDevice device(options, [](const ONVIFTestDevice::Call&) {
        return ONVIFTestDevice::Reply{200, ONVIFTestDevice::capabilitiesReply("http://x/onvif/media")};
    });
    SOAPSession session(options.user, options.password);
    const std::string url = "http://127.0.0.1:" + std::to_string(device.port()) + "/onvif/device_service";
    const std::time_t before = now();
    session.call(url, "<tds:GetCapabilities/>", true);
    const std::time_t after = now();

    const auto calls = device.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].refusal, "");
    const std::string& envelope = calls[0].envelope;
    const auto start = envelope.find("<Security ");
    const auto end = envelope.find("</Security>");
    ASSERT_NE(start, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    // 11 is the length of "</Security>", so the cut includes the closing tag that the regex
    // expects.
    const HeaderFields fields = fieldsOf(envelope.substr(start, end + 11 - start));
    EXPECT_EQ(fields.username, "ops&amp;&quot;&lt;view&gt;");
    EXPECT_EQ(ONVIFTestDevice::base64Decoded(fields.nonce).size(), 16u);
    // The nonce goes in as the base64 text found in the envelope, together with the Created text
    // exactly as sent. Reformatting either one would give another digest.
    EXPECT_EQ(fields.digest,
              ONVIFTestDevice::passwordDigest(fields.nonce, fields.created, options.password));
    EXPECT_GE(secondsOf(fields.created), before);
    EXPECT_LE(secondsOf(fields.created), after);
    // The password is in the digest only, in no spelling of its own.
    EXPECT_EQ(envelope.find("p&ss"), std::string::npos);
    // The raw spelling was ruled out above; these two fragments would appear if the password had
    // been written with its "&" or ">" escaped.
    EXPECT_EQ(envelope.find("p&amp;ss"), std::string::npos);
    EXPECT_EQ(envelope.find("wo&gt;rd"), std::string::npos);
    // Equal offsets mean that the first Header element opens directly with Security, with nothing
    // in between.
    EXPECT_EQ(envelope.find("<s:Header><Security "), envelope.find("<s:Header>"));
    EXPECT_NE(envelope.find("</Security></s:Header><s:Body><tds:GetCapabilities/></s:Body>"),
              std::string::npos);
}

TEST(SOAPSessionTest, TwoHeadersInTheSameSecondDiffer)
{
    SOAPSession session("admin", "secret");
    // Two headers straddle a second boundary only rarely; a few tries find a pair inside one.
    for (int attempt = 0; attempt < 10; ++attempt) {
        const HeaderFields first = fieldsOf(session.securityHeader());
        const HeaderFields second = fieldsOf(session.securityHeader());
        // With different Created values the digests would differ even if the nonce were reused, so
        // such a pair proves nothing and another is built.
        if (first.created != second.created) continue;
        EXPECT_NE(first.nonce, second.nonce);
        EXPECT_NE(first.digest, second.digest);
        EXPECT_EQ(second.digest,
                  ONVIFTestDevice::passwordDigest(second.nonce, second.created, "secret"));
        // One pair from the same second is enough; the failure below is reached only if all ten
        // tries crossed a boundary.
        return;
    }
    FAIL() << "no two headers were built in the same second";
}

TEST(SOAPSessionTest, ClockOffsetMovesCreatedAndOnlyThenASkewedDeviceAccepts)
{
    ONVIFTestDevice::Options options;
    // The device's clock is an hour off, so a token stamped with local time falls outside the
    // window it accepts.
    options.clockSkew = std::chrono::hours(1);
    ONVIFTestDevice device(options, [](const ONVIFTestDevice::Call&) {
        return ONVIFTestDevice::Reply{200, ONVIFTestDevice::capabilitiesReply("http://x/m")};
    });
    const std::string url = "http://127.0.0.1:" + std::to_string(device.port()) + "/onvif/device_service";

    SOAPSession unskewed("admin", "secret");
    const RTSPError refused = failureOf(unskewed, url, "<tds:GetCapabilities/>", true);
    // To the user a wrong clock looks just like a wrong password. Only the refusal recorded by the
    // device, checked at the end, tells the two apart.
    EXPECT_EQ(refused.message, kLongLoginFailure);
    EXPECT_FALSE(refused.retryable);

    SOAPSession session("admin", "secret");
    // The offset is in seconds and matches the one-hour skew above. Created must then lie between
    // the clock read before plus 3600 and the clock read after plus 3600.
    session.setClockOffset(3600);
    const std::time_t before = now();
    const std::string created = fieldsOf(session.securityHeader()).created;
    EXPECT_GE(secondsOf(created), before + 3600);
    EXPECT_LE(secondsOf(created), now() + 3600);
    EXPECT_NO_THROW(session.call(url, "<tds:GetCapabilities/>", true));

    const auto calls = device.calls();
    // Building a header directly sends nothing, so only the refused call and the accepted one are
    // counted.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].refusal, "Created outside the device's window");
    EXPECT_EQ(calls[1].refusal, "");
}

// Guards the harness: the strict device must refuse what real firmware refuses, or the tests
// that rely on it would pass for nothing.
TEST(SOAPSessionTest, StrictDeviceRefusesReplayedAndForgedTokens)
{
    ONVIFTestDevice device({}, [](const ONVIFTestDevice::Call&) {
        return ONVIFTestDevice::Reply{200, ONVIFTestDevice::capabilitiesReply("http://x/m")};
    });
    const std::string url = "http://127.0.0.1:" + std::to_string(device.port()) + "/onvif/device_service";
    SOAPSession right("admin", "secret");
    // Differs from the accepted password in the case of one letter, so the name matches and the
    // digest alone is wrong.
    SOAPSession wrong("admin", "Secret");
    // Built once and posted twice below. Going through call() would not do, as it builds a new
    // envelope with a new nonce and could not replay one.
    const std::string envelope = right.envelope("<tds:GetCapabilities/>", true);

    URLSession raw({});
    URLRequest request;
    request.method = "POST";
    request.url = url;
    request.body = envelope;
    request.contentType = "application/soap+xml; charset=utf-8";
    // The order matters: the first post has to be accepted for the second, with identical bytes,
    // to be refused as a replay.
    EXPECT_EQ(raw.perform(request).status, 200);
    EXPECT_EQ(raw.perform(request).status, 400);
    EXPECT_EQ(failureOf(wrong, url, "<tds:GetCapabilities/>", true).message, kLongLoginFailure);

    const auto calls = device.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].refusal, "");
    EXPECT_EQ(calls[1].refusal, "nonce used before");
    EXPECT_EQ(calls[2].refusal, "wrong password digest");
}

TEST(SOAPSessionTest, RepliesAreSortedIntoTheFailureTableInOrder)
{
    // Has codes but no Reason. The expected text is then made of the two Value texts, each
    // followed by a space, which explains the trailing space in the table.
    const std::string busyFault =
        ONVIFTestDevice::soap("<s:Fault><s:Code><s:Value>s:Receiver</s:Value><s:Subcode>"
                              "<s:Value>ter:Busy</s:Value></s:Subcode></s:Code></s:Fault>");
    // Neither the code nor the subcode speaks of authorisation; the one hint is the capitalised
    // word in the reason, so the match must ignore case. The expected message does not quote the
    // device, unlike the one for the fault that counts attempts.
    const std::string shoutedAuthFault = ONVIFTestDevice::soap(
        "<s:Fault><s:Code><s:Value>s:Sender</s:Value><s:Subcode><s:Value>ter:OperationProhibited"
        "</s:Value></s:Subcode></s:Code><s:Reason><s:Text xml:lang=\"en\">Sender not AUTHORIZED"
        "</s:Text></s:Reason></s:Fault>");
    // Ordinary HTML with unclosed meta, br and p tags, so it is not well-formed XML.
    const std::string htmlPage =
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Web Service</title></head>"
        "<body><p>Welcome<br>Please log in</body></html>";
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::string message; // empty: the call succeeds
        // Not looked at for a case that succeeds.
        bool retryable;
    };
    // The cases pin the order of the decisions. A fault is judged first: login failure if it has
    // an authorisation word or the status is 401, otherwise its own reason, even with status 200.
    // Without a fault, 401 gives the short login message, and any other bad status or unreadable
    // body means ONVIF is not answering. For example, the same NotImplemented fixture is a login
    // failure with 401 but "ONVIF error: This optional method is not implemented" with 200.
    const Case cases[] = {
        {"Dahua NotAuthorized fault with its attempts counter", 400,
         test::readFixture("onvif/quedale19_dahua_fault_NotAuthorized_attempts.xml"),
         kLongLoginFailureWithAttempts, false},
        {"Vivotek NotAuthorized fault", 400,
         test::readFixture("onvif/agsh301_vivotek_fault_NotAuthorized.xml"),
         std::string(kLongLoginFailure), false},
        {"NotAuthorized fault even with status 500", 500,
         test::readFixture("onvif/quedale19_dahua_fault_NotAuthorized_attempts.xml"),
         kLongLoginFailureWithAttempts, false},
        {"fault naming authorisation in capitals only", 400, shoutedAuthFault,
         std::string(kLongLoginFailure), false},
        {"fault without any auth word but status 401", 401,
         test::readFixture("onvif/hammeraj_dahua_fault_sender_NotImplemented.xml"),
         std::string(kLongLoginFailure), false},
        {"Axis fault with a detail text after the reason", 500,
         test::readFixture("onvif/hammeraj_axis_fault_receiver_AudioNotSupported.xml"),
         "ONVIF error: No audio support", true},
        {"Dahua fault with a space inside a subcode", 500,
         test::readFixture("onvif/hammeraj_dahua_fault_receiver_MaxOSDs_leading_space.xml"),
         "ONVIF error: The maximum number of supported OSDs.", true},
        {"Hikvision fault", 400,
         test::readFixture("onvif/hammeraj_hikvision_fault_sender_NoConfig.xml"),
         "ONVIF error: The requested configuration does not exist.", true},
        {"fault inside a 200 reply", 200,
         test::readFixture("onvif/hammeraj_dahua_fault_sender_NotImplemented.xml"),
         "ONVIF error: This optional method is not implemented", true},
        {"fault without a reason text", 500, busyFault, "ONVIF error: s:Receiver ter:Busy ", true},
        {"bare 401 with a text body", 401, "401 Unauthorized", std::string(kShortLoginFailure),
         false},
        {"401 with an envelope but no fault", 401, ONVIFTestDevice::soap(""),
         std::string(kShortLoginFailure), false},
        {"HTML error page", 404, htmlPage, notAnswering(404), true},
        {"HTML page with status 200", 200, htmlPage, notAnswering(200), true},
        {"empty 200 reply", 200, "", notAnswering(200), true},
        {"server error without a fault", 500, "Internal Server Error", notAnswering(500), true},
        {"XML without a fault and status 400", 400, ONVIFTestDevice::soap(""), notAnswering(400),
         true},
        {"an ordinary reply", 200, test::readFixture("onvif/hammeraj_axis_GetSystemDateAndTime.xml"),
         "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHTTPServer server([&](const ScriptedHTTPServer::Request&, auto& out) {
            return out.send(ScriptedHTTPServer::response(c.status, c.body));
        });
        // The scripted server checks no credentials, and the calls below ask for no token, so the
        // outcome depends on the status and body alone.
        SOAPSession session("admin", "secret");
        const std::string url = server.base() + "/onvif/device_service";
        if (c.message.empty()) {
            const XNode root = session.call(url, "<tds:GetSystemDateAndTime/>", false);
            const XNode* year = root.first("Year");
            // A fatal check leaves the whole test, not just this round, so later cases would not
            // run.
            ASSERT_NE(year, nullptr);
            EXPECT_EQ(year->text, "2024");
            continue;
        }
        const RTSPError error = failureOf(session, url, "<tds:GetSystemDateAndTime/>", false);
        EXPECT_EQ(error.message, c.message);
        EXPECT_EQ(error.retryable, c.retryable);
    }
}

TEST(SOAPSessionTest, UnreachableDeviceNamesHostAndPort)
{
    // The refused cases rely on nothing listening on this port until both calls have been made.
    const int closedPort = test::freeLoopbackPort();
    struct Case {
        const char* name;
        std::string url;
        // The host as the message shows it: the IPv6 address appears without the brackets it has
        // in the URL.
        std::string host;
        // Kept apart from the URL because the message must name a port even when the address has
        // none; for http that is 80.
        std::string port;
        URLErrorCode code;
    };
    // The .invalid domain is reserved and never resolves, so the last case needs no particular
    // network.
    const Case cases[] = {
        {"refused on IPv4", "http://127.0.0.1:" + std::to_string(closedPort) + "/onvif/device_service",
         "127.0.0.1", std::to_string(closedPort), URLErrorCode::cannotConnect},
        {"refused on IPv6", "http://[::1]:" + std::to_string(closedPort) + "/onvif/device_service",
         "::1", std::to_string(closedPort), URLErrorCode::cannotConnect},
        {"name not resolved, no port in the address", "http://nothing.invalid/onvif/device_service",
         "nothing.invalid", "80", URLErrorCode::cannotFindHost},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SOAPSession session("admin", "secret");
        const RTSPError error = failureOf(session, c.url, "<tds:GetSystemDateAndTime/>", false);
        EXPECT_EQ(error.message, "ONVIF: can't reach " + c.host + " on port " + c.port + " (" +
                                     describe(c.code) + "). Check the address and the ONVIF port.");
        EXPECT_TRUE(error.retryable);
    }
}

TEST(SOAPSessionTest, SilentDeviceTimesOutAfterEightIdleSeconds)
{
    // Accepts the request and sends nothing. The 30 seconds lie well beyond the upper bound
    // checked below, so the wait must be ended by the session and not by the server.
    ScriptedHTTPServer server([](const ScriptedHTTPServer::Request&, auto& out) {
        out.pause(std::chrono::seconds(30)); // returns early when the server stops
        return false;
    });
    SOAPSession session("admin", "secret");
    const auto start = std::chrono::steady_clock::now();
    const RTSPError error =
        failureOf(session, server.base() + "/onvif/device_service", "<tds:GetSystemDateAndTime/>", false);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(error.message, "ONVIF: can't reach 127.0.0.1 on port " + std::to_string(server.port()) +
                                 " (" + describe(URLErrorCode::timedOut) +
                                 "). Check the address and the ONVIF port.");
    EXPECT_TRUE(error.retryable);
    // The lower bound leaves 100 ms for timer rounding, while the upper one leaves room for a slow
    // machine.
    EXPECT_GE(waited, std::chrono::milliseconds(7900));
    EXPECT_LT(waited, std::chrono::seconds(12));
}

// `--onvif` against a web server sending one byte every few seconds was still waiting after a
// minute: the idle time-out never fires while bytes come. Each call ends at its limit.
TEST(SOAPSessionTest, TrickledReplyEndsAtTheCallLimit)
{
    ScriptedHTTPServer server([](const ScriptedHTTPServer::Request&, auto& out) {
        // Promises 1000 bytes but can deliver at most 201: this "<" and 200 single bytes. The
        // reply therefore never completes by itself.
        if (!out.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n<")) return false;
        // All the work is in the condition. A false result from pause or send ends the loop;
        // otherwise it trickles for about ten seconds.
        for (int i = 0; i < 200 && out.pause(std::chrono::milliseconds(50)) && out.send("x"); ++i) {
        }
        return false;
    });
    // The third argument is the limit for a whole call. Bytes come every 50 ms, so the
    // eight-second idle time-out cannot be what ends it.
    SOAPSession session("admin", "secret", std::chrono::milliseconds(300));
    const auto start = std::chrono::steady_clock::now();
    const RTSPError error = failureOf(session, server.base() + "/onvif/device_service",
                                      "<tds:GetSystemDateAndTime/>", false);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(error.message,
              "ONVIF: can't reach 127.0.0.1 on port " + std::to_string(server.port()) + " (" +
                  describe(URLErrorCode::timedOut) + "). Check the address and the ONVIF port.");
    EXPECT_TRUE(error.retryable);
    EXPECT_GE(waited, std::chrono::milliseconds(290));
    // Far below both the ten seconds of trickling and the idle time-out, so passing means the 300
    // ms limit took effect.
    EXPECT_LT(waited, std::chrono::seconds(2));
}

// Unlike the CGI client, a challenge that is not answered (no user, a repeated challenge, an
// unknown scheme) is not cancelled: the device's 401 reply itself is judged.
TEST(SOAPSessionTest, AnswersHTTPChallengesOnceAndLetsOtherwiseTheReplyThrough)
{
    const std::string faultBody =
        test::readFixture("onvif/quedale19_dahua_fault_NotAuthorized_attempts.xml");
    struct Case {
        const char* name;
        std::string scheme;
        std::string user;
        std::string pass;
        std::string challengeBody;
        std::string message; // empty: succeeds
        // Counts all requests the device saw, including the first one without credentials. Two for
        // a wrong password shows that the second challenge was not answered again.
        std::size_t requests;
        std::string answeredWith; // Authorization scheme of the last request, or "" for none
    };
    // After a refusal the body decides the message: plain text gives the short login failure,
    // while a SOAP fault gives the long one with the device's own words.
    const Case cases[] = {
        {"Digest answered", "Digest", "admin", "secret", "401 Unauthorized", "", 2, "Digest"},
        {"Basic answered", "Basic", "admin", "secret", "401 Unauthorized", "", 2, "Basic"},
        {"Digest refused twice", "Digest", "admin", "wrong", "401 Unauthorized",
         std::string(kShortLoginFailure), 2, "Digest"},
        {"Digest refused with a SOAP fault", "Digest", "admin", "wrong", faultBody,
         kLongLoginFailureWithAttempts, 2, "Digest"},
        {"no user: challenge not answered", "Digest", "", "secret", "401 Unauthorized",
         std::string(kShortLoginFailure), 1, ""},
        {"unknown scheme: default handling", "Bearer", "admin", "secret", "401 Unauthorized",
         std::string(kShortLoginFailure), 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ONVIFTestDevice::Options options;
        options.httpAuth = c.scheme;
        options.challengeBody = c.challengeBody;
        ONVIFTestDevice device(options, [](const ONVIFTestDevice::Call&) {
            return ONVIFTestDevice::Reply{200, ONVIFTestDevice::capabilitiesReply("http://x/m")};
        });
        SOAPSession session(c.user, c.pass);
        const std::string url =
            "http://127.0.0.1:" + std::to_string(device.port()) + "/onvif/device_service";
        if (c.message.empty()) {
            EXPECT_NO_THROW(session.call(url, "<tds:GetCapabilities/>", true));
        } else {
            const RTSPError error = failureOf(session, url, "<tds:GetCapabilities/>", true);
            EXPECT_EQ(error.message, c.message);
            EXPECT_FALSE(error.retryable);
        }
        const auto calls = device.calls();
        ASSERT_EQ(calls.size(), c.requests);
        // Credentials wait for a challenge; the first request never carries them.
        EXPECT_EQ(calls[0].headers.count("authorization"), 0u);
        // Points into the local copy of the calls, which lives until the end of this round.
        const auto authorization = calls.back().headers.find("authorization");
        if (c.answeredWith.empty()) {
            EXPECT_EQ(authorization, calls.back().headers.end());
        } else {
            ASSERT_NE(authorization, calls.back().headers.end());
            // The added space makes the scheme match as a whole word and not as the start of a
            // longer one.
            EXPECT_TRUE(authorization->second.starts_with(c.answeredWith + " "));
        }
        // These calls also ask for a UsernameToken, so an empty refusal shows that the envelope
        // was accepted after the HTTP login.
        if (c.message.empty()) {
            EXPECT_EQ(calls.back().refusal, "");
        }
    }
}

TEST(SOAPSessionTest, StopFromAnotherThreadEndsABlockedCallAtOnce)
{
    // Written by the server's handler and read by the stopper thread, so it has to be atomic.
    std::atomic<bool> requested{false};
    ScriptedHTTPServer server([&](const ScriptedHTTPServer::Request&, auto& out) {
        requested = true;
        out.pause(std::chrono::seconds(30)); // returns early when the server stops
        return false;
    });
    SOAPSession session("admin", "secret");
    std::thread stopper([&] {
        // Waits until the request has arrived, so that the stop hits a call blocked on its reply.
        // After 500 rounds of 10 ms, about five seconds, it stops the session anyway and the test
        // cannot hang here.
        for (int i = 0; i < 500 && !requested; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        session.invalidateAndCancel();
    });
    const auto start = std::chrono::steady_clock::now();
    const RTSPError error = failureOf(session, server.base() + "/onvif/device_service",
                                      "<tds:GetSystemDateAndTime/>", false);
    const auto waited = std::chrono::steady_clock::now() - start;
    // The thread uses the session and the flag by reference, so it must finish before either goes
    // away.
    stopper.join();
    EXPECT_TRUE(requested);
    // Well under the eight-second idle time-out, so a call that merely timed out would not pass.
    EXPECT_LT(waited, std::chrono::seconds(3));
    EXPECT_NE(error.message.find("(" + describe(URLErrorCode::cancelled) + ")"), std::string::npos)
        << error.message;
    // A stopped session sends nothing more.
    const RTSPError later = failureOf(session, server.base() + "/onvif/device_service",
                                      "<tds:GetSystemDateAndTime/>", false);
    // Still the one request from the first call: the second failed before anything reached the
    // server.
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(later.retryable);
}

} // namespace
} // namespace kestrin::deviceapi
