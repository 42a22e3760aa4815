#pragma once

#include "streaming/ListenAudio.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace kestrin::streaming {

// Turns the RTP payloads of a listened-to audio track into mono samples at the track's rate:
// G.711 and L16 with the talk session's readers, AAC and G.726 with libavcodec: RFC 3640
// AAC-hbr/AAC-lbr (one or more access units per packet, or one split over several), MP4A-LATM
// with its config out of band (cpresent=0; one or more whole access units per packet), and
// G.726 (any whole number of code words per packet). LATM with the config in the stream is not
// read yet: `create` refuses it.
//
// One owner, one thread (the session's).
class AudioDecoder final
{
public:
    // None when the format cannot be decoded here (libavcodec lacks the decoder or refuses the
    // config, LATM without its config or of a shape other than one program, layer and subframe).
    static std::unique_ptr<AudioDecoder> create(const ListenAudio& audio);
    ~AudioDecoder();
    AudioDecoder(const AudioDecoder&) = delete;
    AudioDecoder& operator=(const AudioDecoder&) = delete;

    // The samples of one packet's payload; empty when the packet holds no whole access unit
    // (a fragment, or malformed headers: the packet is dropped). None when the decoder failed
    // or gave audio of another rate than the track's: the stream's audio cannot be played, and
    // the owner says ListenAudio::kUnsupported once and stops decoding.
    std::optional<std::vector<std::int16_t>> decode(std::span<const std::uint8_t> payload);

    const ListenAudio& audio() const { return m_audio; }

private:
    explicit AudioDecoder(const ListenAudio& audio);
    bool openCodec(int codecID, std::span<const std::uint8_t> config);
    std::optional<std::vector<std::int16_t>> decodeRFC3640(std::span<const std::uint8_t> payload);
    std::optional<std::vector<std::int16_t>> decodeLATM(std::span<const std::uint8_t> payload);
    bool decodeAccessUnit(std::span<const std::uint8_t> unit, std::vector<std::int16_t>& out);

    struct CodecDeleter {
        void operator()(AVCodecContext* context) const;
    };
    struct FrameDeleter {
        void operator()(AVFrame* frame) const;
    };
    struct PacketDeleter {
        void operator()(AVPacket* packet) const;
    };

    const ListenAudio m_audio;
    std::unique_ptr<AVCodecContext, CodecDeleter> m_context;
    std::unique_ptr<AVFrame, FrameDeleter> m_frame;
    std::unique_ptr<AVPacket, PacketDeleter> m_packet;
    // An access unit split over packets (RFC 3640 §3.2.3): its size, and the bytes so far.
    std::size_t m_fragmentSize = 0;
    std::vector<std::uint8_t> m_fragment;
};

} // namespace kestrin::streaming
