/*
 * Feeds session descriptions through parseMedia() and ListenAudio::choose() and compares the whole
 * choice with an expected one. The descriptions differ in codec, rate, channels, format parameters
 * and direction, so the table fixes which audio section and which payload type win. It also
 * separates a description with nothing to listen to from one whose audio is offered but cannot be
 * decoded. Two helpers build the expected tracks, leaving at their defaults the fields a codec
 * does not use.
 */
#include "streaming/ListenAudio.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrin::streaming {
namespace {

using Codec = ListenAudio::Codec;
using Offer = ListenOffer;

// Arguments left out mean that the track has no config and zero header widths, as for G.711 and
// L16. The AAC cases pass all of them: config=1408 is expected as the bytes 0x14 0x08, with a size
// width of 13 and an index width of 3.
ListenAudio audio(int payloadType, Codec codec, int rate, int channels, const char* control,
                  std::vector<std::uint8_t> config = {}, int size = 0, int index = 0)
{
    ListenAudio result;
    result.payloadType = payloadType;
    result.codec = codec;
    result.rate = rate;
    result.channels = channels;
    // A null control leaves the field at its default, for sections that carry no a=control line.
    if (control != nullptr) result.control = control;
    result.config = std::move(config);
    result.sizeLength = size;
    // One argument serves both index widths, because the AAC cases expect them equal: 3 and 3 for
    // hbr, 2 and 2 for lbr.
    result.indexLength = result.indexDeltaLength = index;
    return result;
}

ListenAudio g726(int payloadType, Codec codec, int bits)
{
    // The expected G.726 tracks are all 8000 Hz mono without a control, so only the packing and
    // the bits per sample vary. The bits follow from the bit rate: 32 kbit/s over 8000 samples per
    // second is 4, and 24 kbit/s is 3.
    ListenAudio result = audio(payloadType, codec, 8000, 1, nullptr);
    result.bitsPerSample = bits;
    return result;
}

// Put in front of an audio section, this shows that the choice passes over video and does not take
// its control, stream=0, for the audio's. It ends in a line break, so a section can be appended
// directly.
constexpr const char* kVideo = "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                               "a=control:stream=0\r\n";

TEST(ListenAudioTest, TrackChoiceFromDescriptions)
{
    // Cases that leave something out pin what fills the gap. Payload type 0 needs no rtpmap to be
    // PCMU, and an rtpmap claiming 16000 still gives 8000. AAC-hbr without widths gets 13 and 3,
    // while an explicit sizelength=6 contradicts the mode and makes the track unsupported. With
    // the formats 18 and 0 in one section, G729 is skipped and 0 is chosen.
    const struct {
        const char* name;
        std::string sdp;
        // An empty initialiser stands for no audio to listen to: video only, or only sendonly or
        // inactive sections. That differs from Offer::unsupported without a track, where a section
        // was on offer but none of its formats could be used.
        ListenChoice expected;
    } cases[] = {
        {"video only", kVideo, {}},
        {"G.711 A-law of the lab",
         std::string(kVideo) +
             "m=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\na=control:stream=1\r\n",
         {Offer::supported, audio(8, Codec::pcma, 8000, 1, "stream=1")}},
        {"static µ-law without rtpmap, rate forced to 8000",
         "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/16000\r\n",
         {Offer::supported, audio(0, Codec::pcmu, 8000, 1, nullptr)}},
        {"L16 at its clock rate",
         "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 L16/44100/1\r\na=control:trackID=2\r\n",
         {Offer::supported, audio(97, Codec::l16, 44100, 1, "trackID=2")}},
        {"L16 stereo is not read",
         "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 L16/44100/2\r\n",
         {Offer::unsupported, std::nullopt}},
        {"L16 below the lowest rate",
         "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 L16/4000\r\n",
         {Offer::unsupported, std::nullopt}},
        {"AAC-hbr of the lab (GStreamer)",
         std::string(kVideo) +
             "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/16000/1\r\n"
             "a=fmtp:97 streamtype=5;profile-level-id=2;mode=AAC-hbr;config=1408;sizelength=13;"
             "indexlength=3;indexdeltalength=3\r\na=control:stream=1\r\n",
         {Offer::supported, audio(97, Codec::aacHBR, 16000, 1, "stream=1", {0x14, 0x08}, 13, 3)}},
        {"AAC-hbr, mode in other case and widths left to the mode",
         "m=audio 0 RTP/AVP 104\r\na=rtpmap:104 mpeg4-generic/48000/2\r\n"
         "a=fmtp:104 Mode=aac-HBR; Config=1190\r\n",
         {Offer::supported, audio(104, Codec::aacHBR, 48000, 2, nullptr, {0x11, 0x90}, 13, 3)}},
        {"AAC-lbr",
         "m=audio 0 RTP/AVP 96\r\na=rtpmap:96 MPEG4-GENERIC/8000/1\r\n"
         "a=fmtp:96 mode=AAC-lbr;config=1588;sizelength=6;indexlength=2;indexdeltalength=2\r\n",
         {Offer::supported, audio(96, Codec::aacLBR, 8000, 1, nullptr, {0x15, 0x88}, 6, 2)}},
        {"AAC-hbr with the widths of another mode",
         "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/16000/1\r\n"
         "a=fmtp:97 mode=AAC-hbr;config=1408;sizelength=6\r\n",
         {Offer::unsupported, std::nullopt}},
        {"mpeg4-generic without a config",
         "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/16000/1\r\na=fmtp:97 mode=AAC-hbr\r\n",
         {Offer::unsupported, std::nullopt}},
        {"mpeg4-generic with a config that is not hexadecimal",
         "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/16000/1\r\n"
         "a=fmtp:97 mode=AAC-hbr;config=14g8\r\n",
         {Offer::unsupported, std::nullopt}},
        {"mpeg4-generic in a mode that is not AAC (CELP)",
         "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/16000/1\r\n"
         "a=fmtp:97 mode=CELP-cbr;config=1408\r\n",
         {Offer::unsupported, std::nullopt}},
        {"LATM with its StreamMuxConfig out of band",
         "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MP4A-LATM/16000/1\r\n"
         "a=fmtp:97 profile-level-id=15;object=2;cpresent=0;config=400028103FC0\r\n",
         {Offer::supported,
          audio(97, Codec::latm, 16000, 1, nullptr, {0x40, 0x00, 0x28, 0x10, 0x3f, 0xc0})}},
        {"LATM with its config in the stream is not read",
         "m=audio 0 RTP/AVP 98\r\na=rtpmap:98 MP4A-LATM/32000/2\r\n",
         {Offer::unsupported, std::nullopt}},
        {"LATM out of band without its config",
         "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MP4A-LATM/16000/1\r\na=fmtp:97 cpresent=0\r\n",
         {Offer::unsupported, std::nullopt}},
        {"G.726 at 32 kbit/s, packed as RTP packs it",
         "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 G726-32/8000\r\n",
         {Offer::supported, g726(97, Codec::g726, 4)}},
        {"G.726 at 24 kbit/s, packed as AAL2 packs it",
         "m=audio 0 RTP/AVP 98\r\na=rtpmap:98 AAL2-G726-24/8000\r\n",
         {Offer::supported, g726(98, Codec::g726AAL2, 3)}},
        {"G.726 at a rate or bit rate it does not have",
         "m=audio 0 RTP/AVP 97 98\r\na=rtpmap:97 G726-32/16000\r\na=rtpmap:98 G726-48/8000\r\n",
         {Offer::unsupported, std::nullopt}},
        {"the first decodable format of the section",
         "m=audio 0 RTP/AVP 18 0\r\na=rtpmap:18 G729/8000\r\n",
         {Offer::supported, audio(0, Codec::pcmu, 8000, 1, nullptr)}},
        // Door stations offer their back channel as a sendonly section, sometimes first.
        {"the ONVIF back channel is not listened to",
         "m=audio 0 RTP/AVP 8\r\na=control:trackID=5\r\na=sendonly\r\n"
         "m=audio 0 RTP/AVP 0\r\na=control:trackID=4\r\na=recvonly\r\n",
         {Offer::supported, audio(0, Codec::pcmu, 8000, 1, "trackID=4")}},
        {"a back channel alone is nothing to listen to",
         std::string(kVideo) + "m=audio 0 RTP/AVP 8\r\na=sendonly\r\n",
         {}},
        {"an inactive section is passed over", "m=audio 0 RTP/AVP 8\r\na=inactive\r\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The comparison covers the offer and the track together, so a wrong width, config byte or
        // control fails the case even when the codec is right.
        EXPECT_EQ(ListenAudio::choose(parseMedia(c.sdp)), c.expected);
    }
}

} // namespace
} // namespace kestrin::streaming
