#pragma once

#include "base/Dispatch.h"
#include "playback/Recordings.h"
#include "streaming/RangeExport.h"
#include "streaming/StreamSource.h"
#include "window/Clock.h"
#include "window/Timeline.h"

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrin::window {

// A range of one day's recordings to export.
struct ExportRange {
    playback::TimePoint from;
    playback::TimePoint to;
    bool operator==(const ExportRange&) const = default;
};

// What "Export…" offers first: the recorded span under the position marker (the day's first
// span when the marker stands in none); absent on a day without recordings.
std::optional<ExportRange> defaultExportRange(const Timeline& timeline,
                                              std::optional<playback::TimePoint> position);
// Why a range cannot be exported, as the sentence for the user; absent when it can.
std::optional<std::string> exportRangeProblem(const Timeline& timeline, const ExportRange& range);

// Exports of recorded ranges into MP4 files, one at a time in the order asked, with the
// progress of the one running. Main thread.
class ExportQueue
{
public:
    // The fastest speed an export asks the device for; its answer decides.
    static constexpr double kFastest = 8;
    static constexpr std::chrono::milliseconds kTick{500};

    struct Job {
        int id = 0;
        std::string url, user, password;
        std::filesystem::path target;
        std::chrono::milliseconds length{0};
        enum class State { waiting, running, done, failed, cancelled } state = State::waiting;
        // "0:42 of 1:00 · 4×", "Waiting…", "Saved …", or the sentence of the failure.
        std::string text;
    };

    // `clock` outlives the queue; the exports play through `streams`.
    ExportQueue(streaming::StreamFactory streams, Clock& clock);
    ~ExportQueue();
    ExportQueue(const ExportQueue&) = delete;
    ExportQueue& operator=(const ExportQueue&) = delete;

    // Something shown changed.
    std::function<void()> onChanged;

    // Queues an export of `length` of recording from `url` into `target`; returns its id.
    int add(std::string url, std::string user, std::string password, std::filesystem::path target,
            std::chrono::milliseconds length);
    void cancel(int id);
    void cancelAll();
    // An export is running or waiting: closing the window needs a question first.
    bool isBusy() const;
    const std::vector<Job>& jobs() const { return m_jobs; }

    // "0:42 of 1:00 · 4×"; "· real time" when the device plays at normal speed; before its
    // answer, no speed.
    static std::string progressText(std::chrono::milliseconds written,
                                    std::chrono::milliseconds length,
                                    const streaming::RangeExport::Progress& progress);

private:
    void startNext();
    void finished(int id, const std::optional<RTSPError>& error);
    void tick();
    Job* find(int id);
    void changed();

    streaming::StreamFactory m_streams;
    Clock& m_clock;
    std::vector<Job> m_jobs;
    int m_nextID = 1;
    std::unique_ptr<streaming::RangeExport> m_running;
    int m_runningID = 0;
    std::unique_ptr<Timer> m_ticker;
    // Answers of an export after the queue is gone are dropped.
    Lifetime m_lifetime;
};

} // namespace kestrin::window
