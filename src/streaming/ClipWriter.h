#pragma once

#include "streaming/Sample.h"
#include "streaming/VideoFormat.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace kestrin::streaming {

// Compressed samples, as they arrive, into a fragmented MP4 file without re-encoding: an empty
// `moov` up front and a fragment per group of pictures, each handed to the kernel as it closes.
// A file cut short by a crash therefore plays up to its last whole group of pictures.
//
// One thread at a time; the owner decides which (the stream's thread while recording).
class ClipWriter
{
public:
    // The largest file name most Linux file systems take, in bytes.
    static constexpr std::size_t kMaximumNameBytes = 255;

    // Creates `path` (never replacing a file) for samples of `format` and writes the header.
    // Throws RTSPError with the sentence for the user when the file cannot be made.
    ClipWriter(const std::filesystem::path& path, std::shared_ptr<const VideoFormat> format);
    // Closes the file as it stands (without the closing fragment when `finish` was not called).
    ~ClipWriter();
    ClipWriter(const ClipWriter&) = delete;
    ClipWriter& operator=(const ClipWriter&) = delete;

    enum class Result {
        written,
        // Before the first key frame: nothing may be decoded from it.
        skipped,
        // Of another format than the file's: the caller finishes this file and starts another.
        otherFormat,
    };
    // Adds one sample. Throws RTSPError when the file cannot take it (a full disk, a folder
    // gone); what was written before stays a playable file.
    Result write(const Sample& sample);
    // Writes the last fragment and closes the file. Throws RTSPError as `write` does.
    void finish();

    const std::filesystem::path& path() const { return m_path; }
    const std::shared_ptr<const VideoFormat>& format() const { return m_format; }
    // Recording time written so far (the last sample's time after the first one's).
    std::chrono::milliseconds duration() const;
    bool hasStarted() const { return m_started; }

    // "<title> <yyyy-MM-dd HH.mm.ss>.mp4" in local time, the title made safe for a file name
    // ("Clip" when empty) and cut, never inside a UTF-8 character, so the name fits
    // kMaximumNameBytes; `copy` above 1 is appended (" 2") for a name that was taken.
    static std::string fileName(const std::string& title,
                                std::chrono::system_clock::time_point moment, int copy = 1);
    // Creates `folder` and a writer for the first free name there. Throws RTSPError.
    static std::unique_ptr<ClipWriter> create(const std::filesystem::path& folder,
                                              const std::string& title,
                                              std::chrono::system_clock::time_point moment,
                                              std::shared_ptr<const VideoFormat> format);

private:
    struct Muxer;
    [[noreturn]] void fail(int status) const;

    std::filesystem::path m_path;
    std::shared_ptr<const VideoFormat> m_format;
    std::unique_ptr<Muxer> m_muxer;
    bool m_started = false;
    bool m_finished = false;
    std::uint32_t m_lastTimestamp = 0; // RTP time of the last sample written
    std::int64_t m_time = 0;           // its time in the file, in Sample::kTimescale ticks
    std::int64_t m_lastStep = 3000;    // ticks between the last two samples
};

} // namespace kestrin::streaming
