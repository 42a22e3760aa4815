#pragma once

#include "base/RTSPError.h"
#include "streaming/ClipWriter.h"
#include "streaming/StreamSource.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kestrin::streaming {

// A recorded range written into an MP4 (see ClipWriter) from a device's playback stream, asked
// for at `scale` (the fastest speed wanted; the device's answer decides). The file is written
// under a temporary name beside `target` and renamed to it only once whole: a cancel or a
// failure leaves nothing under the chosen name.
//
// Threads: `start`, `cancel` and the destructor on the owner's thread; the writing on the
// stream's thread, which also runs `done`, once.
class RangeExport
{
public:
    // Absent: it went well.
    using Done = std::function<void(const std::optional<RTSPError>& error)>;

    struct Progress {
        std::chrono::milliseconds written{0}; // recording time in the file
        // The speed the device plays at, once it answered: absent for real time.
        std::optional<double> speed;
        bool answered = false;
    };

    RangeExport(StreamFactory streams, std::string url, std::string user, std::string password,
                std::filesystem::path target, std::chrono::milliseconds length, double scale);
    // Cancels what still runs.
    ~RangeExport();
    RangeExport(const RangeExport&) = delete;
    RangeExport& operator=(const RangeExport&) = delete;

    // Starts the stream; false (and `done` never runs) when the factory gave none.
    bool start(Done done);
    // Ends the stream; a file not finished yet is removed and `done` does not run.
    void cancel();
    Progress progress() const;
    const std::filesystem::path& target() const { return m_target; }

    // The temporary name beside `target` the file is written under.
    static std::filesystem::path temporaryPath(const std::filesystem::path& target);

private:
    struct Work;
    void handle(const RTSPClient::Event& event);

    StreamFactory m_streams;
    std::string m_url, m_user, m_password;
    std::filesystem::path m_target;
    std::chrono::milliseconds m_length;
    double m_scale;
    std::shared_ptr<StreamSource> m_source;
    std::shared_ptr<Work> m_work;
};

} // namespace kestrin::streaming
