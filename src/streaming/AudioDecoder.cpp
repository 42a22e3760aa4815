/*
 * Decodes one RTP payload at a time into mono 16-bit samples. G.711 and L16 need no codec context
 * and go straight to TalkFormat; AAC payloads are first cut into access units, G.726 payloads are
 * taken whole, and both then pass through the one libavcodec context opened at creation. Bad
 * packaging ends a packet early but keeps the samples already decoded, while an absent result
 * means the decoder itself failed. The codec context and a partly collected access unit carry over
 * between calls, so payloads must arrive in stream order.
 */
#include "streaming/AudioDecoder.h"

#include "streaming/TalkFormat.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kestrin::streaming {

namespace {

// Reads big-endian bit fields (RFC 3640 AU headers).
class BitReader
{
public:
    explicit BitReader(std::span<const std::uint8_t> bytes) : m_bytes(bytes) {}
    // Reads all the bits or none: when too few remain, the position stays where it was. A width of
    // 0 succeeds and gives 0.
    std::optional<unsigned> read(int bits)
    {
        if (bits < 0 || m_position + static_cast<std::size_t>(bits) > m_bytes.size() * 8) {
            return std::nullopt;
        }
        unsigned value = 0;
        for (int i = 0; i < bits; ++i, ++m_position) {
            // The highest bit of each byte comes first: position 10 is in byte 1, shifted right by
            // 5.
            const auto bit = (m_bytes[m_position / 8] >> (7 - m_position % 8)) & 1u;
            value = (value << 1) | bit;
        }
        return value;
    }

private:
    std::span<const std::uint8_t> m_bytes;
    std::size_t m_position = 0;
};

// The AudioSpecificConfig inside a StreamMuxConfig (ISO/IEC 14496-3 §1.7.3) of the one shape
// RTP senders use: audioMuxVersion 0, one program of one layer, one subframe per element, and
// payloads of any byte length (frameLengthType 0). Its bits start 15 bits in and are copied out to
// the end; the AAC decoder stops reading where the config ends.
std::optional<std::vector<std::uint8_t>> latmAudioConfig(std::span<const std::uint8_t> mux)
{
    BitReader reader(mux);
    const auto version = reader.read(1);
    const auto sameFraming = reader.read(1);
    const auto subFrames = reader.read(6);
    const auto programs = reader.read(4);
    const auto layers = reader.read(3);
    // Testing only the last read covers them all, because the input is whole bytes: one byte is
    // used up by the first three fields, so the last two reads fail, and two bytes hold all 15
    // bits.
    if (!layers || *version != 0 || *sameFraming != 1 || *subFrames != 0 || *programs != 0 ||
        *layers != 0) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> config;
    // Each byte straddles two input bytes, and one bit is always left over: a 6-byte input has 33
    // bits after the header, giving 4 bytes. Inputs under 4 bytes therefore fail the size check
    // below.
    while (const auto byte = reader.read(8))
        config.push_back(static_cast<std::uint8_t>(*byte));
    if (config.size() < 2) return std::nullopt;
    return config;
}

// An access unit is at most 8191 bytes in AAC-hbr (13-bit sizes); anything longer is not AAC.
constexpr std::size_t kLargestAccessUnit = 8191;

// Clamping comes first because decoded floats can exceed full scale and would not fit 16 bits. The
// result is symmetric: -1.0 gives -32767, and 0.5 gives 16384.
std::int16_t toSample(float value)
{
    const auto scaled = std::lround(std::clamp(value, -1.0f, 1.0f) * 32767.0f);
    return static_cast<std::int16_t>(scaled);
}

} // namespace

void AudioDecoder::CodecDeleter::operator()(AVCodecContext* context) const
{
    avcodec_free_context(&context);
}

void AudioDecoder::FrameDeleter::operator()(AVFrame* frame) const
{
    av_frame_free(&frame);
}

void AudioDecoder::PacketDeleter::operator()(AVPacket* packet) const
{
    av_packet_free(&packet);
}

AudioDecoder::AudioDecoder(const ListenAudio& audio) : m_audio(audio) {}

AudioDecoder::~AudioDecoder() = default;

std::unique_ptr<AudioDecoder> AudioDecoder::create(const ListenAudio& audio)
{
    // The constructor is private, so std::make_unique cannot be used here.
    std::unique_ptr<AudioDecoder> decoder(new AudioDecoder(audio));
    switch (audio.codec) {
    case ListenAudio::Codec::pcma:
    case ListenAudio::Codec::pcmu:
    case ListenAudio::Codec::l16:
        // These codecs leave the context, frame and packet null, so they must never reach
        // decodeAccessUnit.
        return decoder;
    case ListenAudio::Codec::aacHBR:
    case ListenAudio::Codec::aacLBR:
        if (!decoder->openCodec(AV_CODEC_ID_AAC, audio.config)) return nullptr;
        return decoder;
    case ListenAudio::Codec::latm: {
        // In-band configs (cpresent=1) are not read yet.
        const auto config = latmAudioConfig(audio.config);
        if (!config || !decoder->openCodec(AV_CODEC_ID_AAC, *config)) return nullptr;
        return decoder;
    }
    case ListenAudio::Codec::g726:
    case ListenAudio::Codec::g726AAL2:
        // FFmpeg names RFC 3551's packing the little-endian one.
        if (!decoder->openCodec(audio.codec == ListenAudio::Codec::g726 ? AV_CODEC_ID_ADPCM_G726LE
                                                                        : AV_CODEC_ID_ADPCM_G726,
                                {})) {
            return nullptr;
        }
        return decoder;
    }
    return nullptr;
}

bool AudioDecoder::openCodec(int codecID, std::span<const std::uint8_t> config)
{
    const AVCodec* codec = avcodec_find_decoder(static_cast<AVCodecID>(codecID));
    if (codec == nullptr) return false;
    m_context.reset(avcodec_alloc_context3(codec));
    m_frame.reset(av_frame_alloc());
    m_packet.reset(av_packet_alloc());
    if (!m_context || !m_frame || !m_packet) return false;
    if (const auto size = config.size(); size > 0) {
        // The context owns this buffer and avcodec_free_context releases it, so it must come from
        // libavutil's allocator. The zeroed padding is required because libavcodec's bit readers
        // may read past the end of the data.
        m_context->extradata =
            static_cast<std::uint8_t*>(av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE));
        if (m_context->extradata == nullptr) return false;
        std::memcpy(m_context->extradata, config.data(), size);
        m_context->extradata_size = static_cast<int>(size);
    }
    // Must be set before avcodec_open2: G.726 has no config or headers, so the decoder learns its
    // code word size and channel count only from here.
    m_context->sample_rate = m_audio.rate;
    m_context->bits_per_coded_sample = m_audio.bitsPerSample;
    av_channel_layout_default(&m_context->ch_layout, m_audio.channels);
    return avcodec_open2(m_context.get(), codec, nullptr) >= 0;
}

std::optional<std::vector<std::int16_t>> AudioDecoder::decode(std::span<const std::uint8_t> payload)
{
    switch (m_audio.codec) {
    case ListenAudio::Codec::pcma:
        return TalkFormat{TalkFormat::Kind::pcma, 8000}.decode(payload);
    case ListenAudio::Codec::pcmu:
        return TalkFormat{TalkFormat::Kind::pcmu, 8000}.decode(payload);
    case ListenAudio::Codec::l16:
        return TalkFormat{TalkFormat::Kind::l16, m_audio.rate}.decode(payload);
    case ListenAudio::Codec::aacHBR:
    case ListenAudio::Codec::aacLBR:
        return decodeRFC3640(payload);
    case ListenAudio::Codec::latm:
        return decodeLATM(payload);
    case ListenAudio::Codec::g726:
    case ListenAudio::Codec::g726AAL2: {
        std::vector<std::int16_t> out;
        if (!decodeAccessUnit(payload, out)) return std::nullopt;
        return out;
    }
    }
    return std::nullopt;
}

std::optional<std::vector<std::int16_t>>
AudioDecoder::decodeLATM(std::span<const std::uint8_t> payload)
{
    // RFC 6416 §6.1 with the config out of band: AudioMuxElements of a PayloadLengthInfo (bytes
    // of 255 add up, the first smaller one ends it) and that many bytes of one access unit.
    std::vector<std::int16_t> out;
    while (!payload.empty()) {
        // A length of 520 is written as 255, 255, 10, and one of exactly 255 as 255, 0.
        std::size_t length = 0;
        std::size_t at = 0;
        while (at < payload.size() && payload[at] == 255) {
            length += 255;
            ++at;
        }
        if (at == payload.size()) return out;
        length += payload[at++];
        // Comparing with the bytes left, rather than adding to the offset, cannot wrap, since the
        // offset never passes the payload's size.
        if (length > payload.size() - at || length > kLargestAccessUnit) return out;
        if (!decodeAccessUnit(payload.subspan(at, length), out)) return std::nullopt;
        payload = payload.subspan(at + length);
    }
    return out;
}

std::optional<std::vector<std::int16_t>>
AudioDecoder::decodeRFC3640(std::span<const std::uint8_t> payload)
{
    std::vector<std::int16_t> out;
    BitReader reader(payload);
    const auto headerBits = reader.read(16);
    if (!headerBits) return out;
    // The leading 16-bit field counts header bits, not bytes, and the headers are padded to a
    // whole byte: 20 bits take 3 bytes.
    const auto headerBytes = (static_cast<std::size_t>(*headerBits) + 7) / 8;
    if (2 + headerBytes > payload.size()) return out;
    const int headerWidth = m_audio.sizeLength + m_audio.indexLength;
    const int laterWidth = m_audio.sizeLength + m_audio.indexDeltaLength;
    std::vector<std::size_t> sizes;
    // Only the first header uses the index width; later ones use the delta width. With 13-bit
    // sizes and 3-bit indexes, 32 header bits give two sizes. Leftover bits too few for a full
    // header are ignored.
    for (unsigned used = 0;
         used + static_cast<unsigned>(sizes.empty() ? headerWidth : laterWidth) <= *headerBits;) {
        const int indexWidth = sizes.empty() ? m_audio.indexLength : m_audio.indexDeltaLength;
        const auto size = reader.read(m_audio.sizeLength);
        // The index is read only to step over its bits; units are decoded in the order they stand.
        const auto index = reader.read(indexWidth);
        if (!size || !index) return out;
        sizes.push_back(*size);
        used += static_cast<unsigned>(m_audio.sizeLength + indexWidth);
    }
    auto units = payload.subspan(2 + headerBytes);
    if (sizes.size() == 1 && sizes[0] > units.size()) {
        // One access unit split over packets: all fragments carry its whole size.
        if (m_fragmentSize != sizes[0]) {
            m_fragment.clear();
            m_fragmentSize = sizes[0];
        }
        m_fragment.insert(m_fragment.end(), units.begin(), units.end());
        // A 1000-byte unit sent as 600 and 400 bytes returns nothing for the first packet and is
        // decoded with the second. If the pieces overshoot the size, they do not belong together
        // and are dropped.
        if (m_fragment.size() < m_fragmentSize) return out;
        const bool whole = m_fragment.size() == m_fragmentSize;
        auto unit = std::move(m_fragment);
        m_fragment.clear();
        m_fragmentSize = 0;
        if (!whole) return out;
        if (!decodeAccessUnit(unit, out)) return std::nullopt;
        return out;
    }
    // Any other packet ends an unfinished unit, so its bytes cannot be joined to a later one.
    m_fragment.clear();
    m_fragmentSize = 0;
    for (const auto size : sizes) {
        if (size > units.size() || size > kLargestAccessUnit) return out;
        if (!decodeAccessUnit(units.first(size), out)) return std::nullopt;
        units = units.subspan(size);
    }
    return out;
}

bool AudioDecoder::decodeAccessUnit(std::span<const std::uint8_t> unit,
                                    std::vector<std::int16_t>& out)
{
    // To libavcodec an empty packet means end of stream, after which it would refuse further
    // input.
    if (unit.empty()) return true;
    if (av_new_packet(m_packet.get(), static_cast<int>(unit.size())) < 0) return false;
    std::memcpy(m_packet->data, unit.data(), unit.size());
    const auto sent = avcodec_send_packet(m_context.get(), m_packet.get());
    // The decoder keeps its own reference to the data, so ours is released at once, on success and
    // failure alike.
    av_packet_unref(m_packet.get());
    if (sent < 0) return false;
    while (true) {
        const auto received = avcodec_receive_frame(m_context.get(), m_frame.get());
        // The normal way out: all frames are taken and the decoder wants the next packet.
        if (received == AVERROR(EAGAIN)) return true;
        if (received < 0) return false;
        const auto channels = m_frame->ch_layout.nb_channels;
        const bool planar = m_frame->format == AV_SAMPLE_FMT_FLTP;
        const bool whole = m_frame->format == AV_SAMPLE_FMT_S16; // G.726
        // The frame's own format is checked because the stream can differ from what the track
        // announced. Samples appended before a failure do not get out, as the callers then return
        // nothing.
        if (m_frame->sample_rate != m_audio.rate || channels < 1 ||
            (!planar && !whole && m_frame->format != AV_SAMPLE_FMT_FLT) ||
            (whole && channels != 1)) {
            av_frame_unref(m_frame.get());
            return false;
        }
        if (whole) {
            const auto* samples = reinterpret_cast<const std::int16_t*>(m_frame->data[0]);
            out.insert(out.end(), samples, samples + m_frame->nb_samples);
            av_frame_unref(m_frame.get());
            continue;
        }
        for (int i = 0; i < m_frame->nb_samples; ++i) {
            float sum = 0;
            for (int c = 0; c < channels; ++c) {
                // Planar audio has one array per channel, reached through extended_data because
                // data has a fixed number of entries. Interleaved stereo puts frame 3 of channel 1
                // at index 7.
                sum += planar ? reinterpret_cast<const float*>(m_frame->extended_data[c])[i]
                              : reinterpret_cast<const float*>(m_frame->data[0])[i * channels + c];
            }
            // Averaging rather than summing keeps the mix in range: 0.8 and 0.4 give 0.6.
            out.push_back(toSample(sum / static_cast<float>(channels)));
        }
        av_frame_unref(m_frame.get());
    }
}

} // namespace kestrin::streaming
