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
    // time; "/", ":" and control characters in the title become "-") and returns its path.
    // The file appears whole or not at all (written beside it, then renamed), and never
    // replaces an earlier one: a second snapshot in the same second gets " 2", " 3"… before
    // the extension. Throws RTSPError: "Couldn't create the picture" when encoding fails, or
    // the reason the folder or the file could not be written.
    static std::filesystem::path save(const Image& image, const std::string& title);
    // The same into `folder` (created when missing), stamped with `moment`.
    static std::filesystem::path save(const Image& image, const std::string& title,
                                      const std::filesystem::path& folder,
                                      std::chrono::system_clock::time_point moment);
    // The file name `save` gives a snapshot taken at `moment`; `copy` above 1 is appended
    // (" 2") for a snapshot whose name was taken already.
    static std::string fileName(const std::string& title,
                                std::chrono::system_clock::time_point moment, int copy = 1);
};

} // namespace kestrin::streaming
