/*
 * Checks the decoder for received audio by encoding sines with FFmpeg, wrapping the result as RTP
 * payloads and decoding them again. The helpers build each layer: encoders give the raw units,
 * hbrPayload and latmPayload frame them, and streamMuxConfig writes the LATM configuration bit by
 * bit. Tests then compare the number of samples and the pitch that toneOf measures. Three outcomes
 * are kept apart: create returns null for a format it refuses, decode returns an empty vector for
 * a packet that yields no sound, and decode returns no value when the audio itself is refused.
 */
#include "streaming/AudioDecoder.h"

#include "streaming/TalkFormat.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <vector>

namespace kestrin::streaming {
namespace {

// Access units of a sine from FFmpeg's own AAC encoder, and the AudioSpecificConfig it made.
struct EncodedTone {
    // Stays empty when the encoder is missing or fails, so the tests assert on the count before
    // they use the tone.
    std::vector<std::vector<std::uint8_t>> units;
    std::vector<std::uint8_t> config;
};

EncodedTone encodeTone(int rate, double frequency, int frames)
{
    EncodedTone result;
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (codec == nullptr) return result;
    // The FFmpeg free functions take the address of a pointer, so each deleter passes the address
    // of its own parameter.
    std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> context(
        avcodec_alloc_context3(codec), [](AVCodecContext* c) { avcodec_free_context(&c); });
    context->sample_rate = rate;
    context->sample_fmt = AV_SAMPLE_FMT_FLTP;
    context->bit_rate = 32000;
    av_channel_layout_default(&context->ch_layout, 1);
    // Has to be set before avcodec_open2, because extradata is read right after it. The bytes are
    // copied since the context frees its own.
    context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(context.get(), codec, nullptr) < 0) return result;
    result.config.assign(context->extradata, context->extradata + context->extradata_size);
    std::unique_ptr<AVFrame, void (*)(AVFrame*)> frame(av_frame_alloc(),
                                                       [](AVFrame* f) { av_frame_free(&f); });
    std::unique_ptr<AVPacket, void (*)(AVPacket*)> packet(av_packet_alloc(),
                                                          [](AVPacket* p) { av_packet_free(&p); });
    // Takes packets until the encoder wants more input or, after the flush, has ended. The bytes
    // are copied before the unref, which lets the same packet be filled again.
    const auto take = [&] {
        while (avcodec_receive_packet(context.get(), packet.get()) == 0) {
            result.units.emplace_back(packet->data, packet->data + packet->size);
            av_packet_unref(packet.get());
        }
    };
    // Counts on across frames to keep the sine continuous. At 700 Hz and 16 kHz a frame of 1024
    // samples holds 44.8 periods, so starting again at zero would put a jump at every frame edge.
    long sample = 0;
    for (int f = 0; f < frames; ++f) {
        // av_frame_get_buffer sizes the buffer from these fields, and av_frame_unref below clears
        // them, so they are set again for each frame.
        frame->nb_samples = context->frame_size;
        frame->format = AV_SAMPLE_FMT_FLTP;
        frame->sample_rate = rate;
        av_channel_layout_default(&frame->ch_layout, 1);
        if (av_frame_get_buffer(frame.get(), 0) < 0) return {};
        auto* data = reinterpret_cast<float*>(frame->data[0]);
        for (int i = 0; i < frame->nb_samples; ++i, ++sample) {
            data[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * frequency *
                                                        static_cast<double>(sample) / rate));
        }
        frame->pts = sample;
        if (avcodec_send_frame(context.get(), frame.get()) < 0) return {};
        av_frame_unref(frame.get());
        take();
    }
    // A null frame starts the flush; without it the units that the encoder still holds back would
    // be lost.
    avcodec_send_frame(context.get(), nullptr);
    take();
    return result;
}

// RFC 3640 AAC-hbr payload: AU-headers-length, then 13-bit size + 3-bit index per unit.
std::vector<std::uint8_t> hbrPayload(const std::vector<std::vector<std::uint8_t>>& units,
                                     std::size_t declaredSize = 0)
{
    std::vector<std::uint8_t> payload;
    // Counts header bits, not bytes: two units give 32, written as 0x00 0x20. A unit of 300 bytes
    // then gets the header 0x09 0x60, since 300 is 9 * 32 + 12 and the 12 is shifted over the
    // three index bits, which stay zero.
    const auto bits = 16 * units.size();
    payload.push_back(static_cast<std::uint8_t>(bits >> 8));
    payload.push_back(static_cast<std::uint8_t>(bits));
    for (const auto& unit : units) {
        // A fragment announces the size of the whole unit while carrying just a piece of it; zero
        // means that the units' own sizes are used.
        const auto size = declaredSize != 0 ? declaredSize : unit.size();
        payload.push_back(static_cast<std::uint8_t>(size >> 5));
        payload.push_back(static_cast<std::uint8_t>((size & 0x1f) << 3));
    }
    for (const auto& unit : units)
        payload.insert(payload.end(), unit.begin(), unit.end());
    return payload;
}

ListenAudio aacTrack(std::vector<std::uint8_t> config, int rate)
{
    ListenAudio audio;
    audio.payloadType = 97;
    audio.codec = ListenAudio::Codec::aacHBR;
    audio.rate = rate;
    audio.config = std::move(config);
    // These lengths have to match the 16-bit headers that hbrPayload writes.
    audio.sizeLength = 13;
    audio.indexLength = audio.indexDeltaLength = 3;
    return audio;
}

// Rising zero crossings per second over the last second of `samples`.
double toneOf(const std::vector<std::int16_t>& samples, int rate)
{
    // Too short a decode gives 0, which fails the comparison with the tone, and the subtraction
    // below cannot wrap.
    if (samples.size() < static_cast<std::size_t>(rate)) return 0;
    int crossings = 0;
    // A sine rises through zero once per period, so the count over one second is its frequency.
    // Starting one sample late keeps i - 1 inside that second, and the end is used because the
    // start holds the encoder's priming.
    for (auto i = samples.size() - static_cast<std::size_t>(rate) + 1; i < samples.size(); ++i) {
        if (samples[i - 1] < 0 && samples[i] >= 0) ++crossings;
    }
    return crossings;
}

TEST(AudioDecoderTest, AACHighBitRatePacketsGiveTheTone)
{
    constexpr int kRate = 16000;
    const auto tone = encodeTone(kRate, 1000, 40);
    ASSERT_GT(tone.units.size(), 30u);
    const auto decoder = AudioDecoder::create(aacTrack(tone.config, kRate));
    ASSERT_NE(decoder, nullptr);
    std::vector<std::int16_t> samples;
    // Packets of one, of two access units, and one unit split over three packets.
    std::size_t i = 0;
    for (int shape = 0; i < tone.units.size(); ++shape) {
        std::vector<std::vector<std::uint8_t>> packet{tone.units[i++]};
        // A last unit without a partner travels alone, so the loop ends with every unit sent
        // exactly once.
        if (shape % 3 == 1 && i < tone.units.size()) packet.push_back(tone.units[i++]);
        std::vector<std::vector<std::uint8_t>> payloads;
        if (shape % 3 == 2) {
            const auto& unit = packet[0];
            const auto third = unit.size() / 3;
            // Stepping by a third plus one absorbs the remainder: 100 bytes split into 34, 34 and
            // 32, where a step of 33 would leave a fourth piece of one byte.
            for (std::size_t at = 0; at < unit.size(); at += third + 1) {
                const auto end = std::min(unit.size(), at + third + 1);
                payloads.push_back(hbrPayload({{unit.begin() + static_cast<std::ptrdiff_t>(at),
                                                unit.begin() + static_cast<std::ptrdiff_t>(end)}},
                                              unit.size()));
            }
        } else {
            payloads.push_back(hbrPayload(packet));
        }
        for (const auto& payload : payloads) {
            const auto decoded = decoder->decode(payload);
            // The early pieces of a split unit must also give a value, though without samples; no
            // value would mean that the audio is refused.
            ASSERT_TRUE(decoded.has_value());
            samples.insert(samples.end(), decoded->begin(), decoded->end());
        }
    }
    // Every access unit is 1024 samples; the encoder's priming and flush frames included.
    EXPECT_EQ(samples.size(), tone.units.size() * 1024);
    EXPECT_NEAR(toneOf(samples, kRate), 1000, 10);
}

// Writes big-endian bit fields.
class BitWriter
{
public:
    void write(unsigned value, int bits)
    {
        // Writes the lowest `bits` bits of the value, highest first, and adds a zero byte whenever
        // the previous one is full. Writing 0 and then 1 as single bits leaves 0x40. Unused bits
        // at the end stay zero.
        for (int i = bits - 1; i >= 0; --i) {
            if (m_used % 8 == 0) m_bytes.push_back(0);
            if ((value >> i) & 1u)
                m_bytes.back() |= static_cast<std::uint8_t>(0x80u >> (m_used % 8));
            ++m_used;
        }
    }
    std::vector<std::uint8_t> bytes() const { return m_bytes; }

private:
    std::vector<std::uint8_t> m_bytes;
    std::size_t m_used = 0;
};

// A StreamMuxConfig around `config`: version 0, same time framing, `layers` + 1 layers of one
// program and one subframe, byte-length payloads.
std::vector<std::uint8_t> streamMuxConfig(const std::vector<std::uint8_t>& config,
                                          unsigned layers = 0)
{
    BitWriter writer;
    writer.write(0, 1);
    writer.write(1, 1);
    // This count and the next two are stored minus one, so zero stands for one subframe, one
    // program and one layer.
    writer.write(0, 6);
    writer.write(0, 4);
    writer.write(layers, 3);
    // Fifteen bits come before this, so the config starts at the last bit of the second byte and
    // cannot be copied bytewise. With a two-byte config the whole is 15 + 16 + 13 = 44 bits,
    // padded to six bytes.
    for (const auto byte : config)
        writer.write(byte, 8);
    writer.write(0, 3);    // frameLengthType
    writer.write(0xff, 8); // latmBufferFullness
    writer.write(0, 1);    // otherDataPresent
    writer.write(0, 1);    // crcCheckPresent
    return writer.bytes();
}

// One AudioMuxElement per unit: PayloadLengthInfo, then the unit.
std::vector<std::uint8_t> latmPayload(const std::vector<std::vector<std::uint8_t>>& units)
{
    std::vector<std::uint8_t> payload;
    for (const auto& unit : units) {
        auto left = unit.size();
        // Each 255 means that the length goes on, and a smaller byte ends it: 600 becomes 255,
        // 255, 90. A length of exactly 255 still needs the closing 0.
        for (; left >= 255; left -= 255)
            payload.push_back(255);
        payload.push_back(static_cast<std::uint8_t>(left));
        payload.insert(payload.end(), unit.begin(), unit.end());
    }
    return payload;
}

TEST(AudioDecoderTest, LATMPacketsGiveTheTone)
{
    constexpr int kRate = 16000;
    const auto tone = encodeTone(kRate, 700, 30);
    ASSERT_GT(tone.units.size(), 20u);
    ListenAudio audio;
    audio.codec = ListenAudio::Codec::latm;
    audio.rate = kRate;
    audio.config = streamMuxConfig(tone.config);
    const auto decoder = AudioDecoder::create(audio);
    ASSERT_NE(decoder, nullptr);
    std::vector<std::int16_t> samples;
    for (std::size_t i = 0; i < tone.units.size(); i += 2) {
        std::vector<std::vector<std::uint8_t>> units{tone.units[i]};
        if (i + 1 < tone.units.size()) units.push_back(tone.units[i + 1]);
        const auto decoded = decoder->decode(latmPayload(units));
        ASSERT_TRUE(decoded.has_value());
        samples.insert(samples.end(), decoded->begin(), decoded->end());
    }
    EXPECT_EQ(samples.size(), tone.units.size() * 1024);
    EXPECT_NEAR(toneOf(samples, kRate), 700, 10);

    // A length past the packet's end: nothing of it is played.
    auto cut = latmPayload({tone.units[5]});
    // The length in front now promises one byte more than the packet holds.
    cut.pop_back();
    const auto decoded = decoder->decode(cut);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_TRUE(decoded->empty());

    // A config as cameras write it in their description (AAC-LC, 16 kHz, mono).
    audio.config = {0x40, 0x00, 0x28, 0x10, 0x3f, 0xc0};
    EXPECT_NE(AudioDecoder::create(audio), nullptr);

    // Layered streams are not read.
    audio.config = streamMuxConfig(tone.config, 1);
    EXPECT_EQ(AudioDecoder::create(audio), nullptr);
}

TEST(AudioDecoderTest, MalformedAACPacketsAreDropped)
{
    const auto tone = encodeTone(16000, 500, 4);
    ASSERT_FALSE(tone.units.empty());
    const auto decoder = AudioDecoder::create(aacTrack(tone.config, 16000));
    ASSERT_NE(decoder, nullptr);
    const auto& unit = tone.units.back();
    auto twoHeadersOneUnit = hbrPayload({unit, unit});
    // Keeps both headers but cuts off the second unit's bytes, so the first unit is still whole.
    twoHeadersOneUnit.resize(twoHeadersOneUnit.size() - unit.size());
    // One decoder takes all rows in turn, so anything a bad packet left behind would disturb the
    // later ones. The row with 0xff 0xf0 announces 65520 header bits, which is 8190 bytes, with
    // two bytes following.
    const struct {
        const char* name;
        std::vector<std::uint8_t> payload;
        std::size_t samples;
    } cases[] = {
        {"empty", {}, 0},
        {"one byte", {0x00}, 0},
        {"a header announced, none there", {0x00, 0x10}, 0},
        {"headers longer than the packet", {0xff, 0xf0, 0x01, 0x02}, 0},
        // What is whole is kept.
        {"the second unit is missing", twoHeadersOneUnit, 1024},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decoded = decoder->decode(c.payload);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(decoded->size(), c.samples);
    }
    // The decoder still works after them.
    const auto decoded = decoder->decode(hbrPayload({unit}));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->size(), 1024u);
}

TEST(AudioDecoderTest, AudioOfAnotherRateThanTheTrackIsRefused)
{
    // A config saying 16 kHz on a track whose clock says 8 kHz: the timestamps would not fit
    // the samples, so the audio is refused rather than played at the wrong speed.
    const auto tone = encodeTone(16000, 500, 8);
    // Without units the loop below would not run, and the value that starts out empty would pass
    // the final check untested.
    ASSERT_GT(tone.units.size(), 2u);
    const auto decoder = AudioDecoder::create(aacTrack(tone.config, 8000));
    // The mismatch does not stop creation here; the refusal is expected from decode.
    ASSERT_NE(decoder, nullptr);
    std::optional<std::vector<std::int16_t>> decoded;
    for (const auto& unit : tone.units) {
        decoded = decoder->decode(hbrPayload({unit}));
        // An empty answer means no sound yet, so the loop goes on to the next unit. It stops at
        // the first refusal or the first samples, and samples would fail the test.
        if (!decoded || !decoded->empty()) break;
    }
    EXPECT_FALSE(decoded.has_value());
}

TEST(AudioDecoderTest, FormatsThatCannotBeDecodedAreRefused)
{
    auto badConfig = aacTrack({0xff, 0xff}, 16000);
    EXPECT_EQ(AudioDecoder::create(badConfig), nullptr);
    // LATM whose config comes in the stream.
    ListenAudio latm;
    latm.codec = ListenAudio::Codec::latm;
    latm.rate = 16000;
    EXPECT_EQ(AudioDecoder::create(latm), nullptr);
}

TEST(AudioDecoderTest, G711AndL16UseTheTalkReaders)
{
    const std::vector<std::uint8_t> payload{0x00, 0x55, 0xd5, 0x80, 0x7f, 0xff};
    const struct {
        ListenAudio::Codec codec;
        int rate;
        TalkFormat format;
    } cases[] = {
        {ListenAudio::Codec::pcma, 8000, {TalkFormat::Kind::pcma, 8000}},
        {ListenAudio::Codec::pcmu, 8000, {TalkFormat::Kind::pcmu, 8000}},
        {ListenAudio::Codec::l16, 16000, {TalkFormat::Kind::l16, 16000}},
    };
    for (const auto& c : cases) {
        ListenAudio audio;
        audio.codec = c.codec;
        audio.rate = c.rate;
        const auto decoder = AudioDecoder::create(audio);
        ASSERT_NE(decoder, nullptr);
        // The expected samples come from TalkFormat itself, so this checks that both paths agree,
        // not that the conversion is right.
        EXPECT_EQ(decoder->decode(payload), c.format.decode(payload));
    }
}

// G.726 payloads of a sine from FFmpeg's encoders, each packet one RTP payload.
std::vector<std::vector<std::uint8_t>> encodeG726(AVCodecID id, int bits, double frequency,
                                                  int seconds)
{
    std::vector<std::vector<std::uint8_t>> payloads;
    const AVCodec* codec = avcodec_find_encoder(id);
    if (codec == nullptr) return payloads;
    std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> context(
        avcodec_alloc_context3(codec), [](AVCodecContext* c) { avcodec_free_context(&c); });
    context->sample_rate = 8000;
    context->sample_fmt = AV_SAMPLE_FMT_S16;
    // The encoder derives the width of a code word from this: 4 bits at 8000 samples per second is
    // 32000.
    context->bit_rate = bits * 8000;
    av_channel_layout_default(&context->ch_layout, 1);
    if (avcodec_open2(context.get(), codec, nullptr) < 0) return payloads;
    std::unique_ptr<AVFrame, void (*)(AVFrame*)> frame(av_frame_alloc(),
                                                       [](AVFrame* f) { av_frame_free(&f); });
    std::unique_ptr<AVPacket, void (*)(AVPacket*)> packet(av_packet_alloc(),
                                                          [](AVPacket* p) { av_packet_free(&p); });
    // A frame size of 0 leaves the choice to the caller. 160 samples fill whole bytes at each
    // width used here; at 3 bits they take 60 bytes.
    const int perFrame = context->frame_size > 0 ? context->frame_size : 160;
    long sample = 0;
    for (long done = 0; done < 8000L * seconds; done += perFrame) {
        frame->nb_samples = perFrame;
        frame->format = AV_SAMPLE_FMT_S16;
        frame->sample_rate = 8000;
        av_channel_layout_default(&frame->ch_layout, 1);
        if (av_frame_get_buffer(frame.get(), 0) < 0) return {};
        auto* data = reinterpret_cast<std::int16_t*>(frame->data[0]);
        for (int i = 0; i < perFrame; ++i, ++sample) {
            data[i] =
                static_cast<std::int16_t>(9000 * std::sin(2 * std::numbers::pi * frequency *
                                                          static_cast<double>(sample) / 8000));
        }
        if (avcodec_send_frame(context.get(), frame.get()) < 0) return {};
        av_frame_unref(frame.get());
        while (avcodec_receive_packet(context.get(), packet.get()) == 0) {
            payloads.emplace_back(packet->data, packet->data + packet->size);
            av_packet_unref(packet.get());
        }
    }
    return payloads;
}

TEST(AudioDecoderTest, G726OfEachPackingAndBitRateGivesTheTone)
{
    // The two codecs differ in the order of code words within a byte: g726 fills from the low
    // bits, as FFmpeg's LE encoder does, and g726AAL2 from the high bits. Together the rows cover
    // the widths 2 to 5, which also tell them apart in the trace.
    const struct {
        ListenAudio::Codec codec;
        AVCodecID encoder;
        int bits;
    } cases[] = {
        {ListenAudio::Codec::g726, AV_CODEC_ID_ADPCM_G726LE, 2},
        {ListenAudio::Codec::g726, AV_CODEC_ID_ADPCM_G726LE, 4},
        {ListenAudio::Codec::g726AAL2, AV_CODEC_ID_ADPCM_G726, 3},
        {ListenAudio::Codec::g726AAL2, AV_CODEC_ID_ADPCM_G726, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bits);
        const auto payloads = encodeG726(c.encoder, c.bits, 800, 2);
        ASSERT_FALSE(payloads.empty());
        ListenAudio audio;
        audio.codec = c.codec;
        audio.rate = 8000;
        audio.bitsPerSample = c.bits;
        const auto decoder = AudioDecoder::create(audio);
        ASSERT_NE(decoder, nullptr);
        std::vector<std::int16_t> samples;
        for (const auto& payload : payloads) {
            const auto decoded = decoder->decode(payload);
            ASSERT_TRUE(decoded.has_value());
            samples.insert(samples.end(), decoded->begin(), decoded->end());
        }
        // Every code word is one sample.
        std::size_t bytes = 0;
        for (const auto& payload : payloads)
            bytes += payload.size();
        // For example, 60 bytes of 3-bit code words are 480 bits and so 160 samples.
        EXPECT_EQ(samples.size(), bytes * 8 / static_cast<std::size_t>(c.bits));
        EXPECT_NEAR(toneOf(samples, 8000), 800, 12);
    }
    // A bit rate G.726 does not have.
    ListenAudio odd;
    odd.codec = ListenAudio::Codec::g726;
    odd.rate = 8000;
    odd.bitsPerSample = 6;
    EXPECT_EQ(AudioDecoder::create(odd), nullptr);
}

} // namespace
} // namespace kestrin::streaming
