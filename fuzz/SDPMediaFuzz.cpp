// The talk-back session lists every media section of the door station's description and picks
// its talk formats from them: every section has a known direction and a positive clock rate,
// so no talk format can come out with a rate of 0 or less, and a chosen one has a rate the
// audio side can run at. The track a tile would listen to is never a back channel and always has
// a rate the decoders and the jitter buffer can work at.
#include "streaming/ListenAudio.h"
#include "streaming/SDPMedia.h"
#include "streaming/TalkFormat.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace kestrin::streaming;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto listen = ListenAudio::choose(parseMedia(text));
    if ((listen.offer == ListenOffer::supported) != listen.audio.has_value()) std::abort();
    if (listen.audio) {
        const auto& audio = *listen.audio;
        if (audio.rate < ListenAudio::kLowestRate || audio.rate > ListenAudio::kHighestRate) {
            std::abort();
        }
        if (audio.channels < 1 || audio.channels > 2) std::abort();
        const bool aac = audio.codec == ListenAudio::Codec::aacHBR ||
                         audio.codec == ListenAudio::Codec::aacLBR ||
                         audio.codec == ListenAudio::Codec::latm;
        if (aac != !audio.config.empty() || (aac && audio.config.size() < 2)) std::abort();
    }
    for (const auto& media : parseMedia(text)) {
        if (media.direction != "sendrecv" && media.direction != "sendonly" &&
            media.direction != "recvonly" && media.direction != "inactive") {
            std::abort();
        }
        if (media.clockRate <= 0) std::abort();
        if (media.encoding.find_first_of("/\n") != std::string::npos) std::abort();
        if (media.kind.find_first_of(" \n") != std::string::npos) std::abort();
        if (const auto format = TalkFormat::from(media)) {
            if (format->rate <= 0) std::abort();
            if (format->kind != TalkFormat::Kind::l16 && format->rate != 8000) std::abort();
        }
        for (const auto& offered : media.formats) {
            if (offered.clockRate <= 0) std::abort();
            if (offered.encoding.find_first_of("/\n") != std::string::npos) std::abort();
        }
        if (const auto choice = TalkFormat::choose(media)) {
            if (choice->format.rate < TalkFormat::kLowestRate ||
                choice->format.rate > TalkFormat::kHighestRate) {
                std::abort();
            }
        }
    }
    return 0;
}
