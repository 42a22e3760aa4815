#pragma once

// A realistic camera stream for the streaming benchmarks: 1080p25 at about 6 Mbit/s from x264
// or x265 through GStreamer's RTP payloader with 1400-byte packets, kept under the system's
// temporary folder so that repeated runs do not encode again.
#include "model/Device.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kestrin::bench {

inline std::vector<std::vector<std::uint8_t>> cameraStream(model::VideoCodec codec, int frames)
{
    const bool h265 = codec == model::VideoCodec::h265;
    const auto folder = std::filesystem::temp_directory_path() / "kestrin-bench";
    std::filesystem::create_directories(folder);
    const auto file = folder / ((h265 ? "h265-" : "h264-") + std::to_string(frames) + ".rtp");
    if (!std::filesystem::exists(file)) {
        const std::string encoder =
            h265 ? "x265enc speed-preset=ultrafast tune=zerolatency bitrate=6000 key-int-max=50 "
                   "option-string=bframes=0 ! video/x-h265,stream-format=byte-stream"
                 : "x264enc speed-preset=veryfast tune=zerolatency bitrate=6000 key-int-max=50 "
                   "bframes=0 ! video/x-h264,stream-format=byte-stream";
        // A scrolling test card: every picture changes, as in a real scene.
        const std::string command =
            "gst-launch-1.0 -q videotestsrc num-buffers=" + std::to_string(frames) +
            " pattern=smpte horizontal-speed=4 ! video/x-raw,format=I420,width=1920,height=1080,"
            "framerate=25/1 ! " + encoder + ",alignment=au ! " + (h265 ? "rtph265pay" : "rtph264pay") +
            " config-interval=-1 mtu=1400 ! rtpstreampay ! filesink location='" + file.string() +
            ".part' > /dev/null 2>&1";
        if (std::system(command.c_str()) != 0) {
            std::fprintf(stderr, "encoding the benchmark stream failed: %s\n", command.c_str());
            std::exit(1);
        }
        std::filesystem::rename(file.string() + ".part", file);
    }
    std::ifstream in(file, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>());
    std::vector<std::vector<std::uint8_t>> packets;
    for (std::size_t at = 0; at + 2 <= bytes.size();) {
        const std::size_t size = std::size_t{bytes[at]} << 8 | bytes[at + 1];
        at += 2;
        if (at + size > bytes.size()) break;
        packets.emplace_back(bytes.begin() + long(at), bytes.begin() + long(at + size));
        at += size;
    }
    return packets;
}

} // namespace kestrin::bench
