// Arbitrary RTP packet sequences through the frame assembler of either codec, and every sample
// it delivers through the decoder, as a live session and the probe would. The libFuzzer build
// only assembles: opening a decoder for each input costs three quarters of its speed, and the
// replay of the corpus (every seed, every input once found) still decodes.
//
// Input: one flag byte (bit 0: H.265; bit 1: format parameters follow; bit 2: skip decoding),
// then, with bit 1, a 16-bit big-endian length and that many bytes of "key=value;…" format
// parameters, then packets, each behind a 16-bit big-endian length (the framing of RFC 4571).
#include "streaming/FrameAssembler.h"
#include "streaming/VideoDecoder.h"

extern "C" {
#include <libavutil/log.h>
}

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <span>
#include <string>

namespace {

using kestrin::streaming::FrameAssembler;
using kestrin::streaming::Picture;
using kestrin::streaming::Sample;
using kestrin::streaming::VideoDecoder;

// Decoding pictures of any size a fuzzed SPS declares would spend the run allocating frames;
// sizes beyond 1080p exercise nothing the smaller ones do not.
constexpr long kMaxDecodedArea = 1920L * 1088L;

#ifdef KESTRIN_LIBFUZZER
constexpr bool kDecodes = false;
#else
constexpr bool kDecodes = true;
#endif

std::map<std::string, std::string> parseFmtp(std::string_view text)
{
    std::map<std::string, std::string> fmtp;
    while (!text.empty()) {
        const std::size_t end = text.find(';');
        const std::string_view piece = text.substr(0, end);
        const std::size_t equals = piece.find('=');
        if (equals != std::string_view::npos) {
            fmtp[std::string(piece.substr(0, equals))] = std::string(piece.substr(equals + 1));
        }
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return fmtp;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    av_log_set_level(AV_LOG_QUIET);
    std::span<const std::uint8_t> input(data, size);
    if (input.empty()) return 0;
    const std::uint8_t flags = input[0];
    input = input.subspan(1);
    const auto codec =
        (flags & 1) != 0 ? kestrin::model::VideoCodec::h265 : kestrin::model::VideoCodec::h264;
    std::map<std::string, std::string> fmtp;
    if ((flags & 2) != 0 && input.size() >= 2) {
        const std::size_t length = std::min<std::size_t>(input[0] << 8 | input[1], input.size() - 2);
        fmtp = parseFmtp(std::string_view(reinterpret_cast<const char*>(input.data() + 2), length));
        input = input.subspan(2 + length);
    }
    const bool decode = kDecodes && (flags & 4) == 0;

    FrameAssembler assembler(codec, fmtp);
    std::unique_ptr<VideoDecoder> decoder;
    bool converted = false;
    assembler.onSample = [&](std::shared_ptr<const Sample> sample) {
        if (!sample || !sample->format || sample->data.empty()) std::abort();
        if (!decode) return;
        const auto& format = *sample->format;
        if (long(format.width()) * format.height() > kMaxDecodedArea) return;
        if (!decoder || !(*decoder->format() == format)) {
            VideoDecoder::Options options;
            options.allowHardware = false;
            decoder = VideoDecoder::create(sample->format, options);
            converted = false;
            if (!decoder) return;
            decoder->onPicture = [&](const Picture& picture) {
                // One colour conversion per decoder covers the odd sizes and formats.
                if (!converted) {
                    converted = true;
                    auto image = picture.toImage();
                    if (image && image->pixels.size() != image->stride() * std::size_t(image->height)) {
                        std::abort();
                    }
                }
            };
        }
        decoder->decode(*sample);
    };

    while (input.size() >= 2) {
        const std::size_t length = std::min<std::size_t>(input[0] << 8 | input[1], input.size() - 2);
        assembler.handleRTP(input.subspan(2, length));
        assembler.checkInvariants();
        input = input.subspan(2 + length);
    }
    if (decoder) decoder->drain();
    return 0;
}
