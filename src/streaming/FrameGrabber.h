#pragma once

#include "streaming/Image.h"
#include "streaming/Sample.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrin::streaming {

// Still pictures from the frames a tile keeps since its last key frame, and snapshot files in
// the user's pictures folder.
class FrameGrabber {
public:
    // JPEG quality of snapshots, on libjpeg's 1…100 scale (a compression factor of 0.9).
    static constexpr int kJPEGQuality = 90;

    // Decodes `samples` (starting with a key frame, all of the first one's format) and returns
    // the last picture that decodes, or absent. Synchronous; any thread.
    static std::optional<Image> image(const std::vector<std::shared_ptr<const Sample>>& samples);
    // Whether decoding may start at this sample.
    static bool isKeyframe(const Sample& sample);
    // Writes `image` as JPEG to <pictures>/Kestrin/<title> yyyy-MM-dd at HH.mm.ss.jpg (local
    // time; "/" and ":" in the title become "-"), replacing a file of that name, and returns
    // its path. Throws RTSPError: "Couldn't create the picture" when encoding fails, or the
    // reason the folder or the file could not be written.
    static std::filesystem::path save(const Image& image, const std::string& title);
    // The file name `save` gives a snapshot taken at `moment`.
    static std::string fileName(const std::string& title,
                                std::chrono::system_clock::time_point moment);
};

} // namespace kestrin::streaming
