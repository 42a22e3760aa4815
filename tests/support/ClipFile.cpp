/*
 * Reads a clip back in two ways: its top-level boxes straight from the bytes, then its stream and
 * packets through libavformat. The boxes are kept even when libavformat cannot open the file, so
 * callers check opened before using the rest.
 */
#include "support/ClipFile.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <fstream>
#include <iterator>

namespace kestrin::test {

std::size_t ClipFile::boxCount(const std::string& type) const
{
    return static_cast<std::size_t>(std::count(boxes.begin(), boxes.end(), type));
}

ClipFile readClip(const std::filesystem::path& path)
{
    ClipFile clip;
    std::ifstream file(path, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                          std::istreambuf_iterator<char>());
    for (std::size_t at = 0; at + 8 <= bytes.size();) {
        // Big-endian size, header included: 00 00 00 18 is 24. The first byte is widened so that
        // its shift cannot reach an int's sign bit.
        const std::uint64_t size = (std::uint64_t{bytes[at]} << 24) | (bytes[at + 1] << 16) |
                                   (bytes[at + 2] << 8) | bytes[at + 3];
        clip.boxes.emplace_back(reinterpret_cast<const char*>(&bytes[at + 4]), 4);
        // A size below 8 would not move past the header, and 0 would loop forever.
        if (size < 8) break;
        at += size;
    }

    AVFormatContext* context = nullptr;
    // On failure libavformat frees the context itself.
    if (avformat_open_input(&context, path.c_str(), nullptr, nullptr) < 0) return clip;
    if (avformat_find_stream_info(context, nullptr) >= 0 && context->nb_streams == 1) {
        const AVStream* stream = context->streams[0];
        const AVCodecParameters* parameters = stream->codecpar;
        clip.opened = true;
        clip.codec = avcodec_get_name(parameters->codec_id);
        clip.width = parameters->width;
        clip.height = parameters->height;
        clip.extradata.assign(parameters->extradata,
                              parameters->extradata + parameters->extradata_size);
        AVPacket* packet = av_packet_alloc();
        while (av_read_frame(context, packet) >= 0) {
            clip.packets.emplace_back(packet->data, packet->data + packet->size);
            clip.keys.push_back((packet->flags & AV_PKT_FLAG_KEY) != 0);
            const double end =
                static_cast<double>(packet->pts + packet->duration) * av_q2d(stream->time_base);
            // Packets come in decoding order, so the last one read need not end last.
            clip.endSeconds = std::max(clip.endSeconds, end);
            av_packet_unref(packet);
        }
        av_packet_free(&packet);
    }
    avformat_close_input(&context);
    return clip;
}

} // namespace kestrin::test
