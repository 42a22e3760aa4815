#pragma once

#include "base/RTSPError.h"
#include "streaming/ClipWriter.h"
#include "streaming/Sample.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kestrin::streaming {

// A tile's recording of its live stream into clip files: started and stopped on the main
// thread, fed on the stream's thread, which does all of the writing so that a slow disk holds up
// neither the main thread nor a lock.
//
// A recording takes the samples of one stream generation. It opens its file at the first key
// frame (with its parameter sets), starts a new file when the format changes, and ends by itself
// when a file cannot be made or written, keeping what was written.
class ClipRecorder
{
public:
    // Runs on the stream's thread when the recording ended by itself (or a file it finished
    // failed); the message is the sentence for the user.
    using FailureHandler = std::function<void(const RTSPError& error)>;

    // Records the samples of `generation` into `folder` under `title`, starting with `kept` (the
    // samples since the last key frame, so the clip starts with the picture on screen). Ends
    // any recording still running first; its writer is returned to be finished. Main thread.
    std::unique_ptr<ClipWriter> start(std::uint64_t generation, std::filesystem::path folder,
                                      std::string title,
                                      std::vector<std::shared_ptr<const Sample>> kept,
                                      FailureHandler onFailed);
    // Ends the recording and returns its writer for the caller to finish, or nothing when none
    // was open yet or the stream's thread is writing right now (that thread finishes it then).
    // Main thread.
    std::unique_ptr<ClipWriter> stop();
    // Writes a sample of the stream. The stream's thread.
    void append(std::uint64_t generation, const std::shared_ptr<const Sample>& sample);

private:
    std::mutex m_lock; // guards every field below
    bool m_active = false;
    // Counts recordings: a writer the stream's thread was busy with when its recording ended
    // must not come back into the next one.
    std::uint64_t m_serial = 0;
    std::uint64_t m_generation = 0;
    std::filesystem::path m_folder;
    std::string m_title;
    std::vector<std::shared_ptr<const Sample>> m_kept;
    std::unique_ptr<ClipWriter> m_writer;
    FailureHandler m_onFailed;
};

} // namespace kestrin::streaming
