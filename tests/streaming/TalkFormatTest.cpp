/*
 * Checks the conversion between 16-bit samples and A-law, mu-law and L16 payloads, and how a
 * format is picked from an SDP media section. G.711 is tested exhaustively: kLaws pairs each law's
 * functions with FFmpeg's decoder and with intervals computed from the segment structure, and
 * three tests loop over it for decoding, round trips and encoding. The remaining tests use tables
 * of SDP sections and short payloads with known bytes.
 */
#include "streaming/TalkFormat.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
}

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace kestrin::streaming {
namespace {

// All 256 codes decoded by FFmpeg's own G.711 decoder, the independent reference.
std::vector<std::int16_t> decodeWithFFmpeg(AVCodecID codecID)
{
    const AVCodec* codec = avcodec_find_decoder(codecID);
    if (codec == nullptr) return {};
    std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> context(
        avcodec_alloc_context3(codec), [](AVCodecContext* c) { avcodec_free_context(&c); });
    context->sample_rate = 8000;
    av_channel_layout_default(&context->ch_layout, 1);
    if (avcodec_open2(context.get(), codec, nullptr) < 0) return {};

    std::unique_ptr<AVPacket, void (*)(AVPacket*)> packet(av_packet_alloc(),
                                                          [](AVPacket* p) { av_packet_free(&p); });
    std::unique_ptr<AVFrame, void (*)(AVFrame*)> frame(av_frame_alloc(),
                                                       [](AVFrame* f) { av_frame_free(&f); });
    if (av_new_packet(packet.get(), 256) < 0) return {};
    // Code n sits at byte n, so sample n of the decoded frame is the value of code n.
    for (int code = 0; code < 256; ++code)
        packet->data[code] = static_cast<std::uint8_t>(code);
    if (avcodec_send_packet(context.get(), packet.get()) < 0) return {};
    if (avcodec_receive_frame(context.get(), frame.get()) < 0) return {};
    // The cast below is valid only for 16-bit samples, and fewer than 256 would break the
    // one-to-one mapping. The failure checks here return an empty vector, which the callers' size
    // checks catch.
    if (frame->format != AV_SAMPLE_FMT_S16 || frame->nb_samples != 256) return {};
    const auto* samples = reinterpret_cast<const std::int16_t*>(frame->data[0]);
    // Copied, because the frame that owns the samples is freed on return.
    return std::vector<std::int16_t>(samples, samples + 256);
}

// The inputs a code stands for, built from the segment structure of G.711 (eight segments of
// sixteen equal steps per sign) rather than from the encoder's shifts and searches.
struct Interval {
    int low;
    int high; // inclusive; below `low` for a code no input reaches
};

// XOR with 0x55 undoes the bit inversion of A-law, leaving sign, segment and step; a set sign bit
// means positive. 0xD5 becomes 0x80, segment 0 and step 0, so magnitudes 0 to 1 and inputs 0 to
// 15. 0x2A becomes 0x7F, segment 7 and step 15, so magnitudes 3968 to 4095 and, on the negative
// side, inputs −32768 to −31745.
Interval aLawInterval(std::uint8_t code)
{
    const int bits = code ^ 0x55;
    const int segment = (bits >> 4) & 7;
    const int step = (bits & 0x0F);
    // 13-bit magnitudes: segment 0 has steps of 2 from 0, segment s ≥ 1 steps of 2^s from 2^(s+4).
    const int low13 = segment == 0 ? step * 2 : (16 + step) << segment;
    const int high13 = segment == 0 ? step * 2 + 1 : ((17 + step) << segment) - 1;
    // The 13-bit value is the input without its low three bits, hence the factor 8 and the 7 at
    // the upper end.
    if ((bits & 0x80) != 0) return {low13 * 8, high13 * 8 + 7};
    // Negative samples use the one's complement: magnitude m stands for the 13-bit value −m−1.
    return {(-high13 - 1) * 8, (-low13 - 1) * 8 + 7};
}

// mu-law codes are stored inverted, and a clear sign bit after undoing that means positive. 0xFE
// gives segment 0 and step 1, magnitudes 1 to 2 and inputs 4 to 11. 0x7F has only magnitude 0 on
// the negative side; raising its low end to 1 gives low 0 and high −1, the empty interval.
Interval muLawInterval(std::uint8_t code)
{
    const int bits = ~code & 0xFF;
    const int segment = (bits >> 4) & 7;
    const int step = bits & 0x0F;
    // Biased 14-bit magnitudes (magnitude + 33): segment s has steps of 2^(s+1) from 2^(s+5).
    int lowMagnitude = std::max(0, ((16 + step) << (segment + 1)) - 33);
    // The next step's start less the bias of 33, less 1 because the bound is inclusive.
    int highMagnitude = ((17 + step) << (segment + 1)) - 34;
    // Everything beyond the last step is clipped into it.
    if (segment == 7 && step == 15) highMagnitude = 8192;
    // The clipped last step would reach 8192 × 4 + 3 = 32771, past the 16-bit range.
    if ((bits & 0x80) == 0) return {lowMagnitude * 4, std::min(highMagnitude * 4 + 3, 32767)};
    lowMagnitude = std::max(lowMagnitude, 1); // a magnitude of 0 is never negative
    return {-highMagnitude * 4, -lowMagnitude * 4 + 3};
}

struct Law {
    const char* name;
    AVCodecID ffmpegCodec;
    std::uint8_t (*encode)(std::int16_t);
    std::int16_t (*decode)(std::uint8_t);
    Interval (*interval)(std::uint8_t);
    std::optional<std::uint8_t> negativeZero; // decodes to 0, which encodes as positive zero
    std::uint8_t positiveZero;
};

const Law kLaws[] = {
    {"A-law", AV_CODEC_ID_PCM_ALAW, encodeALaw, decodeALaw, aLawInterval, std::nullopt, 0xD5},
    {"mu-law", AV_CODEC_ID_PCM_MULAW, encodeMuLaw, decodeMuLaw, muLawInterval, 0x7F, 0xFF},
};

TEST(TalkFormatTest, G711DecodesEveryCodeAsFFmpegDoes)
{
    for (const auto& law : kLaws) {
        SCOPED_TRACE(law.name);
        const auto reference = decodeWithFFmpeg(law.ffmpegCodec);
        ASSERT_EQ(reference.size(), 256u) << "FFmpeg could not decode";
        for (int code = 0; code < 256; ++code) {
            SCOPED_TRACE(code);
            EXPECT_EQ(law.decode(static_cast<std::uint8_t>(code)), reference[std::size_t(code)]);
        }
    }
}

TEST(TalkFormatTest, G711CodesRoundTrip)
{
    for (const auto& law : kLaws) {
        SCOPED_TRACE(law.name);
        for (int code = 0; code < 256; ++code) {
            SCOPED_TRACE(code);
            const auto byte = static_cast<std::uint8_t>(code);
            // Comparing a byte with an empty optional gives false, so each A-law code must come
            // back unchanged. For mu-law, 0x7F decodes to 0 and returns as 0xFF.
            const auto expected = byte == law.negativeZero ? law.positiveZero : byte;
            EXPECT_EQ(law.encode(law.decode(byte)), expected);
        }
    }
}

// Each code's interval holds FFmpeg's value for that code, the intervals cover every 16-bit
// input exactly once, and the encoder picks the code whose interval holds the input.
TEST(TalkFormatTest, G711EncodesEveryInputIntoItsQuantizationInterval)
{
    for (const auto& law : kLaws) {
        SCOPED_TRACE(law.name);
        const auto reference = decodeWithFFmpeg(law.ffmpegCodec);
        ASSERT_EQ(reference.size(), 256u);
        // The code that claims each input, indexed by input + 32768; −1 means not claimed yet.
        std::vector<int> owner(65'536, -1);
        for (int code = 0; code < 256; ++code) {
            SCOPED_TRACE(code);
            const auto interval = law.interval(static_cast<std::uint8_t>(code));
            // Only mu-law's negative zero may have no inputs. A-law has no such code, so an empty
            // interval there fails the comparison.
            if (interval.high < interval.low) {
                EXPECT_EQ(static_cast<std::uint8_t>(code), law.negativeZero);
                continue;
            }
            EXPECT_GE(reference[std::size_t(code)], interval.low);
            EXPECT_LE(reference[std::size_t(code)], interval.high);
            for (int input = interval.low; input <= interval.high; ++input) {
                auto& slot = owner[std::size_t(input + 32'768)];
                EXPECT_EQ(slot, -1) << "input " << input << " in two intervals";
                slot = code;
            }
        }
        int mismatches = 0;
        for (int input = -32'768; input <= 32'767; ++input) {
            // An input in no interval still has −1 here, which no 8-bit code equals, so gaps show
            // up as mismatches too.
            const int expected = owner[std::size_t(input + 32'768)];
            const int got = law.encode(static_cast<std::int16_t>(input));
            if (got != expected && ++mismatches <= 10) {
                ADD_FAILURE() << "input " << input << " encodes as " << got << ", expected "
                              << expected;
            }
        }
        EXPECT_EQ(mismatches, 0);
    }
}

TEST(TalkFormatTest, FormatOfAMediaSection)
{
    struct Case {
        const char* encoding;
        int clockRate;
        std::optional<TalkFormat> expected;
    };
    // Encoding names match whatever their case. L16 keeps its own clock rate when that is usable,
    // whereas G.711 ignores the stated one.
    const Case cases[] = {
        {"PCMA", 8000, TalkFormat{TalkFormat::Kind::pcma, 8000}},
        {"pcmu", 8000, TalkFormat{TalkFormat::Kind::pcmu, 8000}},
        {"PCMA", 16000, TalkFormat{TalkFormat::Kind::pcma, 8000}}, // G.711 is always 8 kHz
        {"L16", 16000, TalkFormat{TalkFormat::Kind::l16, 16000}},
        {"l16", 44100, TalkFormat{TalkFormat::Kind::l16, 44100}},
        {"L16", 8000, TalkFormat{TalkFormat::Kind::l16, 8000}},
        {"L16", 48000, TalkFormat{TalkFormat::Kind::l16, 48000}},
        // Rates the audio side cannot run at are no format of ours.
        {"L16", 96000, std::nullopt},
        {"L16", 4000, std::nullopt},
        {"MPEG4-GENERIC", 16000, std::nullopt},
        {"G726-32", 8000, std::nullopt},
        {"", 8000, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.encoding) + "/" + std::to_string(c.clockRate));
        SDPMedia media;
        media.kind = "audio";
        media.encoding = c.encoding;
        media.clockRate = c.clockRate;
        EXPECT_EQ(TalkFormat::from(media), c.expected);
    }
}

// Among a section's formats: A-law, then μ-law, then L16, whatever the order of the media line.
TEST(TalkFormatTest, ChoosesAmongTheFormatsOfASection)
{
    struct Case {
        const char* name;
        std::vector<SDPFormat> formats;
        std::optional<TalkChoice> expected;
    };
    const TalkFormat pcma{TalkFormat::Kind::pcma, 8000};
    const TalkFormat pcmu{TalkFormat::Kind::pcmu, 8000};
    const Case cases[] = {
        {"Dahua, AAC first",
         {{104, "MPEG4-GENERIC", 16000}, {102, "MPEG4-GENERIC", 8000}, {8, "PCMA", 8000},
          {97, "L16", 16000}, {0, "PCMU", 8000}},
         TalkChoice{8, pcma}},
        {"mu-law before L16", {{97, "L16", 16000}, {0, "PCMU", 8000}}, TalkChoice{0, pcmu}},
        {"L16 at a usable rate after one that is not",
         {{96, "L16", 96000}, {97, "L16", 16000}},
         TalkChoice{97, {TalkFormat::Kind::l16, 16000}}},
        {"nothing usable", {{104, "MPEG4-GENERIC", 16000}, {96, "L16", 96000}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SDPMedia media;
        media.kind = "audio";
        // The section's own fields repeat its first format. In the first case that is
        // MPEG4-GENERIC, which gives no format by itself, so choose() has to look through the
        // list.
        media.payloadType = c.formats.front().payloadType;
        media.encoding = c.formats.front().encoding;
        media.clockRate = c.formats.front().clockRate;
        media.formats = c.formats;
        EXPECT_EQ(TalkFormat::choose(media), c.expected);
    }
}

TEST(TalkFormatTest, PayloadsConvertSampleBySample)
{
    const std::array<std::int16_t, 4> samples = {0, -1, 0x1234, -32768};
    const TalkFormat l16{TalkFormat::Kind::l16, 16000};
    // L16 is sent high byte first: 0x1234 becomes 0x12, 0x34 and −32768 becomes 0x80, 0x00.
    const std::vector<std::uint8_t> bigEndian = {0x00, 0x00, 0xFF, 0xFF, 0x12, 0x34, 0x80, 0x00};
    EXPECT_EQ(l16.encode(samples), bigEndian);
    EXPECT_EQ(l16.decode(bigEndian), std::vector<std::int16_t>(samples.begin(), samples.end()));
    // An odd last byte is no sample.
    const std::vector<std::uint8_t> odd = {0x12, 0x34, 0x56};
    EXPECT_EQ(l16.decode(odd), std::vector<std::int16_t>{0x1234});

    const TalkFormat pcma{TalkFormat::Kind::pcma, 8000};
    const TalkFormat pcmu{TalkFormat::Kind::pcmu, 8000};
    const std::array<std::int16_t, 2> zeroAndMinusOne = {0, -1};
    // −1 lies in A-law's interval from −16 to −1, the one for 0x55. In mu-law it becomes 0x7E,
    // because no input reaches 0x7F.
    EXPECT_EQ(pcma.encode(zeroAndMinusOne), (std::vector<std::uint8_t>{0xD5, 0x55}));
    EXPECT_EQ(pcmu.encode(zeroAndMinusOne), (std::vector<std::uint8_t>{0xFF, 0x7E}));
    EXPECT_EQ(pcmu.decode(std::vector<std::uint8_t>{0xFF, 0x00}),
              (std::vector<std::int16_t>{0, -32124}));
    // A-law has no exact zero: a code decodes to the middle of its interval, 8 for inputs 0 to 15
    // and −32256 for the lowest one.
    EXPECT_EQ(pcma.decode(std::vector<std::uint8_t>{0xD5, 0x2A}),
              (std::vector<std::int16_t>{8, -32256}));
    EXPECT_TRUE(pcmu.encode({}).empty());
}

} // namespace
} // namespace kestrin::streaming
