#include "streaming/RTSPClient.h"

#include "base/Crypto.h"
#include "base/RTSPError.h"
#include "base/Text.h"
#include "streaming/AuthChallenge.h"
#include "support/Fixtures.h"
#include "support/ScriptedPeer.h"

#include <gtest/gtest.h>

#include <thread>

namespace kestrin::streaming {
namespace {

using namespace std::chrono_literals;
using test::PeerConnection;
using test::requestHeader;
using test::requestLine;
using test::ScriptedPeer;

const std::string kOK = "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n";

std::string unauthorized(const std::vector<std::string>& challenges)
{
    std::string answer = "RTSP/1.0 401 Unauthorized\r\nCSeq: 1\r\n";
    for (const auto& challenge : challenges)
        answer += "WWW-Authenticate: " + challenge + "\r\n";
    return answer + "\r\n";
}

template <typename Action> RTSPError errorOf(Action&& action)
{
    try {
        action();
    } catch (const RTSPError& error) {
        return error;
    }
    ADD_FAILURE() << "no error";
    return RTSPError("", false);
}

TEST(RTSPClientTest, Construction)
{
    struct Case {
        const char* address;
        const char* username;
        const char* password;
        const char* url;
        const char* host;
        int port;
        const char* user;
    };
    const Case cases[] = {
        {"rtsp://admin:pa%40ss@192.168.1.10:554/cam/realmonitor?channel=1&subtype=0", "", "",
         "rtsp://192.168.1.10:554/cam/realmonitor?channel=1&subtype=0", "192.168.1.10", 554,
         "admin"},
        {"rtsp://us%20er@cam.local/live", "", "", "rtsp://cam.local/live", "cam.local", 554,
         "us er"},
        {"rtsp://admin:x@10.0.0.2:8554/Streaming/Channels/101", "viewer", "secret",
         "rtsp://10.0.0.2:8554/Streaming/Channels/101", "10.0.0.2", 8554, "viewer"},
        {"rtsp://[fe80::1]/live", "", "", "rtsp://[fe80::1]/live", "fe80::1", 554, ""},
        {"rtsp://u:p@[2001:db8::7]:10554/tcp/av0_0", "", "", "rtsp://[2001:db8::7]:10554/tcp/av0_0",
         "2001:db8::7", 10554, "u"},
        {"rtsp://cam", "", "", "rtsp://cam", "cam", 554, ""},
        {"not an address", "u", "p", "", "", 554, "u"},
        {"", "", "", "", "", 554, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        const RTSPClient client(c.address, c.username, c.password);
        EXPECT_EQ(client.url(), c.url);
        EXPECT_EQ(client.host(), c.host);
        EXPECT_EQ(client.port(), c.port);
        EXPECT_EQ(client.user(), c.user);
        EXPECT_EQ(client.cseq(), 0);
        EXPECT_EQ(client.session(), std::nullopt);
    }

    RTSPClient noHost("", "", "");
    const auto error = errorOf([&] { noHost.openConnection(); });
    EXPECT_EQ(error.message, "Missing camera address");
    EXPECT_FALSE(error.retryable);
    EXPECT_EQ(errorOf([&] { noHost.request("OPTIONS", "rtsp://x/"); }).message, "Not connected");
}

// A password that breaks the address must not survive in anything the client shows; the
// address is refused with a sentence that names the usual causes.
TEST(RTSPClientTest, RefusesAnUnparsableAddressWithoutKeepingIt)
{
    const char* addresses[] = {
        "rtsp://me@example.com:Secr3t@127.0.0.1/live",
        "rtsp://admin:Secr3t#1@127.0.0.1/live",
        "rtsp://admin:Se/cr3t@127.0.0.1/live",
        "rtsp://admin:Secr3t@127.0.0.1:99999/live",
        "not an address Secr3t",
    };
    for (const char* address : addresses) {
        SCOPED_TRACE(address);
        RTSPClient client(address, "", "");
        EXPECT_EQ(client.url().find("Secr3t"), std::string::npos) << client.url();
        EXPECT_EQ(client.host().find("Secr3t"), std::string::npos);
        const auto error = errorOf([&] { client.openConnection(); });
        EXPECT_TRUE(error.message.starts_with("The camera address is not valid")) << error.message;
        EXPECT_EQ(error.message.find("Secr3t"), std::string::npos);
        EXPECT_FALSE(error.retryable);
    }
}

TEST(RTSPClientTest, RequestsCarrySequenceAgentSessionAndHeaders)
{
    ScriptedPeer peer(ScriptedPeer::replay(
        {kOK, "RTSP/1.0 200 OK\r\nSession:       1299260789;timeout=60\r\n\r\n", kOK}));
    // Credentials in the address never reach the wire in the request line.
    const auto address = "rtsp://admin:secret@127.0.0.1:" + std::to_string(peer.port()) + "/live";
    RTSPClient client(address, "", "");
    ASSERT_TRUE(client.openConnection());
    EXPECT_EQ(client.request("OPTIONS", client.url()).status, 200);
    const auto setup =
        client.request("SETUP", client.url() + "/trackID=1",
                       {{"Transport", "RTP/AVP/TCP;unicast;interleaved=0-1"}, {"X-Second", "2"}});
    EXPECT_EQ(client.setupSession(setup), 60);
    EXPECT_EQ(client.session(), "1299260789");
    client.request("PLAY", client.url());
    EXPECT_EQ(client.cseq(), 3);
    client.connection()->shutdown();
    peer.finish();

    const auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 3u);
    const auto url = "rtsp://127.0.0.1:" + std::to_string(peer.port()) + "/live";
    EXPECT_EQ(requests[0],
              "OPTIONS " + url + " RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: Kestrin/1.0\r\n\r\n");
    EXPECT_EQ(requests[1],
              "SETUP " + url +
                  "/trackID=1 RTSP/1.0\r\nCSeq: 2\r\n"
                  "User-Agent: Kestrin/1.0\r\n"
                  "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\nX-Second: 2\r\n\r\n");
    EXPECT_EQ(requests[2], "PLAY " + url +
                               " RTSP/1.0\r\nCSeq: 3\r\nUser-Agent: Kestrin/1.0\r\n"
                               "Session: 1299260789\r\n\r\n");
}

// Checks a Digest Authorization value the way a server would.
void expectValidDigest(const std::string& authorization, const std::string& method,
                       const std::string& user, const std::string& pass)
{
    ASSERT_TRUE(authorization.starts_with("Digest ")) << authorization;
    auto fields = AuthChallenge::parseParameters(authorization);
    const auto ha1 = crypto::md5Hex(user + ":" + fields["realm"] + ":" + pass);
    const auto ha2 = crypto::md5Hex(method + ":" + fields["uri"]);
    const auto expected =
        fields.contains("qop")
            ? crypto::md5Hex(ha1 + ":" + fields["nonce"] + ":" + fields["nc"] + ":" +
                             fields["cnonce"] + ":" + fields["qop"] + ":" + ha2)
            : crypto::md5Hex(ha1 + ":" + fields["nonce"] + ":" + ha2);
    EXPECT_EQ(fields["username"], user);
    EXPECT_EQ(fields["response"], expected) << authorization;
}

TEST(RTSPClientTest, DigestWithQopCountsNonces)
{
    ScriptedPeer peer(ScriptedPeer::replay(
        {unauthorized({"Digest realm=\"cam\", nonce=\"n0nce\", qop=\"auth,auth-int\", "
                       "opaque=\"0p\", algorithm=MD5"}),
         kOK, kOK}));
    RTSPClient client(peer.url("/live"), "admin", "pa:ss");
    ASSERT_TRUE(client.openConnection());
    EXPECT_EQ(client.request("DESCRIBE", client.url()).status, 200);
    EXPECT_EQ(client.request("SETUP", client.url() + "/track1").status, 200);
    client.connection()->shutdown();
    peer.finish();

    const auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requestHeader(requests[0], "Authorization"), std::nullopt);
    EXPECT_EQ(requestHeader(requests[1], "CSeq"), "2");
    std::vector<std::string> cnonces;
    for (int i = 1; i <= 2; ++i) {
        SCOPED_TRACE(i);
        const auto authorization =
            requestHeader(requests[static_cast<std::size_t>(i)], "Authorization");
        ASSERT_TRUE(authorization);
        const auto method = i == 1 ? "DESCRIBE" : "SETUP";
        expectValidDigest(*authorization, method, "admin", "pa:ss");
        auto fields = AuthChallenge::parseParameters(*authorization);
        EXPECT_EQ(fields["qop"], "auth");
        EXPECT_EQ(fields["nc"], i == 1 ? "00000001" : "00000002");
        EXPECT_EQ(fields["opaque"], "0p");
        EXPECT_EQ(fields["algorithm"], "MD5");
        EXPECT_EQ(fields["cnonce"].size(), 16u);
        EXPECT_EQ(fields["cnonce"].find_first_not_of("0123456789abcdef"), std::string::npos);
        cnonces.push_back(fields["cnonce"]);
        // The exact layout: bare qop, nc and algorithm; everything else quoted.
        EXPECT_NE(authorization->find(", qop=auth, nc=" + fields["nc"] + ", cnonce=\""),
                  std::string::npos);
        EXPECT_TRUE(authorization->ends_with(", opaque=\"0p\", algorithm=MD5"));
    }
    EXPECT_NE(cnonces[0], cnonces[1]);
}

TEST(RTSPClientTest, ChoosesTheChallenge)
{
    const auto hikvision = test::readFixture("rtsp/hikvision_ds-2cd1148_401_digest_and_basic.txt");
    const std::string basicThenDigest =
        unauthorized({"Basic realm=\"r\"", "Digest realm=\"r\", nonce=\"abc\""});
    struct Case {
        const char* name;
        std::string challenge;
        bool digest;
    };
    const Case cases[] = {
        {"Hikvision: Digest, then Basic, with stale", hikvision, true},
        {"Basic listed first", basicThenDigest, true},
        {"Basic only", unauthorized({"Basic realm=\"r\""}), false},
        {"Aiphone door station, Digest without qop",
         test::readFixture("rtsp/aiphone_ze-pro_401_digest_noqop.txt"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer(ScriptedPeer::replay({c.challenge, kOK}));
        // User and password from the address, percent-decoded.
        const auto address =
            "rtsp://ad%3Amin:p%40ss@127.0.0.1:" + std::to_string(peer.port()) + "/s";
        RTSPClient client(address, "", "");
        ASSERT_TRUE(client.openConnection());
        EXPECT_EQ(client.request("OPTIONS", client.url()).status, 200);
        client.connection()->shutdown();
        peer.finish();
        const auto requests = peer.requests();
        ASSERT_EQ(requests.size(), 2u);
        const auto authorization = requestHeader(requests[1], "Authorization").value_or("");
        if (c.digest) {
            expectValidDigest(authorization, "OPTIONS", "ad:min", "p@ss");
            EXPECT_EQ(authorization.find("qop"), std::string::npos);
        } else {
            EXPECT_EQ(authorization, "Basic " + crypto::base64Encode(std::string("ad:min:p@ss")));
        }
    }
}

TEST(RTSPClientTest, UnauthorizedAnswersThatAreReturned)
{
    struct Case {
        const char* name;
        std::vector<std::string> answers;
        const char* user;
        std::size_t requests;
    };
    const std::string digest = unauthorized({"Digest realm=\"r\", nonce=\"n\""});
    const Case cases[] = {
        {"second 401 after the retry", {digest, digest, kOK}, "admin", 2},
        {"no user name", {digest, kOK}, "", 1},
        {"no scheme we speak", {unauthorized({"NTLM", "Negotiate abc"}), kOK}, "admin", 1},
        {"no challenge at all", {unauthorized({}), kOK}, "admin", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer(ScriptedPeer::replay(c.answers));
        RTSPClient client(peer.url(), c.user, "pw");
        ASSERT_TRUE(client.openConnection());
        const auto response = client.request("OPTIONS", client.url());
        EXPECT_EQ(response.status, 401);
        EXPECT_EQ(response.reason, "Unauthorized");
        const auto error = errorOf([&] { RTSPClient::check(response); });
        EXPECT_EQ(error.message, "Wrong username or password");
        EXPECT_FALSE(error.retryable);
        client.connection()->shutdown();
        peer.finish();
        EXPECT_EQ(peer.requests().size(), c.requests);
    }
}

TEST(RTSPClientTest, SkipsInterleavedDataBeforeTheResponse)
{
    ScriptedPeer peer([](PeerConnection& connection) {
        connection.readRequest();
        connection.send(std::string("$\x00\x00\x05", 4) + "RTSP/" +
                        std::string("$\x01\x00\x02", 4) + "\r\n" +
                        "RTSP/1.0 200\r\nCSeq: 1 \r\nContent-Length: 4\r\n\r\nbody");
        connection.waitForClose();
    });
    RTSPClient client(peer.url(), "", "");
    ASSERT_TRUE(client.openConnection());
    const auto response = client.request("GET_PARAMETER", client.url());
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.reason, "");
    EXPECT_EQ(response.header("CSeq"), "1");
    EXPECT_EQ(response.bodyText(), "body");
}

// A stale duplicate of an earlier answer in front of the DESCRIBE answer once made the
// session conclude that the stream had no video.
TEST(RTSPClientTest, SkipsRepliesToEarlierRequestsByCSeq)
{
    const std::string sdp = "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n";
    const std::string optionsAnswer = "RTSP/1.0 200 OK\r\nCSeq: 1\r\nPublic: DESCRIBE\r\n\r\n";
    ScriptedPeer peer([&](PeerConnection& connection) {
        if (!connection.readRequest()) return;
        connection.send(optionsAnswer);
        if (!connection.readRequest()) return;
        connection.send(optionsAnswer + "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Length: " +
                        std::to_string(sdp.size()) + "\r\n\r\n" + sdp);
        connection.waitForClose();
    });
    RTSPClient client(peer.url(), "", "");
    ASSERT_TRUE(client.openConnection());
    EXPECT_EQ(client.request("OPTIONS", client.url()).header("Public"), "DESCRIBE");
    const auto describe = client.request("DESCRIBE", client.url());
    EXPECT_EQ(describe.header("CSeq"), "2");
    EXPECT_EQ(describe.bodyText(), sdp);
    client.connection()->shutdown();
    peer.finish();
}

TEST(RTSPClientTest, RefusesAnOversizedBodyAnnouncement)
{
    ScriptedPeer peer([](PeerConnection& connection) {
        connection.readRequest();
        connection.send("RTSP/1.0 200 OK\r\nContent-Length: 2147483648\r\n\r\nv=0\r\n");
        connection.waitForClose();
    });
    RTSPClient client(peer.url(), "", "");
    ASSERT_TRUE(client.openConnection());
    const auto error = errorOf([&] { client.request("DESCRIBE", client.url()); });
    EXPECT_EQ(error.message, "Invalid reply from the camera");
    EXPECT_TRUE(error.retryable);
    EXPECT_EQ(client.connection()->bufferSize(), TCPConnection::kInitialBufferSize);
}

TEST(RTSPClientTest, ConnectionErrorsPassThrough)
{
    {
        ScriptedPeer peer([](PeerConnection& connection) { connection.close(); });
        RTSPClient client(peer.url(), "", "");
        ASSERT_TRUE(client.openConnection());
        peer.finish();
        const auto error = errorOf([&] { client.request("OPTIONS", client.url()); });
        EXPECT_EQ(error.message, "The camera closed the connection");
        EXPECT_TRUE(error.retryable);
    }
    {
        ScriptedPeer peer([](PeerConnection& connection) { connection.waitForClose(); });
        RTSPClient client(peer.url(), "", "");
        ASSERT_TRUE(client.openConnection());
        client.connection()->shutdown();
        const auto error = errorOf([&] { client.request("OPTIONS", client.url()); });
        EXPECT_EQ(error.message, "Connection lost");
        EXPECT_TRUE(error.retryable);
    }
}

TEST(RTSPClientTest, StatusCheck)
{
    struct Case {
        int status;
        const char* reason;
        const char* message; // "" for success
        bool retryable;
    };
    const Case cases[] = {
        {200, "OK", "", false},
        {204, "No Content", "", false},
        {401, "Unauthorized", "Wrong username or password", false},
        {403, "Forbidden",
         "Access denied (403) \u2013 this user may not have live-view rights, or the account is "
         "locked",
         false},
        {404, "Not Found", "Stream not found (404) \u2013 check the brand and channel number",
         false},
        {453, "Not Enough Bandwidth",
         "Not enough bandwidth (453) \u2013 the recorder has too many viewers", true},
        {454, "Session Not Found", "Session not found (454)", true},
        {500, "Internal Server Error", "Camera error 500 Internal Server Error", true},
        {302, "Moved", "Camera error 302 Moved", true},
        {0, "", "Camera error 0 ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        RTSPResponse response;
        response.status = c.status;
        response.reason = c.reason;
        if (std::string(c.message).empty()) {
            EXPECT_NO_THROW(RTSPClient::check(response));
        } else {
            const auto error = errorOf([&] { RTSPClient::check(response); });
            EXPECT_EQ(error.message, c.message);
            EXPECT_EQ(error.retryable, c.retryable);
        }
    }
}

TEST(RTSPClientTest, ResolvesControls)
{
    const std::string base = "rtsp://cam/live/";
    struct Case {
        std::optional<std::string> control;
        const char* expected;
    };
    const Case cases[] = {
        {std::nullopt, "rtsp://cam/fallback"},
        {"", "rtsp://cam/fallback"},
        {"*", "rtsp://cam/fallback"},
        {"trackID=1", "rtsp://cam/live/trackID=1"},
        {"/trackID=1", "rtsp://cam/live/trackID=1"},
        {"//x", "rtsp://cam/live//x"},
        {"RTSP://other/Stream/track1?x=1", "RTSP://other/Stream/track1?x=1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.control.value_or("(absent)"));
        EXPECT_EQ(RTSPClient::resolve(c.control, base, "rtsp://cam/fallback"), c.expected);
    }
    // Dahua: the base ends in a query; plain concatenation keeps it.
    EXPECT_EQ(RTSPClient::resolve("trackID=0",
                                  "rtsp://10.0.0.5:554/cam/realmonitor?channel=1&subtype=1&"
                                  "unicast=true&proto=Onvif/",
                                  ""),
              "rtsp://10.0.0.5:554/cam/realmonitor?channel=1&subtype=1&unicast=true&proto=Onvif/"
              "trackID=0");
}

TEST(RTSPClientTest, SessionTransportAndKeepAlive)
{
    struct Case {
        const char* value;
        std::optional<std::string> id;
        double timeout;
        double keepAlive;
    };
    const Case cases[] = {
        {"634214675641;timeout=60", "634214675641", 60, 30},
        {"9a90de54; timeout=6", "9a90de54", 6, 5},
        {"F8F8E425;Timeout=120", "F8F8E425", 120, 30},
        {"abc;timeout=soon", "abc", 60, 30},
        {"abc;timeout=nan", "abc", 60, 30},
        {"abc;timeout=20;timeout=x", "abc", 60, 30},
        {"abc;timeout=x;timeout=20", "abc", 20, 10},
        {"abc;timeout=12.5", "abc", 12.5, 6.25},
        {"F8F8E425", "F8F8E425", 60, 30},
        {" ; ;", std::nullopt, 60, 30},
        {"", std::nullopt, 60, 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const auto parsed = RTSPClient::parseSessionHeader(c.value);
        EXPECT_EQ(parsed.id, c.id);
        EXPECT_DOUBLE_EQ(parsed.timeoutSeconds, c.timeout);
        EXPECT_DOUBLE_EQ(RTSPClient::keepAliveInterval(parsed.timeoutSeconds).count(), c.keepAlive);
    }

    struct Channel {
        const char* transport;
        int channel;
    };
    const Channel channels[] = {
        {"RTP/AVP/TCP;unicast;interleaved=0-1;ssrc=30A98EE7", 0},
        {"RTP/AVP/TCP;unicast;destination=1.2.3.4;interleaved=2-3", 2},
        {"RTP/AVP/TCP;unicast;interleaved=255", 255},
        {"RTP/AVP/TCP;unicast;interleaved=256-257", 0},
        {"RTP/AVP/TCP;unicast;interleaved=99999999999999999999", 0},
        {"RTP/AVP/TCP;unicast;interleaved=", 0},
        {"RTP/AVP/TCP;unicast;Interleaved=4-5", 0},
        {"RTP/AVP;unicast;client_port=18714-18715", 0},
    };
    for (const auto& c : channels) {
        SCOPED_TRACE(c.transport);
        EXPECT_EQ(RTSPClient::interleavedChannel(c.transport), c.channel);
    }

    RTSPClient client("rtsp://cam/", "", "");
    RTSPResponse withoutSession;
    EXPECT_EQ(client.setupSession(withoutSession), 60);
    EXPECT_EQ(client.session(), std::nullopt);
    RTSPResponse emptySession;
    emptySession.headers = {{"session", ";"}};
    EXPECT_EQ(client.setupSession(emptySession), 60);
    EXPECT_EQ(client.session(), std::nullopt);
}

// One run of the video set-up against a peer that answers DESCRIBE and SETUP with `answers`.
struct SetupRun {
    std::vector<std::string> requests;
    std::optional<VideoSetup> setup;
    std::optional<RTSPError> error;
    std::optional<std::string> session;
    std::string url;
};

SetupRun runSetup(std::vector<std::string> answers, const std::string& path = "/stream")
{
    SetupRun run;
    ScriptedPeer peer(ScriptedPeer::replay(std::move(answers)));
    RTSPClient client(peer.url(path), "", "");
    run.url = client.url();
    EXPECT_TRUE(client.openConnection());
    try {
        run.setup = client.setupVideo();
    } catch (const RTSPError& error) {
        run.error = error;
    }
    run.session = client.session();
    client.connection()->shutdown();
    EXPECT_EQ(peer.finish(), "");
    run.requests = peer.requests();
    return run;
}

std::string fixture(const char* name)
{
    return test::readFixture(std::string("rtsp/") + name);
}

TEST(RTSPClientTest, VideoSetupWithRealCameras)
{
    struct Case {
        const char* name;
        std::string describe;
        std::string setup;
        // Expected; "{url}" stands for the request address.
        const char* setupURL;
        const char* playURL;
        model::VideoCodec codec;
        const char* session;
        double keepAlive;
        int channel;
    };
    const Case cases[] = {
        {"Dahua: base ends in a query and a slash",
         fixture("retina_dahua_describe_h264_aac_onvif.txt"), fixture("retina_dahua_setup.txt"),
         "rtsp://192.168.5.111:554/cam/realmonitor?channel=1&subtype=1&unicast=true&proto=Onvif/"
         "trackID=0",
         "rtsp://192.168.5.111:554/cam/realmonitor?channel=1&subtype=1&unicast=true&proto=Onvif/",
         model::VideoCodec::h264, "634214675641", 30, 0},
        {"Dahua H.265", fixture("retina_dahua_describe_h265_pcma.txt"),
         fixture("retina_reolink_setup.txt"),
         "rtsp://cam-driveway/cam/realmonitor?channel=1&subtype=2/trackID=0",
         "rtsp://cam-driveway/cam/realmonitor?channel=1&subtype=2/", model::VideoCodec::h265,
         "F8F8E425", 30, 0},
        {"Hikvision: absolute controls with a query, spaces in Session",
         fixture("retina_hikvision_describe.txt"), fixture("retina_hikvision_setup.txt"),
         "rtsp://192.168.5.106:554/Streaming/Channels/101/"
         "trackID=1?transportmode=unicast&profile=Profile_1",
         "rtsp://192.168.5.106:554/Streaming/Channels/101/?transportmode=unicast&profile=Profile_1",
         model::VideoCodec::h264, "708345999", 30, 0},
        {"Hikvision: ssrc with a leading space", fixture("retina_hikvision_describe.txt"),
         fixture("retina_hikvision_setup_ssrc_space.txt"),
         "rtsp://192.168.5.106:554/Streaming/Channels/101/"
         "trackID=1?transportmode=unicast&profile=Profile_1",
         "rtsp://192.168.5.106:554/Streaming/Channels/101/?transportmode=unicast&profile=Profile_1",
         model::VideoCodec::h264, "708886412", 30, 0},
        {"Content-Base without a scheme: the request address is the base",
         fixture("retina_anjvision_describe.txt"), fixture("retina_gw_main_setup_audio.txt"),
         "{url}/trackID=1", "{url}/", model::VideoCodec::h265, "9a90de54", 30, 2},
        {"no Content-Base", fixture("retina_vstarcam_describe.txt"),
         fixture("retina_luckfox_rkipc_setup_tcp.txt"), "{url}/track0", "{url}/",
         model::VideoCodec::h264, "12345678", 30, 0},
        {"Content-Base without a trailing slash", fixture("retina_gw_sub_describe.txt"),
         fixture("retina_gw_sub_setup.txt"),
         "rtsp://192.168.1.110:5049/H264?channel=1&subtype=1&unicast=true&proto=Onvif/video",
         "rtsp://192.168.1.110:5049/H264?channel=1&subtype=1&unicast=true&proto=Onvif/",
         model::VideoCodec::h264, "9b0d0e54", 30, 0},
        {"UDP-only answer to SETUP: channel 0", fixture("retina_h264dvr_describe.txt"),
         fixture("retina_h264dvr_setup_video.txt"), "rtsp://127.0.0.1:554/camera/trackID=3",
         "rtsp://127.0.0.1:554/camera/", model::VideoCodec::h264, "231970", 30, 0},
        {"Content-Location, session time-out 6, control with a leading slash",
         "RTSP/1.0 200 OK\r\nContent-Location: rtsp://cam/loc\r\nContent-Length: 58\r\n\r\n"
         "a=control:/agg\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 h264/90000\r\n",
         "RTSP/1.0 200 OK\r\nSession: s1;timeout=6\r\nTransport: "
         "RTP/AVP/TCP;interleaved=4-5\r\n\r\n",
         "{url}", "rtsp://cam/loc/agg", model::VideoCodec::h264, "s1", 5, 4},
        {"no Session header: keep-alive every 30 s",
         "RTSP/1.0 200 OK\r\nContent-Base: rtsp://cam/b/\r\nContent-Length: 48\r\n\r\n"
         "m=video 0 RTP/AVP 96\na=rtpmap:96 HEVC/90000\na=control:*\n",
         "RTSP/1.0 200 OK\r\n\r\n", "{url}", "rtsp://cam/b/", model::VideoCodec::h265, "", 30, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto run = runSetup({c.describe, c.setup});
        ASSERT_FALSE(run.error) << run.error->message;
        ASSERT_TRUE(run.setup);
        auto expand = [&](std::string text) { return text::replaceAll(text, "{url}", run.url); };
        ASSERT_EQ(run.requests.size(), 2u);
        EXPECT_EQ(requestLine(run.requests[0]), "DESCRIBE " + run.url + " RTSP/1.0");
        EXPECT_EQ(requestHeader(run.requests[0], "Accept"), "application/sdp");
        EXPECT_EQ(requestLine(run.requests[1]), "SETUP " + expand(c.setupURL) + " RTSP/1.0");
        EXPECT_EQ(requestHeader(run.requests[1], "Transport"),
                  "RTP/AVP/TCP;unicast;interleaved=0-1");
        EXPECT_EQ(run.setup->playURL, expand(c.playURL));
        EXPECT_EQ(run.setup->codec, c.codec);
        EXPECT_EQ(run.session.value_or(""), c.session);
        EXPECT_DOUBLE_EQ(run.setup->keepAliveInterval.count(), c.keepAlive);
        EXPECT_EQ(run.setup->videoChannel, c.channel);
        EXPECT_TRUE(run.setup->base.ends_with('/'));
    }

    // The fmtp reaches the play loop (the assembler needs the parameter sets).
    const auto dahua = runSetup({fixture("retina_dahua_describe_h265_pcma.txt"), kOK});
    ASSERT_TRUE(dahua.setup);
    EXPECT_EQ(dahua.setup->fmtp.at("sprop-vps"),
              "QAEMAf//AWAAAAMAsAAAAwAAAwBarAwAAAMABAAAAwAyqA==");
    EXPECT_EQ(dahua.setup->sessionControl, "*");
}

TEST(RTSPClientTest, VideoSetupFailures)
{
    auto describe = [](const std::string& sdp) {
        return "RTSP/1.0 200 OK\r\nContent-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" +
               sdp;
    };
    struct Case {
        const char* name;
        std::vector<std::string> answers;
        const char* message;
        bool retryable;
        std::size_t requests;
    };
    const Case cases[] = {
        {"audio only",
         {describe("v=0\r\nm=audio 0 RTP/AVP 0\r\n")},
         "This stream has no video",
         false,
         1},
        {"empty description", {"RTSP/1.0 200 OK\r\n\r\n"}, "This stream has no video", false, 1},
        {"rtpmap for another payload type",
         {describe("m=video 0 RTP/AVP 96\r\na=rtpmap:97 H264/90000\r\n")},
         "Unsupported video format \u201C\u201D. Set the camera's stream to H.264 or H.265.",
         false,
         1},
        {"MJPEG",
         {describe("m=video 0 RTP/AVP 26\r\na=rtpmap:26 jpeg/90000\r\n")},
         "Unsupported video format \u201Cjpeg\u201D. Set the camera's stream to H.264 or H.265.",
         false,
         1},
        {"DESCRIBE refused",
         {"RTSP/1.0 404 Not Found\r\n\r\n"},
         "Stream not found (404) \u2013 check the brand and channel number",
         false,
         1},
        {"SETUP refused",
         {fixture("retina_reolink_describe.txt"), "RTSP/1.0 453 Not Enough Bandwidth\r\n\r\n"},
         "Not enough bandwidth (453) \u2013 the recorder has too many viewers",
         true,
         2},
        {"SETUP answered 401 twice",
         {fixture("retina_reolink_describe.txt"), unauthorized({"Basic realm=\"x\""})},
         "Wrong username or password",
         false,
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto run = runSetup(c.answers);
        ASSERT_TRUE(run.error);
        EXPECT_EQ(run.error->message, c.message);
        EXPECT_EQ(run.error->retryable, c.retryable);
        EXPECT_EQ(run.requests.size(), c.requests);
    }
}

// Bytes that keep coming, each long before the per-read time-out, must not hold a request for
// ever: a request and its answer end at the exchange limit, whatever shape the trickle takes.
TEST(RTSPClientTest, TrickledAnswersEndAtTheExchangeLimit)
{
    struct Case {
        const char* name;
        std::string head;  // sent at once after the request
        std::string chunk; // then sent again and again, 25 ms apart
    };
    const Case cases[] = {
        {"a header line a byte at a time", "RTSP/1.0 200 OK\r\nCSeq: 1\r\nServer: ", "x"},
        {"a body a byte at a time", "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: 4096\r\n\r\n",
         "v"},
        {"replies to an earlier request", "", "RTSP/1.0 200 OK\r\nCSeq: 0\r\n\r\n"},
        {"interleaved packets instead of an answer", "", std::string("$\x00\x00\x04rtp!", 8)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer([&](PeerConnection& connection) {
            if (!connection.readRequest()) return;
            connection.send(c.head);
            // Ends early once the client has gone: sending then fails.
            for (int i = 0; i < 200; ++i) {
                std::this_thread::sleep_for(25ms);
                connection.send(c.chunk);
            }
        });
        RTSPClient client(peer.url(), "", "", RTSPClient::Timing{300ms});
        ASSERT_TRUE(client.openConnection());
        const auto started = std::chrono::steady_clock::now();
        const auto error = errorOf([&] { client.request("OPTIONS", client.url()); });
        const auto waited = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(error.message, "No complete answer from the camera (timeout)");
        EXPECT_TRUE(error.retryable);
        EXPECT_GE(waited, 290ms);
        EXPECT_LT(waited, 3s);
    }
}

TEST(RTSPClientTest, StopFromAnotherThreadWakesABlockedRequest)
{
    ScriptedPeer peer([](PeerConnection& connection) {
        connection.readRequest();
        connection.waitForClose();
    });
    RTSPClient client(peer.url(), "", "");
    ASSERT_TRUE(client.openConnection());
    std::thread stopper([&] {
        std::this_thread::sleep_for(100ms);
        client.stop();
        client.stop();
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(client.request("OPTIONS", client.url()), RTSPError);
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_TRUE(client.isStopped());

    // Stopped before the connection exists: the connection is not kept.
    RTSPClient early(peer.url(), "", "");
    early.stop();
    ScriptedPeer other([](PeerConnection& connection) { connection.waitForClose(); });
    RTSPClient late(other.url(), "", "");
    late.stop();
    EXPECT_FALSE(late.openConnection());
    EXPECT_EQ(late.connection(), nullptr);
}

} // namespace
} // namespace kestrin::streaming
