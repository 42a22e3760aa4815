#include "support/EncodedStream.h"

#include "base/Crypto.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>

namespace kestrin::test {

namespace {

Bytes readFile(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string shellQuoted(const std::string& text)
{
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

struct PipeCloser {
    void operator()(FILE* pipe) const { pclose(pipe); }
};

} // namespace

EncodedStream encodeStream(const StreamRecipe& recipe, const std::filesystem::path& folder)
{
    const bool h265 = recipe.codec == model::VideoCodec::h265;
    EncodedStream stream;
    stream.codec = recipe.codec;
    stream.elementaryFile = folder / (h265 ? "stream.h265" : "stream.h264");
    const std::filesystem::path rtpFile = folder / "stream.rtp";

    std::string encoder;
    if (h265) {
        std::string options = "bframes=0";
        if (recipe.delimiters) options += ":aud=1";
        encoder = "x265enc speed-preset=ultrafast tune=zerolatency key-int-max=" +
                  std::to_string(recipe.keyInterval) + " option-string=" + options;
        if (recipe.bitrate > 0) encoder += " bitrate=" + std::to_string(recipe.bitrate);
        encoder += " ! video/x-h265,stream-format=byte-stream,alignment=au";
    } else {
        encoder = "x264enc speed-preset=ultrafast tune=zerolatency bframes=0 key-int-max=" +
                  std::to_string(recipe.keyInterval) +
                  " aud=" + (recipe.delimiters ? "true" : "false");
        if (recipe.bitrate > 0) encoder += " bitrate=" + std::to_string(recipe.bitrate);
        encoder += " ! video/x-h264,stream-format=byte-stream,alignment=au";
    }
    std::string payloader = std::string(h265 ? "rtph265pay" : "rtph264pay") +
                            " config-interval=-1 mtu=" + std::to_string(recipe.mtu) +
                            " aggregate-mode=" + (recipe.aggregate ? "zero-latency" : "none");
    if (recipe.firstSequence >= 0) {
        payloader += " seqnum-offset=" + std::to_string(recipe.firstSequence);
    }
    const std::string command =
        "gst-launch-1.0 -q videotestsrc num-buffers=" + std::to_string(recipe.frames) +
        " pattern=" + recipe.pattern + " " + recipe.sourceOptions +
        " ! video/x-raw,format=I420,width=" + std::to_string(recipe.width) +
        ",height=" + std::to_string(recipe.height) + ",framerate=25/1 ! " + encoder +
        " ! tee name=t t. ! queue ! filesink location=" +
        shellQuoted(stream.elementaryFile.string()) + " t. ! queue ! " + payloader +
        " ! rtpstreampay ! filesink location=" + shellQuoted(rtpFile.string()) +
        " > /dev/null 2>&1";
    const int status = std::system(command.c_str());
    EXPECT_EQ(status, 0) << "GStreamer could not encode the test stream: " << command;
    if (status != 0) return stream;
    stream.elementary = readFile(stream.elementaryFile);
    stream.packets = readFramedPackets(rtpFile);
    EXPECT_FALSE(stream.elementary.empty());
    EXPECT_FALSE(stream.packets.empty());
    return stream;
}

std::vector<Bytes> readFramedPackets(const std::filesystem::path& file)
{
    const Bytes bytes = readFile(file);
    std::vector<Bytes> packets;
    std::size_t at = 0;
    while (at + 2 <= bytes.size()) {
        const std::size_t size = std::size_t{bytes[at]} << 8 | bytes[at + 1];
        at += 2;
        if (at + size > bytes.size()) break;
        packets.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                             bytes.begin() + static_cast<std::ptrdiff_t>(at + size));
        at += size;
    }
    return packets;
}

std::vector<std::span<const std::uint8_t>> annexBUnits(std::span<const std::uint8_t> stream)
{
    std::vector<std::span<const std::uint8_t>> units;
    std::size_t start = std::string::npos;
    std::size_t i = 0;
    auto close = [&](std::size_t end) {
        if (start == std::string::npos) return;
        while (end > start && stream[end - 1] == 0) --end;
        if (end > start) units.push_back(stream.subspan(start, end - start));
    };
    while (i + 3 <= stream.size()) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
            close(i);
            i += 3;
            start = i;
        } else {
            ++i;
        }
    }
    close(stream.size());
    return units;
}

std::map<std::string, std::string> fmtpFor(const EncodedStream& stream)
{
    const bool h265 = stream.codec == model::VideoCodec::h265;
    std::map<std::string, std::string> sets;
    for (std::span<const std::uint8_t> unit : annexBUnits(stream.elementary)) {
        const int type = h265 ? (unit[0] >> 1) & 0x3F : unit[0] & 0x1F;
        const char* key = nullptr;
        if (h265) key = type == 32 ? "sprop-vps" : type == 33 ? "sprop-sps" : type == 34 ? "sprop-pps" : nullptr;
        else key = type == 7 ? "sps" : type == 8 ? "pps" : nullptr;
        if (key != nullptr && !sets.count(key)) sets[key] = crypto::base64Encode(unit);
    }
    if (h265) return sets;
    return {{"packetization-mode", "1"},
            {"sprop-parameter-sets", sets["sps"] + "," + sets["pps"]}};
}

std::vector<std::string> ffmpegFrameMD5(const std::filesystem::path& elementary)
{
    const std::string command = "ffmpeg -nostdin -v error -i " +
                                shellQuoted(elementary.string()) +
                                " -fps_mode passthrough -f framemd5 - 2>/dev/null";
    std::unique_ptr<FILE, PipeCloser> pipe(popen(command.c_str(), "r"));
    std::vector<std::string> hashes;
    EXPECT_TRUE(pipe) << command;
    if (!pipe) return hashes;
    std::array<char, 512> line{};
    while (std::fgets(line.data(), static_cast<int>(line.size()), pipe.get()) != nullptr) {
        std::string text(line.data());
        if (text.empty() || text[0] == '#') continue;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        const std::size_t comma = text.rfind(", ");
        if (comma != std::string::npos) hashes.push_back(text.substr(comma + 2));
    }
    return hashes;
}

std::string frameMD5(const AVFrame& frame)
{
    const auto format = static_cast<AVPixelFormat>(frame.format);
    const int size = av_image_get_buffer_size(format, frame.width, frame.height, 1);
    if (size <= 0) return {};
    std::string packed(static_cast<std::size_t>(size), '\0');
    av_image_copy_to_buffer(reinterpret_cast<std::uint8_t*>(packed.data()), size, frame.data,
                            frame.linesize, format, frame.width, frame.height, 1);
    return crypto::md5Hex(packed);
}

} // namespace kestrin::test
