// The client against GStreamer's RTSP server: real authentication, SDP, SETUP and PLAY.
#include "streaming/RTSPClient.h"

#include "base/RTSPError.h"
#include "support/GStreamerRTSPServer.h"

#include <gtest/gtest.h>

namespace kestrin::streaming {
namespace {

// Reads interleaved packets until `wanted` RTP packets of `channel` have arrived (bounded by
// a packet count, and by the connection's receive time-out).
int countVideoPackets(TCPConnection& connection, std::uint8_t channel, int wanted)
{
    int found = 0;
    for (int packets = 0; packets < 2000 && found < wanted; ++packets) {
        if (connection.readByte() != '$') continue;
        const auto header = connection.readView(3);
        const auto packetChannel = header[0];
        const std::size_t length = static_cast<std::size_t>(header[1]) << 8 | header[2];
        const auto packet = connection.readView(length);
        if (packetChannel == channel && length >= 12 && (packet[0] >> 6) == 2 &&
            (packet[1] & 0x7F) == 96) {
            ++found;
        }
    }
    return found;
}

struct Case {
    const char* auth;
    const char* codec;
    model::VideoCodec expected;
};

class RTSPClientGStreamerTest : public testing::TestWithParam<Case> {};

TEST_P(RTSPClientGStreamerTest, PlaysWithTheRightPassword)
{
    const auto& c = GetParam();
    test::GStreamerRTSPServer server(c.auth, "admin", "s3cr\u00E9t", c.codec);
    RTSPClient client(server.url(), "admin", "s3cr\u00E9t");
    ASSERT_TRUE(client.openConnection());

    const auto options = client.request("OPTIONS", client.url());
    EXPECT_EQ(options.status, 200);
    EXPECT_NE(options.header("Public").value_or("").find("GET_PARAMETER"), std::string::npos);

    const auto setup = client.setupVideo();
    EXPECT_EQ(setup.codec, c.expected);
    EXPECT_TRUE(client.session().has_value());
    EXPECT_EQ(setup.videoChannel, 0);
    EXPECT_GE(setup.keepAliveInterval.count(), 5);
    EXPECT_LE(setup.keepAliveInterval.count(), 30);
    EXPECT_TRUE(setup.fmtp.contains(c.expected == model::VideoCodec::h264 ? "sprop-parameter-sets"
                                                                          : "sprop-vps"));

    const auto play = client.request("PLAY", setup.playURL, {{"Range", "npt=0.000-"}});
    EXPECT_NO_THROW(RTSPClient::check(play));
    EXPECT_EQ(countVideoPackets(*client.connection(), setup.videoChannel, 5), 5);

    // A keep-alive while the stream runs: its answer comes behind video packets.
    const auto keepAlive = client.request("GET_PARAMETER", setup.playURL);
    EXPECT_EQ(keepAlive.status, 200);
    // OPTIONS, DESCRIBE refused and resent once, then SETUP, PLAY and GET_PARAMETER carrying
    // the accepted credentials from the start.
    EXPECT_EQ(client.cseq(), 6);
}

TEST_P(RTSPClientGStreamerTest, WrongPasswordIsRefused)
{
    const auto& c = GetParam();
    test::GStreamerRTSPServer server(c.auth, "admin", "secret", c.codec);
    // Credentials inside the address this time.
    RTSPClient client("rtsp://admin:wrong@127.0.0.1:" + std::to_string(server.port()) + "/live",
                      "", "");
    ASSERT_TRUE(client.openConnection());
    try {
        client.setupVideo();
        FAIL() << "set-up succeeded with a wrong password";
    } catch (const RTSPError& error) {
        EXPECT_EQ(error.message, "Wrong username or password");
        EXPECT_FALSE(error.retryable);
    }
    // One request without credentials, one retry with them, and no third.
    EXPECT_EQ(client.cseq(), 2);
}

INSTANTIATE_TEST_SUITE_P(Auth, RTSPClientGStreamerTest,
                         testing::Values(Case{"basic", "h264", model::VideoCodec::h264},
                                         Case{"digest", "h264", model::VideoCodec::h264},
                                         Case{"digest", "h265", model::VideoCodec::h265}),
                         [](const auto& param) {
                             return std::string(param.param.auth) + "_" + param.param.codec;
                         });

} // namespace
} // namespace kestrin::streaming
