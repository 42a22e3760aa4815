#pragma once

#include "model/Device.h"
#include "streaming/Sample.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

struct AVFrame;

namespace kestrin::test {

using Bytes = std::vector<std::uint8_t>;

// What to encode: GStreamer's videotestsrc through x264enc or x265enc, the encoder's byte stream
// teed to a file and to rtph264pay/rtph265pay, whose RTP packets are framed by rtpstreampay
// (RFC 4571) into a second file.
struct StreamRecipe {
    model::VideoCodec codec = model::VideoCodec::h264;
    int width = 320;
    int height = 240;
    int frames = 30;
    int keyInterval = 10;
    int mtu = 400;
    // Parameter sets bundled into STAP-A / aggregation packets; otherwise each in its own packet.
    bool aggregate = true;
    // The payloader's first sequence number (below 0 lets it pick one at random).
    int firstSequence = 1000;
    // Access unit delimiters from the encoder.
    bool delimiters = true;
    // Noise: every picture is large enough to be fragmented.
    std::string pattern = "snow";
    // Encoder bit rate in kbit/s; 0 keeps the encoder's default.
    int bitrate = 0;
    // Extra videotestsrc properties ("foreground-color=0xffff0000").
    std::string sourceOptions;
};

struct EncodedStream {
    model::VideoCodec codec = model::VideoCodec::h264;
    // The encoder's Annex B byte stream, as written before packetizing.
    std::filesystem::path elementaryFile;
    Bytes elementary;
    // The payloader's RTP packets in order.
    std::vector<Bytes> packets;
};

// Encodes and packetizes a stream into `folder`. Fails the calling test (and returns an empty
// stream) when the GStreamer tools or plug-ins are missing.
EncodedStream encodeStream(const StreamRecipe& recipe, const std::filesystem::path& folder);

// The samples of a freshly encoded stream, as the frame assembler delivers them.
std::vector<std::shared_ptr<const streaming::Sample>>
assembledSamples(const StreamRecipe& recipe, const std::filesystem::path& folder);

// RTP packets framed by a 16-bit big-endian length each (RFC 4571).
// A made-up H.264 stream head: baseline SPS (level 6.2) declaring `widthMacroblocks` ×
// `heightMacroblocks` and `referenceFrames`, a PPS, and the RTP packets (payload type 96,
// one NAL unit each, the last with the marker) of one access unit: SPS, PPS and a tiny IDR
// slice. What a hostile camera sends to make a decoder allocate pictures it never fills.
struct MadeUpH264 {
    Bytes sps;
    Bytes pps;
    std::vector<Bytes> packets;
};
MadeUpH264 madeUpH264(unsigned widthMacroblocks, unsigned heightMacroblocks,
                      unsigned referenceFrames);

std::vector<Bytes> readFramedPackets(const std::filesystem::path& file);

// The NAL units of an Annex B byte stream, without start codes.
std::vector<std::span<const std::uint8_t>> annexBUnits(std::span<const std::uint8_t> stream);

// The format parameters an SDP would carry for the stream's first parameter sets
// ("sprop-parameter-sets", or "sprop-vps"/"sprop-sps"/"sprop-pps").
std::map<std::string, std::string> fmtpFor(const EncodedStream& stream);

// The MD5 of every picture FFmpeg's command-line tool decodes from `elementary` directly, as
// its framemd5 muxer prints them.
std::vector<std::string> ffmpegFrameMD5(const std::filesystem::path& elementary);

// The MD5 of a decoded picture hashed the way framemd5 hashes it (planes packed, no padding).
std::string frameMD5(const AVFrame& frame);

} // namespace kestrin::test
