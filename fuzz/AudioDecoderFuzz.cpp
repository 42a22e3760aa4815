// The RTP payloads of a listened-to track are the camera's to make: AU headers, LATM lengths, AAC
// frames and G.726 code words of any content must give samples or a refusal, never a read out of
// bounds. The first byte picks the format; then each packet is a length byte and that many bytes.
#include "streaming/AudioDecoder.h"

#include <cstdint>
#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace kestrin::streaming;
    if (size == 0) return 0;
    ListenAudio audio;
    audio.rate = 16000;
    // AAC-LC, 16 kHz, mono: as AudioSpecificConfig, and inside a StreamMuxConfig.
    const std::vector<std::uint8_t> config{0x14, 0x08};
    const std::vector<std::uint8_t> muxConfig{0x40, 0x00, 0x28, 0x10, 0x3f, 0xc0};
    switch (data[0] % 6) {
    case 0:
        audio.codec = ListenAudio::Codec::aacHBR;
        audio.config = config;
        audio.sizeLength = 13;
        audio.indexLength = audio.indexDeltaLength = 3;
        break;
    case 1:
        audio.codec = ListenAudio::Codec::aacLBR;
        audio.config = config;
        audio.sizeLength = 6;
        audio.indexLength = audio.indexDeltaLength = 2;
        break;
    case 2:
        audio.codec = ListenAudio::Codec::latm;
        audio.config = muxConfig;
        break;
    case 3:
        audio.codec = ListenAudio::Codec::pcma;
        audio.rate = 8000;
        break;
    case 4:
        // Both packings, all four bit rates.
        audio.codec = data[0] / 6 % 2 ? ListenAudio::Codec::g726 : ListenAudio::Codec::g726AAL2;
        audio.rate = 8000;
        audio.bitsPerSample = 2 + data[0] / 12 % 4;
        break;
    default:
        audio.codec = ListenAudio::Codec::l16;
        break;
    }
    const auto decoder = AudioDecoder::create(audio);
    if (!decoder) return 0;
    std::span<const std::uint8_t> rest(data + 1, size - 1);
    while (!rest.empty()) {
        const std::size_t length = std::min<std::size_t>(rest[0], rest.size() - 1);
        const auto payload = rest.subspan(1, length);
        const auto samples = decoder->decode(payload);
        if (!samples) break;
        // A payload of n bytes cannot hold more than n AAC frames of 2048 samples (SBR).
        if (samples->size() > payload.size() * 2048 + 2048) std::abort();
        rest = rest.subspan(1 + length);
    }
    return 0;
}
