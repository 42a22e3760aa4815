// The client against the device lab: GStreamer's RTSP server behind vendor address schemes,
// with Basic, Digest or both offered, so authentication, DESCRIBE, SETUP and PLAY meet a real
// third-party implementation.
#include "streaming/RTSPClient.h"

#include "base/RTSPError.h"
#include "support/LabProcess.h"

#include <gtest/gtest.h>

namespace kestrin::streaming {
namespace {

using test::LabProcess;

// Reads interleaved packets until `wanted` RTP packets of `channel` with payload type
// `payloadType` have arrived (bounded by a packet count and the receive time-out).
int countVideoPackets(TCPConnection& connection, std::uint8_t channel, int payloadType, int wanted)
{
    int found = 0;
    for (int packets = 0; packets < 5000 && found < wanted; ++packets) {
        if (connection.readByte() != '$') continue;
        const auto header = connection.readView(3);
        const auto packetChannel = header[0];
        const std::size_t length = static_cast<std::size_t>(header[1]) << 8 | header[2];
        const auto packet = connection.readView(length);
        if (packetChannel == channel && length >= 12 && (packet[0] >> 6) == 2 &&
            (packet[1] & 0x7F) == payloadType) {
            ++found;
        }
    }
    return found;
}

struct Case {
    const char* name;
    const char* device; // lab device description after "cam="
    const char* scheme; // "Digest" or "Basic": what the client must have answered with
    model::VideoCodec codec;
};

class RTSPClientLabTest : public testing::TestWithParam<Case>
{
};

TEST_P(RTSPClientLabTest, PlaysWithTheRightPassword)
{
    const auto& c = GetParam();
    LabProcess lab({"--device", std::string("cam=") + c.device});
    const auto& device = lab.device("cam");
    const std::string url = device["streams"]["1"]["sub"];
    RTSPClient client(url, device["username"], device["password"]);
    ASSERT_TRUE(client.openConnection());

    const auto options = client.request("OPTIONS", client.url());
    EXPECT_EQ(options.status, 200);

    const auto setup = client.setupVideo();
    EXPECT_EQ(setup.codec, c.codec);
    EXPECT_TRUE(client.session().has_value());
    EXPECT_TRUE(setup.fmtp.contains(c.codec == model::VideoCodec::h264 ? "sprop-parameter-sets"
                                                                       : "sprop-vps"));
    const auto play = client.request("PLAY", setup.playURL, {{"Range", "npt=0.000-"}});
    EXPECT_NO_THROW(RTSPClient::check(play));

    // The video arrives on the channel the SETUP answer named, with the SDP's payload type.
    const auto video = parseSDP(
        client.request("DESCRIBE", client.url(), {{"Accept", "application/sdp"}}).bodyText());
    ASSERT_TRUE(video.video);
    EXPECT_EQ(
        countVideoPackets(*client.connection(), setup.videoChannel, video.video->payloadType, 5),
        5);

    // What the device saw: one refused DESCRIBE, then every request with credentials of the
    // expected scheme, SETUP to the track address behind the base (query kept).
    const auto requests = lab.get("/devices/cam/rtsp")["requests"];
    std::vector<std::string> methods;
    for (const auto& request : requests)
        methods.push_back(request["method"]);
    ASSERT_GE(methods.size(), 5u);
    EXPECT_EQ(methods[1], "DESCRIBE");
    EXPECT_EQ(requests[1]["status"], 401);
    EXPECT_EQ(methods[2], "DESCRIBE");
    for (std::size_t i = 2; i < requests.size(); ++i) {
        SCOPED_TRACE(methods[i]);
        EXPECT_EQ(requests[i]["status"], 200);
        const std::string authorization = requests[i].value("authorization", "");
        EXPECT_TRUE(authorization.starts_with(c.scheme)) << authorization;
    }
    const std::string setupURI = requests[3]["uri"];
    EXPECT_TRUE(setupURI.starts_with(setup.base)) << setupURI;
    EXPECT_EQ(requests[3]["transport"], "RTP/AVP/TCP;unicast;interleaved=0-1");
}

TEST_P(RTSPClientLabTest, WrongPasswordIsRefused)
{
    const auto& c = GetParam();
    LabProcess lab({"--device", std::string("cam=") + c.device});
    const auto& device = lab.device("cam");
    const std::string url = device["streams"]["1"]["sub"];
    RTSPClient client(url, device["username"], "not-the-password");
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

INSTANTIATE_TEST_SUITE_P(Devices, RTSPClientLabTest,
                         testing::Values(Case{"DahuaDigest", "dahua-camera,auth=digest,fps=5",
                                              "Digest", model::VideoCodec::h264},
                                         Case{"HikvisionBasicH265",
                                              "hikvision-camera,auth=basic,codec=h265,fps=5",
                                              "Basic", model::VideoCodec::h265}),
                         [](const auto& param) { return std::string(param.param.name); });

} // namespace
} // namespace kestrin::streaming
