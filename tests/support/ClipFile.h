#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kestrin::test {

// What an MP4 file holds, read back with libavformat, and its top-level boxes in order.
struct ClipFile {
    bool opened = false;
    std::string codec; // "h264", "hevc"
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> extradata;
    std::vector<std::vector<std::uint8_t>> packets;
    std::vector<bool> keys;
    // Presentation time of the last packet plus its duration, in seconds.
    double endSeconds = 0;
    std::vector<std::string> boxes; // "ftyp", "moov", "moof", "mdat", …
    std::size_t boxCount(const std::string& type) const;
};

ClipFile readClip(const std::filesystem::path& path);

} // namespace kestrin::test
