/*
 * Runs BackChannelProbe::check against a scripted RTSP peer on the loopback and compares the
 * answer, its sentence and the requests the peer received. One test replays canned responses from
 * a table; the other uses a closed port and a peer that never replies. The distinction kept
 * throughout is that notOffered needs the device to say something about the back channel, while a
 * refused login, a 404, a refused connection or silence gives unknown. Each peer is finished
 * before its recorded requests are read.
 */
#include "streaming/BackChannelProbe.h"

#include "support/Fixtures.h"
#include "support/ScriptedPeer.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <netinet/in.h>

#include <string>
#include <vector>

namespace kestrin::streaming {
namespace {

using Answer = BackChannelProbe::Answer;
using test::requestHeader;
using test::ScriptedPeer;

std::string described(const std::string& sdp)
{
    // The length is counted in bytes and the body follows the blank line; a length that is too
    // large would leave the client waiting for the rest.
    return "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Type: application/sdp\r\nContent-Length: " +
           std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
}

// Each entry in `headers` has to bring its own CRLF. The last CRLF here is then the blank line
// that ends the response, also when there are no headers.
std::string status(const std::string& line, const std::string& headers = {})
{
    return "RTSP/1.0 " + line + "\r\nCSeq: 1\r\n" + headers + "\r\n";
}

// A camera whose audio only goes out to the client: no way to talk through it.
const char* kListenOnly = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=cam\r\nt=0 0\r\n"
                          "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=recvonly\r\n"
                          "m=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\na=recvonly\r\n";
// A back channel only in AAC, which the talk session cannot send.
const char* kAACBackChannel = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=cam\r\nt=0 0\r\n"
                              "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                              "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/16000\r\n"
                              "a=sendonly\r\n";

TEST(BackChannelProbeTest, AnswersFromAScriptedCamera)
{
    const std::string reolink = test::readFixture("rtsp/go2rtc_sdp_reolink_bc_backchannel.sdp");
    const std::string aces =
        test::readFixture("rtsp/gortsplib_sdp_aces_backchannel_mediamtx5074.sdp");
    const std::string challenge =
        status("401 Unauthorized", "WWW-Authenticate: Digest realm=\"cam\", nonce=\"n0nce\"\r\n");
    struct Case {
        const char* name;
        // One response for each request the probe is expected to make.
        std::vector<std::string> answers;
        // Both the answer and the sentence are compared, so a changed wording fails the case; an
        // offered channel has an empty sentence.
        BackChannelProbe::Result expected;
        // Two where a 401 makes the probe ask again with the login, otherwise one.
        std::size_t requests;
    };
    const Case cases[] = {
        {"Reolink: PCMA back channel behind AAC audio",
         {described(reolink)},
         {Answer::offered, {}},
         1},
        {"401, then the description with a PCMU back channel",
         {challenge, described(aces)},
         {Answer::offered, {}},
         2},
        {"551 Option not supported",
         {status("551 Option not supported", "Unsupported: www.onvif.org/ver20/backchannel\r\n")},
         {Answer::notOffered, "This device doesn't support talking from the app"},
         1},
        {"no sendonly section",
         {described(kListenOnly)},
         {Answer::notOffered, "This device doesn't offer a talk channel (two-way audio may be "
                              "disabled in its settings)"},
         1},
        {"a back channel in a format the app cannot send",
         {described(kAACBackChannel)},
         {Answer::notOffered,
          "The device's talk channel uses an audio format the app doesn't support yet"},
         1},
        // Neither says anything about the back channel: it is asked again later.
        {"401 twice: the login is refused",
         {challenge, challenge},
         {Answer::unknown, "Wrong username or password"},
         2},
        {"404",
         {status("404 Not Found")},
         {Answer::unknown, "Stream not found (404) \u2013 check the brand and channel number"},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer(ScriptedPeer::replay(c.answers));
        EXPECT_EQ(BackChannelProbe::check(peer.url("/stream1"), "admin", "pw"), c.expected);
        EXPECT_EQ(peer.finish(), "");
        const auto requests = peer.requests();
        ASSERT_EQ(requests.size(), c.requests);
        for (const auto& request : requests) {
            EXPECT_EQ(test::requestLine(request), "DESCRIBE " + peer.url("/stream1") + " RTSP/1.0");
            // The tag has to be on the repeated request too: an ONVIF device describes its back
            // channel only to a client that requires it, so a retry without the tag could turn
            // "offered" into "not offered".
            EXPECT_EQ(requestHeader(request, "Require").value_or(""), RTSPClient::kBackChannelTag);
        }
        if (c.requests == 2) {
            // A Digest response is computed from the server's nonce, so the first request cannot
            // carry one and only the request after the challenge does.
            EXPECT_EQ(requestHeader(requests[0], "Authorization"), std::nullopt);
            EXPECT_TRUE(requestHeader(requests[1], "Authorization")
                            .value_or("")
                            .starts_with("Digest username=\"admin\""));
        }
    }
}

// A device that is off, or that accepts and never answers, is "could not check" within the
// time-outs, not "no back channel".
TEST(BackChannelProbeTest, AnUnreachableOrSilentDeviceIsNotAnAnswer)
{
    // Finds a port where nobody listens: port 0 in the bind lets the kernel pick a free one,
    // getsockname tells which, and closing the socket without ever listening leaves it refusing
    // connections.
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(probe, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    const int closedPort = ntohs(address.sin_port);
    ::close(probe);
    const auto refused = BackChannelProbe::check(
        "rtsp://127.0.0.1:" + std::to_string(closedPort) + "/stream1", "admin", "pw");
    // A refused connection must come back as a result with a sentence to show; the wording is left
    // open here.
    EXPECT_EQ(refused.answer, Answer::unknown);
    EXPECT_FALSE(refused.sentence.empty());

    // The peer takes the request and then keeps the connection open. If it closed instead, the
    // probe would see the end of the connection and the time-out would go untested.
    ScriptedPeer silent([](test::PeerConnection& connection) {
        (void)connection.readRequest();
        connection.waitForClose();
    });
    RTSPClient::Timing timing;
    // Shortens the wait for a response, which is what ends this check, so that the test does not
    // sit through the default limit.
    timing.exchangeLimit = std::chrono::milliseconds(300);
    const auto quiet = BackChannelProbe::check(silent.url("/stream1"), "admin", "pw", timing);
    EXPECT_EQ(quiet.answer, Answer::unknown);
    EXPECT_FALSE(quiet.sentence.empty());
    EXPECT_EQ(silent.finish(), "");
}

} // namespace
} // namespace kestrin::streaming
