/*
 * Produces video streams for the tests and the reference values to check them against.
 * encodeStream runs GStreamer once and keeps the same encoded video both as an Annex B file and as
 * RTP packets; annexBUnits, fmtpFor and assembledSamples build on that result, the last by passing
 * the packets through the FrameAssembler. ffmpegFrameMD5 and frameMD5 hash decoded pictures from a
 * file and from memory. madeUpH264 needs no encoder and writes parameter sets bit by bit with
 * SetWriter.
 */
#include "support/EncodedStream.h"

#include "streaming/FrameAssembler.h"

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

// A file that cannot be opened gives an empty result, which the callers' checks for emptiness then
// report.
Bytes readFile(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Inside single quotes the shell treats every character literally except the quote itself, which
// is closed, escaped and reopened: don't becomes 'don'\''t'.
std::string shellQuoted(const std::string& text)
{
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// A stream from popen must be closed with pclose, which also waits for the child; fclose would
// leave it unreaped.
struct PipeCloser {
    void operator()(FILE* pipe) const { pclose(pipe); }
};

} // namespace

// Writes its files into the folder under fixed names, so a second call for the same codec replaces
// them. A failed command is reported as a test failure without ending the test, and the returned
// stream then has no elementary data and no packets.
EncodedStream encodeStream(const StreamRecipe& recipe, const std::filesystem::path& folder)
{
    const bool h265 = recipe.codec == model::VideoCodec::h265;
    EncodedStream stream;
    stream.codec = recipe.codec;
    stream.elementaryFile = folder / (h265 ? "stream.h265" : "stream.h264");
    const std::filesystem::path rtpFile = folder / "stream.rtp";

    std::string encoder;
    if (h265) {
        // x265 takes its own options as one colon-separated string. Without B-frames, pictures are
        // coded in the order they are shown.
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
    // With config-interval=-1 the payloader sends the parameter sets along with every IDR picture,
    // so a receiver can start at any of them.
    std::string payloader = std::string(h265 ? "rtph265pay" : "rtph264pay") +
                            " config-interval=-1 mtu=" + std::to_string(recipe.mtu) +
                            " aggregate-mode=" + (recipe.aggregate ? "zero-latency" : "none");
    // A negative value leaves the choice of the first sequence number to the payloader.
    if (recipe.firstSequence >= 0) {
        payloader += " seqnum-offset=" + std::to_string(recipe.firstSequence);
    }
    // The tee feeds one encoding to both files, so packets and elementary stream describe the same
    // pictures; each branch has a queue so that neither blocks the other. sourceOptions stands
    // unquoted and can therefore hold several properties. rtpstreampay puts the length before each
    // packet, as readFramedPackets expects.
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

// Splits a file of packets that each follow a two-byte length, high byte first: 05 78 announces
// 1400 bytes. An incomplete packet at the end is dropped.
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

// Returns the units without their start codes, as views into the caller's buffer, which must
// outlive them. Bytes before the first start code are ignored, and no unit is empty.
std::vector<std::span<const std::uint8_t>> annexBUnits(std::span<const std::uint8_t> stream)
{
    std::vector<std::span<const std::uint8_t>> units;
    std::size_t start = std::string::npos;
    std::size_t i = 0;
    // Ends the open unit and trims zeros, since a unit never ends in a zero byte. In 00 00 00 01
    // 67 42 00 00 00 01 68 the second start code is found at index 7, and the zero at index 6 is
    // cut, leaving 67 42.
    auto close = [&](std::size_t end) {
        if (start == std::string::npos) return;
        while (end > start && stream[end - 1] == 0)
            --end;
        if (end > start) units.push_back(stream.subspan(start, end - start));
    };
    // Adding to i rather than subtracting from the size keeps streams shorter than three bytes
    // from wrapping around.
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

// Builds the format parameters an SDP would carry, from the first set of each kind. H.265 has one
// entry per set, while H.264 joins SPS and PPS with a comma in a single entry.
std::map<std::string, std::string> fmtpFor(const EncodedStream& stream)
{
    const bool h265 = stream.codec == model::VideoCodec::h265;
    std::map<std::string, std::string> sets;
    for (std::span<const std::uint8_t> unit : annexBUnits(stream.elementary)) {
        const int type = h265 ? (unit[0] >> 1) & 0x3F : unit[0] & 0x1F;
        const char* key = nullptr;
        if (h265)
            key = type == 32   ? "sprop-vps"
                  : type == 33 ? "sprop-sps"
                  : type == 34 ? "sprop-pps"
                               : nullptr;
        else
            key = type == 7 ? "sps" : type == 8 ? "pps" : nullptr;
        if (key != nullptr && !sets.count(key)) sets[key] = crypto::base64Encode(unit);
    }
    if (h265) return sets;
    return {{"packetization-mode", "1"}, {"sprop-parameter-sets", sets["sps"] + "," + sets["pps"]}};
}

// Returns one hash per decoded picture, in output order. Passthrough keeps ffmpeg from repeating
// or dropping pictures to hold a frame rate, which would shift the list.
std::vector<std::string> ffmpegFrameMD5(const std::filesystem::path& elementary)
{
    const std::string command = "ffmpeg -nostdin -v error -i " + shellQuoted(elementary.string()) +
                                " -fps_mode passthrough -f framemd5 - 2>/dev/null";
    std::unique_ptr<FILE, PipeCloser> pipe(popen(command.c_str(), "r"));
    std::vector<std::string> hashes;
    EXPECT_TRUE(pipe) << command;
    if (!pipe) return hashes;
    std::array<char, 512> line{};
    while (std::fgets(line.data(), static_cast<int>(line.size()), pipe.get()) != nullptr) {
        std::string text(line.data());
        // Header lines start with '#'. In the others the hash is the last column, so the text
        // after the last comma is taken.
        if (text.empty() || text[0] == '#') continue;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        const std::size_t comma = text.rfind(", ");
        if (comma != std::string::npos) hashes.push_back(text.substr(comma + 2));
    }
    return hashes;
}

// Packs the planes without the padding at the line ends before hashing. The padding depends on how
// the frame was allocated, so hashing it would make equal pictures differ. An invalid format or
// size gives an empty string.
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

namespace {

// Writes H.264 syntax elements bit by bit, highest bit first, and turns them into a NAL unit.
// finish adds the closing bits to the same buffer, so it is called once, after the last element.
class SetWriter
{
public:
    void bits(unsigned value, int count)
    {
        for (int i = count - 1; i >= 0; --i)
            bit(((value >> i) & 1U) != 0);
    }
    // Unsigned Exp-Golomb code: value + 1 in binary, preceded by one zero for each bit after its
    // first. For 4, coded is 5 (101) and length is 2, giving 00101; for 0 it is the single bit 1.
    void golomb(unsigned value)
    {
        const unsigned coded = value + 1;
        int length = 0;
        while ((coded >> length) > 1)
            ++length;
        bits(0, length);
        bits(coded, length + 1);
    }
    // Trailing bits, then emulation prevention (00 00 0x → 00 00 03 0x) behind `header`.
    Bytes finish(std::uint8_t header)
    {
        bit(true);
        while (m_used != 0)
            bit(false);
        Bytes out{header};
        int zeros = 0;
        for (const auto byte : m_bytes) {
            // Three bytes such as 00 00 01 inside the payload would look like a start code, so
            // they become 00 00 03 01. The count restarts after the inserted 3, and the current
            // byte is then counted as the first of a new run.
            if (zeros >= 2 && byte <= 3) {
                out.push_back(3);
                zeros = 0;
            }
            zeros = byte == 0 ? zeros + 1 : 0;
            out.push_back(byte);
        }
        return out;
    }

private:
    void bit(bool value)
    {
        if (m_used == 0) m_bytes.push_back(0);
        if (value) m_bytes.back() = static_cast<std::uint8_t>(m_bytes.back() | (0x80 >> m_used));
        m_used = (m_used + 1) % 8;
    }
    Bytes m_bytes;
    // Bits taken in the last byte of m_bytes; 0 means that the next bit opens a new byte.
    int m_used = 0;
};

// Builds a 12-byte RTP header with payload type 96 and the payload behind it. Timestamp and source
// are the same for every packet, so packets differ only in sequence, marker and payload, and
// belong to one picture.
Bytes rtpPacket(const Bytes& payload, std::uint16_t sequence, bool marker)
{
    const std::uint8_t header[] = {0x80, static_cast<std::uint8_t>((marker ? 0x80 : 0) | 96),
                                   static_cast<std::uint8_t>(sequence >> 8),
                                   static_cast<std::uint8_t>(sequence),
                                   0, 0, 0x0E, 0x10, 0x12, 0x34, 0x56, 0x78};
    // Sized up front: GCC 12 mistakes growing the vector by insert for an over-read.
    Bytes packet(sizeof header + payload.size());
    std::copy(std::begin(header), std::end(header), packet.begin());
    std::copy(payload.begin(), payload.end(), packet.begin() + sizeof header);
    return packet;
}

} // namespace

// The order and width of the elements are the H.264 syntax itself: one element added, dropped or
// resized shifts all that follow. Sizes are in macroblocks and must be at least 1, because they
// are stored minus one.
MadeUpH264 madeUpH264(unsigned widthMacroblocks, unsigned heightMacroblocks,
                      unsigned referenceFrames)
{
    SetWriter sps;
    sps.bits(66, 8); // profile_idc: baseline
    sps.bits(0, 8);  // constraint flags
    sps.bits(62, 8); // level_idc 6.2
    sps.golomb(0);   // seq_parameter_set_id
    sps.golomb(0);   // log2_max_frame_num_minus4
    // Type 2 derives the output order from frame_num, so neither the SPS nor the slice header
    // needs further order fields.
    sps.golomb(2);   // pic_order_cnt_type
    sps.golomb(referenceFrames);
    sps.bits(0, 1); // gaps_in_frame_num_value_allowed_flag
    sps.golomb(widthMacroblocks - 1);
    sps.golomb(heightMacroblocks - 1);
    sps.bits(1, 1); // frame_mbs_only_flag
    sps.bits(1, 1); // direct_8x8_inference_flag
    sps.bits(0, 1); // frame_cropping_flag
    sps.bits(0, 1); // vui_parameters_present_flag

    SetWriter pps;
    pps.golomb(0);  // pic_parameter_set_id
    pps.golomb(0);  // seq_parameter_set_id
    pps.bits(0, 2); // entropy_coding_mode_flag, bottom_field_pic_order_in_frame_present_flag
    pps.golomb(0);  // num_slice_groups_minus1
    pps.golomb(0);  // num_ref_idx_l0_default_active_minus1
    pps.golomb(0);  // num_ref_idx_l1_default_active_minus1
    pps.bits(0, 3); // weighted_pred_flag, weighted_bipred_idc
    pps.golomb(0);  // pic_init_qp_minus26 (se 0)
    pps.golomb(0);  // pic_init_qs_minus26
    pps.golomb(0);  // chroma_qp_index_offset
    pps.bits(1, 1); // deblocking_filter_control_present_flag
    pps.bits(0, 2); // constrained_intra_pred_flag, redundant_pic_cnt_present_flag

    // Holds only the first elements of a slice header and no macroblock data.
    SetWriter slice;
    slice.golomb(0);  // first_mb_in_slice
    slice.golomb(7);  // slice_type: I
    slice.golomb(0);  // pic_parameter_set_id
    // Four bits, because log2_max_frame_num_minus4 is 0 in the SPS; the two must change together.
    slice.bits(0, 4); // frame_num
    slice.golomb(0);  // idr_pic_id

    MadeUpH264 result;
    // The low five bits of the header bytes give the unit types: 7 for the SPS, 8 for the PPS and
    // 5 for the IDR slice below. Only the slice's packet has the marker, which ends the picture.
    result.sps = sps.finish(0x67);
    result.pps = pps.finish(0x68);
    result.packets = {rtpPacket(result.sps, 1, false), rtpPacket(result.pps, 2, false),
                      rtpPacket(slice.finish(0x65), 3, true)};
    return result;
}

// Encodes the recipe and returns the samples the assembler makes of its packets, in the order they
// are delivered. onSample is set before the first packet goes in, so that none is missed.
std::vector<std::shared_ptr<const streaming::Sample>>
assembledSamples(const StreamRecipe& recipe, const std::filesystem::path& folder)
{
    EncodedStream stream = encodeStream(recipe, folder);
    streaming::FrameAssembler assembler(recipe.codec, fmtpFor(stream));
    std::vector<std::shared_ptr<const streaming::Sample>> samples;
    assembler.onSample = [&](std::shared_ptr<const streaming::Sample> sample) {
        samples.push_back(std::move(sample));
    };
    for (const Bytes& packet : stream.packets)
        assembler.handleRTP(packet);
    return samples;
}

} // namespace kestrin::test
