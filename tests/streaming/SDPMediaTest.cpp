/*
 * Runs parseSDP and parseMedia over captured camera descriptions and small hand-written ones.
 * sdpOf first reduces a fixture to plain SDP text, whatever form it was captured in. The parseSDP
 * tests look at the session control and the one video section that is chosen, the parseMedia tests
 * at the whole list of sections in document order. Where the per-section list of formats is not
 * the subject, firstFormats empties it before the comparison; the tests about formats call
 * parseMedia directly. The tests share no state, and the table-driven ones name the failing row
 * through SCOPED_TRACE.
 */
#include "streaming/SDPMedia.h"
#include "streaming/RTSPResponse.h"

#include "support/Fixtures.h"

#include <gtest/gtest.h>

namespace kestrin::streaming {
namespace {

// The SDP of a fixture: the body of a captured DESCRIBE answer, or the whole file.
// The sections as their first payload type describes them, the list of every format left out
// (the formats have a test of their own).
std::vector<SDPMedia> firstFormats(std::vector<SDPMedia> media)
{
    // The expected sections in the tables leave formats empty, so the parsed ones must be emptied
    // too before the two are compared.
    for (auto& section : media) section.formats.clear();
    return media;
}

// Tells the two kinds of fixture apart by their first bytes: text starting with "RTSP/" is a whole
// answer whose headers must be taken off, anything else is returned unchanged. Tests on captured
// answers therefore depend on readResponse as well as on the SDP parser.
std::string sdpOf(const std::string& name)
{
    const auto bytes = test::readFixture("rtsp/" + name);
    if (!bytes.starts_with("RTSP/")) return bytes;
    // The span only views the bytes, so the string has to outlive the reading of the response.
    MemoryByteStream stream(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    return readResponse(stream).bodyText();
}

struct CameraCase {
    const char* file;
    // No value means the session part has no control line, which is a different result from "*".
    std::optional<std::string> sessionControl;
    int payloadType;
    // Empty when no rtpmap names the payload type.
    const char* encoding;
    const char* control;
    // Null means that the video must have no fmtp parameters at all, and fmtpValue is then not
    // read.
    const char* fmtpKey; // a parameter the camera's decoder set-up depends on
    const char* fmtpValue;
};

TEST(SDPMediaTest, RealCamerasGiveTheirVideoTrack)
{
    // Controls are expected exactly as the camera wrote them, relative or absolute: parseSDP does
    // not join them to the session control. Parameter values keep their case, their commas and
    // their trailing "=" signs.
    const CameraCase cases[] = {
        {"retina_anjvision_describe.txt", "*", 96, "H265", "trackID=1", "sprop-vps",
         "QAEMAf//AUAAAAMAAAMAAAMAAAMAmawJ"},
        {"retina_anpviz_sdp.txt", "*", 96, "H264", "trackID=1", "sprop-parameter-sets",
         "Z01AH5WgLASabAQ=,aO48gA=="},
        {"retina_dahua_describe_h264_aac_onvif.txt", "*", 96, "H264", "trackID=0",
         "sprop-parameter-sets", "Z2QAHqwsaoLA9puCgIKgAAADACAAAAMD0IAA,aO4xshsA"},
        {"retina_dahua_describe_h265_pcma.txt", "*", 98, "H265", "trackID=0", "sprop-pps",
         "RAHA8saNA7NA"},
        {"retina_foscam_describe.txt", "*", 96, "H264", "track1", "sprop-parameter-sets",
         "Z00AH5WoFAFuQA==,aO48gA=="},
        {"retina_geovision_sdp.txt", std::nullopt, 105, "H264",
         "rtsp://192.168.5.237/media/video1/video", "profile-level-id", "4d4032"},
        {"retina_gw_main_describe.txt", "*", 96, "H264", "video", "sprop-parameter-sets",
         "Z00AKpWoHgCJ+WbgICAgQAAAAAE=,aO48gAAAAAE="},
        {"retina_gw_sub_describe.txt", "*", 96, "H264", "video", "sprop-parameter-sets",
         "Z00AHpWoLQ9puAgICBAAAAAB,aO48gAAAAAE="},
        // Trailing space after the rtpmap.
        {"retina_h264dvr_describe.txt", "*", 96, "H264", "trackID=3", "sprop-parameter-sets",
         "Z0IAKZY1QPAET8s3AQEBQAAAAwBAAAAHoQ==,aM4xsg=="},
        // Absolute controls with a query after the track id: used as they stand.
        {"retina_hikvision_describe.txt",
         "rtsp://192.168.5.106:554/Streaming/Channels/101/?transportmode=unicast&profile=Profile_1",
         96, "H264",
         "rtsp://192.168.5.106:554/Streaming/Channels/101/trackID=1?transportmode=unicast&"
         "profile=Profile_1",
         "sprop-parameter-sets", "Z00AKZpkA8ARPyzUBAQFAAADA+gAAOpgBA==,aO48gA=="},
        {"retina_ipcam_describe.txt", "*", 96, "H264", "trackID=1", "sprop-parameter-sets",
         "J00AII1qBQB5oQAAAwABAAADACiE,KO48gA=="},
        {"retina_macrovideo_describe.txt", "*", 96, "H264", "track1", "profile-level-id", "TeAo"},
        // "; profile-level-id=…": the key is trimmed.
        {"retina_missing_content_type_describe.txt", std::nullopt, 96, "H264", "streamid=0",
         "profile-level-id", "64000D"},
        {"retina_reolink_describe.txt", "*", 96, "H264", "trackID=1", "sprop-parameter-sets",
         "Z2QAM6zoAoALWQ==,aO48MA=="},
        {"retina_reolink_describe_control_first.txt", "*", 96, "H264", "trackID=1",
         "profile-level-id", "640033"},
        {"retina_tplink_sdp.txt", std::nullopt, 96, "H265", "track1", "sprop-sps",
         "QgEBAWAAAAMAAAMAAAMAAAMAlqABQCAFof4qtO6JLuaAgA27oADN/mAE"},
        // Two audio sections first.
        {"retina_ubiquiti_sdp.txt", "*", 97, "H264", "trackID=2", "profile-level-id", "4d402a"},
        {"retina_vstarcam_describe.txt", std::nullopt, 96, "H264", "track0", "sprop-parameter-sets",
         "Z00AKp2oHgCJ+WbgICAoAAADAAgAAAMAfCA=,aO48gA=="},
        {"go2rtc_sdp_cv_rtsphandler_sendonly.sdp", "*", 99, "H264", "trackID=1",
         "packetization-mode", "1"},
        {"go2rtc_sdp_h3c_vcp_backchannel_issue1426.sdp", std::nullopt, 105, "H264",
         "rtsp://1.0.1.113/media/video2/video", "sprop-parameter-sets",
         "Z2QAFqw7UFAX/LCAAAH0AABOIEI=,aOqPLA=="},
        {"go2rtc_sdp_hikvision_pcm_audio.sdp", "rtsp://192.168.1.12:554/Streaming/channels/101/",
         96, "H264", "rtsp://192.168.1.12:554/Streaming/channels/101/trackID=1",
         "sprop-parameter-sets", "Z2QAM6wVFKAyAOP5f/AAEAAWyAAAH0AAB1MAIA==,aO48sA=="},
        // MJPEG without an rtpmap: no encoding, so the session refuses the codec.
        {"go2rtc_sdp_live555_mjpeg_vana_issue1278.sdp", "*", 26, "", "track1", nullptr, nullptr},
        {"go2rtc_sdp_mercury.sdp", std::nullopt, 96, "H264", "track1", "sprop-parameter-sets",
         "Z2QAFqzGoCgPaEAAAAMAQAAAB6E=,aOqPLA=="},
        // The video's fmtp comes after the audio section.
        {"go2rtc_sdp_pcma_late_fmtp_webrtc419.sdp", std::nullopt, 96, "H264", "track0",
         "sprop-parameter-sets", "Z0IAH5WoFAFuQA==,aM48gA=="},
        {"go2rtc_sdp_reolink_bc_backchannel.sdp", "*", 96, "H264", "track1", "sprop-parameter-sets",
         "Z2QAM6wVFKAoAPGQ,aO48sA=="},
        // The control line appears twice in the video section; the later one wins.
        {"go2rtc_sdp_rtspserver_webrtc417.sdp", "*", 96, "H264", "track0", "profile-level-id",
         "42001E"},
        {"gortsplib_sdp_aces_backchannel_mediamtx5074.sdp", "*", 96, "H264", "video",
         "sprop-parameter-sets", "Z0IAHp2oKAv+WbgICAgQ,aM48gA=="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto description = parseSDP(sdpOf(c.file));
        EXPECT_EQ(description.sessionControl, c.sessionControl);
        // ASSERT guards the dereference below. It leaves the whole test, so the cameras after a
        // failing one are not checked in that run.
        ASSERT_TRUE(description.video.has_value());
        const auto& video = *description.video;
        EXPECT_EQ(video.payloadType, c.payloadType);
        EXPECT_EQ(video.encoding, c.encoding);
        // Wrapping the expected text in an optional demands a control that is present and equal; a
        // missing one does not pass as an empty string.
        EXPECT_EQ(video.control, std::optional<std::string>(c.control));
        if (c.fmtpKey) {
            // The map's at() throws for a missing key, so its presence is asserted first.
            ASSERT_TRUE(video.fmtp.contains(c.fmtpKey));
            EXPECT_EQ(video.fmtp.at(c.fmtpKey), c.fmtpValue);
        } else {
            EXPECT_TRUE(video.fmtp.empty());
        }
    }
}

// Each row isolates a rule in a few lines of SDP. The whole SDPVideo is compared, so a stray
// parameter or control fails the row, whereas the camera table looks at one chosen parameter. An
// rtpmap has to name the video's payload type to count, but an fmtp line only has to stand in the
// video section.
TEST(SDPMediaTest, VideoTrackRules)
{
    struct Case {
        const char* name;
        const char* sdp;
        std::optional<std::string> sessionControl;
        // No value is expected when the text has no video section; a video line with an unusable
        // payload type still gives a track.
        std::optional<SDPVideo> video;
    };
    // In the fmtp row the text is cut at ";" and each piece at its first "=".
    // "Sprop-Parameter-Sets= Z0IA,aM4= " gives the key "sprop-parameter-sets" and the value
    // "Z0IA,aM4=", whose own final "=" survives. The empty pieces and "novalue", which has no "=",
    // are dropped. The tab before "Packetization-Mode" and the space after it are trimmed from the
    // key.
    const Case cases[] = {
        {"audio first, its attributes ignored",
         "v=0\na=control:*\nm=audio 0 RTP/AVP 96\na=rtpmap:96 H265/90000\na=control:audio\n"
         "a=fmtp:96 config=1\nm=video 0 RTP/AVP 96\na=rtpmap:96 H264/90000\na=control:video\n",
         "*", SDPVideo{96, "H264", "video", {}}},
        {"second video section unused",
         "m=video 0 RTP/AVP 96\na=rtpmap:96 H264/90000\na=control:one\n"
         "m=video 0 RTP/AVP 97\na=rtpmap:97 H265/90000\na=control:two\na=fmtp:97 a=1\n",
         std::nullopt, SDPVideo{96, "H264", "one", {}}},
        {"rtpmap only for another payload type", "m=video 0 RTP/AVP 96\na=rtpmap:97 H264/90000\n",
         std::nullopt, SDPVideo{96, "", std::nullopt, {}}},
        {"lower-case encoding kept as written", "m=video 0 RTP/AVP 96\na=rtpmap:96 h264/90000\n",
         std::nullopt, SDPVideo{96, "h264", std::nullopt, {}}},
        {"missing payload type gives 96", "m=video 0 RTP/AVP\na=rtpmap:96 HEVC/90000\n",
         std::nullopt, SDPVideo{96, "HEVC", std::nullopt, {}}},
        {"non-numeric payload type gives 96", "m=video 0 RTP/AVP smart/1/90000\n", std::nullopt,
         SDPVideo{96, "", std::nullopt, {}}},
        {"fmtp keys lower-cased, values trimmed, junk pieces skipped",
         "m=video 0 RTP/AVP 96\r\na=fmtp:96 Sprop-Parameter-Sets= Z0IA,aM4= "
         ";;novalue;\tPacketization-Mode =1\r\n",
         std::nullopt,
         SDPVideo{96,
                  "",
                  std::nullopt,
                  {{"sprop-parameter-sets", "Z0IA,aM4="}, {"packetization-mode", "1"}}}},
        {"fmtp of another payload type inside the video section still counts",
         "m=video 0 RTP/AVP 96\na=fmtp:97 profile-level-id=42\n", std::nullopt,
         SDPVideo{96, "", std::nullopt, {{"profile-level-id", "42"}}}},
        {"an audio section's own fmtp is not the video's",
         "m=video 0 RTP/AVP 96\nm=audio 0 RTP/AVP 96\na=fmtp:96 config=1188\n", std::nullopt,
         SDPVideo{96, "", std::nullopt, {}}},
        {"spaces around lines and CRLF",
         "  m=video 0  RTP/AVP   96  \r\n  a=control:trackID=1 \r\n", std::nullopt,
         SDPVideo{96, "", "trackID=1", {}}},
        {"no video", "v=0\na=control:*\nm=audio 0 RTP/AVP 0\n", "*", std::nullopt},
        {"empty text", "", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto description = parseSDP(c.sdp);
        EXPECT_EQ(description.sessionControl, c.sessionControl);
        EXPECT_EQ(description.video, c.video);
    }
}

// Covers the whole list, where parseSDP gives the first video section only. Audio and application
// sections are kept, and the direction sets apart two audio sections with the same codec: the one
// whose control is "backchannel" is "sendonly", the camera's own sound "recvonly".
TEST(SDPMediaTest, MediaListOfBackChannelDescriptions)
{
    struct Case {
        const char* file;
        // In the order of the media lines; a missing, extra or moved section fails the comparison.
        std::vector<SDPMedia> media;
    };
    // The values of a section are its media name, payload type, encoding, control, direction and
    // clock rate. The direction is "sendrecv" where the section states none. Payload type 8
    // without an rtpmap still gives PCMA at 8000. A media name such as "application/MERCURY" is
    // kept whole and its section is not dropped.
    const Case cases[] = {
        {"gortsplib_sdp_aces_backchannel_mediamtx5074.sdp",
         {{"video", 96, "H264", "video", "recvonly", 90000},
          {"audio", 0, "PCMU", "audio", "recvonly", 8000},
          {"audio", 0, "PCMU", "backchannel", "sendonly", 8000},
          {"application", 98, "vnd.onvif.metadata", "meta", "recvonly", 90000}}},
        // Two rtpmap lines for the back channel: the later one wins.
        {"go2rtc_sdp_h3c_vcp_backchannel_issue1426.sdp",
         {{"video", 105, "H264", "rtsp://1.0.1.113/media/video2/video", "recvonly", 90000},
          {"audio", 0, "PCMU", "rtsp://1.0.1.113/media/video2/audio1", "recvonly", 8000},
          {"audio", 0, "PCMU", "rtsp://1.0.1.113/media/video2/backchannel", "sendonly", 8000},
          {"application", 107, "vnd.onvif.metadata", "rtsp://1.0.1.113/media/video2/metadata",
           "recvonly", 90000}}},
        {"go2rtc_sdp_reolink_bc_backchannel.sdp",
         {{"video", 96, "H264", "track1", "recvonly", 90000},
          {"audio", 97, "MPEG4-GENERIC", "track2", "recvonly", 16000},
          {"audio", 8, "PCMA", "track3", "sendonly", 8000}}},
        {"go2rtc_sdp_hikvision_pcm_audio.sdp",
         {{"video", 96, "H264", "rtsp://192.168.1.12:554/Streaming/channels/101/trackID=1",
           "recvonly", 90000},
          {"audio", 11, "PCM", "rtsp://192.168.1.12:554/Streaming/channels/101/trackID=2",
           "recvonly", 48000}}},
        // "m=audio 0 RTP/AVP 8<tab> ": the payload type still reads as 8.
        {"retina_vstarcam_describe.txt",
         {{"video", 96, "H264", "track0", "sendrecv", 90000},
          {"audio", 8, "PCMA", "track1", "sendrecv", 8000}}},
        // Payload 8 with no rtpmap.
        {"retina_h264dvr_describe.txt",
         {{"video", 96, "H264", "trackID=3", "sendrecv", 90000},
          {"audio", 8, "PCMA", "trackID=4", "sendrecv", 8000}}},
        {"go2rtc_sdp_mercury.sdp",
         {{"video", 96, "H264", "track1", "sendrecv", 90000},
          {"audio", 8, "PCMA", "track2", "sendrecv", 8000},
          {"application/MERCURY", 0, "PCMU", "track3", "sendrecv", 8000}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(firstFormats(parseMedia(sdpOf(c.file))), c.media);
    }
}

TEST(SDPMediaTest, MediaLineEdgeCases)
{
    // Attributes before the first media line belong to the session and must not create a section,
    // not even a direction.
    EXPECT_TRUE(parseMedia("v=0\na=control:*\na=sendonly\n").empty());
    // Three media lines, none with a usable payload type; parseMedia then takes 0, where parseSDP
    // takes 96 for its video. The attributes after each line apply to that section alone.
    const auto media = firstFormats(
        parseMedia("m=\nm=audio 0 RTP/AVP\na=rtpmap:0 L16/16000/1\nm=audio 0 RTP/AVP x\n"
                   "a=rtpmap:x PCMA/8000\na=rtpmap:0 L16/abc\na=inactive\na=sendonly extra\n"));
    // Stops here if a section is missing, since the checks below index the list.
    ASSERT_EQ(media.size(), 3u);
    // Even a bare "m=" makes a section: an empty name, and the defaults of payload type 0, PCMU at
    // 8000.
    EXPECT_EQ(media[0], (SDPMedia{"", 0, "PCMU", std::nullopt, "sendrecv", 8000}));
    // The missing payload type counts as 0, so the rtpmap for 0 matches and replaces both PCMU and
    // its clock rate.
    EXPECT_EQ(media[1], (SDPMedia{"audio", 0, "L16", std::nullopt, "sendrecv", 16000}));
    // A rate that is not a number still lets the encoding through, so L16 is paired with the
    // default 8000. "sendonly extra" is not an exact direction, so the earlier "inactive" stands.
    EXPECT_EQ(media[2], (SDPMedia{"audio", 0, "L16", std::nullopt, "inactive", 8000}));
}

// Dahua door stations offer their back channel in several formats, AAC first; each payload type
// of the media line is listed with its own rtpmap, the static G.711 ones named without one.
TEST(SDPMediaTest, EveryPayloadTypeOfASectionIsListed)
{
    // The list follows the order of the media line, not of the rtpmap lines. "x" is dropped as it
    // is no number, the rtpmap for 96 has no listed type to belong to, and "L16/0" does not
    // displace the earlier 16000 for 97.
    const auto media = parseMedia(
        "m=audio 0 RTP/AVP 104 102 8 97 0 x\r\na=rtpmap:104 MPEG4-GENERIC/16000/1\r\n"
        "a=rtpmap:102 MPEG4-GENERIC/8000/1\r\na=rtpmap:97 L16/16000\r\na=rtpmap:97 L16/0\r\n"
        "a=rtpmap:96 L16/44100\r\na=sendonly\r\nm=audio 0 RTP/AVP 0\r\n");
    ASSERT_EQ(media.size(), 2u);
    // The section's own payload type and encoding are those of the first type listed, here 104
    // rather than 102.
    EXPECT_EQ(media[0].payloadType, 104);
    EXPECT_EQ(media[0].encoding, "MPEG4-GENERIC");
    EXPECT_EQ(media[0].formats, (std::vector<SDPFormat>{{104, "MPEG4-GENERIC", 16000},
                                                        {102, "MPEG4-GENERIC", 8000},
                                                        {8, "PCMA", 8000},
                                                        {97, "L16", 16000},
                                                        {0, "PCMU", 8000}}));
    // The second section starts afresh and inherits none of the formats above it.
    EXPECT_EQ(media[1].formats, (std::vector<SDPFormat>{{0, "PCMU", 8000}}));
}

// A zero clock rate from a door station's rtpmap once reached the talk session's sample rates.
TEST(SDPMediaTest, RTPMapWithoutAPositiveClockRateIsSkipped)
{
    // A skipped line has no effect at all: its encoding is not taken either. For payload type 0
    // the static PCMU therefore remains instead of L16, and for 97, which has no static meaning,
    // the encoding stays empty. The 8000 in those rows is the default clock rate.
    const struct {
        const char* name;
        const char* sdp;
        SDPMedia expected;
    } cases[] = {
        {"zero on a static payload type",
         "m=audio 0 RTP/AVP 0\na=rtpmap:0 L16/0\n",
         {"audio", 0, "PCMU", std::nullopt, "sendrecv", 8000}},
        {"zero with channels",
         "m=audio 0 RTP/AVP 97\na=rtpmap:97 L16/0/1\n",
         {"audio", 97, "", std::nullopt, "sendrecv", 8000}},
        {"negative",
         "m=audio 0 RTP/AVP 97\na=rtpmap:97 L16/-16000\n",
         {"audio", 97, "", std::nullopt, "sendrecv", 8000}},
        {"an earlier usable rtpmap stands",
         "m=audio 0 RTP/AVP 97\na=rtpmap:97 L16/16000/1\na=rtpmap:97 L16/0\n",
         {"audio", 97, "L16", std::nullopt, "sendrecv", 16000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Comparing with a list of one also checks that the text gave exactly one section.
        EXPECT_EQ(firstFormats(parseMedia(c.sdp)), std::vector{c.expected});
    }
}

} // namespace
} // namespace kestrin::streaming

namespace kestrin::streaming {
namespace {

// AAC needs its channel count and fmtp per payload type; a line for a type the section does not
// list belongs to no format.
TEST(SDPMediaTest, FormatsKeepChannelsAndParameters)
{
    // Here an fmtp line goes to the format with its payload type, so the one for 99 is lost. For
    // 97 the key "Mode" is lower-cased but the value "AAC-hbr" keeps its case. The channel count 0
    // for 98 is read as 1; unlike a zero clock rate, it does not discard the line.
    const auto media = parseMedia(
        "m=audio 0 RTP/AVP 97 98 0\r\na=rtpmap:97 MPEG4-GENERIC/16000/2\r\n"
        "a=fmtp:97 Mode=AAC-hbr; config=1410 \r\na=rtpmap:98 MP4A-LATM/16000/0\r\n"
        "a=fmtp:98 cpresent=0\r\na=fmtp:99 config=ff\r\n");
    ASSERT_EQ(media.size(), 1u);
    EXPECT_EQ(media[0].formats,
              (std::vector<SDPFormat>{
                  {97, "MPEG4-GENERIC", 16000, 2, {{"mode", "AAC-hbr"}, {"config", "1410"}}},
                  {98, "MP4A-LATM", 16000, 1, {{"cpresent", "0"}}},
                  {0, "PCMU", 8000, 1, {}}}));
}

} // namespace
} // namespace kestrin::streaming
