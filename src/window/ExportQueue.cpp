/*
 * Runs exports one after another and keeps every job, finished ones included, in a list for
 * display. startNext() takes the first waiting job, the export's end comes back to the main thread
 * into finished(), and that starts the next one. While an export runs, a ticker rewrites its
 * progress text. m_running, m_runningID and m_ticker describe the same job and are cleared
 * together. The two functions at the top propose and check the range to export.
 */
#include "window/ExportQueue.h"

#include "base/DateFormat.h"
#include "window/PlaybackWindowModel.h"
#include "window/TileController.h"

#include <algorithm>
#include <utility>

namespace kestrin::window {

std::optional<ExportRange> defaultExportRange(const Timeline& timeline,
                                              std::optional<playback::TimePoint> position)
{
    std::optional<ExportRange> first;
    for (const auto& segment : timeline.segments) {
        // A recording may cross midnight, so it is cut to the shown day and ends at least one
        // second before the day does. With a day ending at 00:00, a segment from 23:50 to 00:10 is
        // offered as 23:50:00 to 23:59:59.
        const ExportRange range{std::max(segment.start, timeline.day()),
                                std::min(segment.end, timeline.end() - std::chrono::seconds(1))};
        // Cutting can leave nothing, as with a segment that starts in the day's last second.
        if (range.to <= range.from) continue;
        if (!first) first = range;
        // The end is exclusive: a marker exactly where one segment ends and the next begins
        // belongs to the later one.
        if (position && segment.start <= *position && *position < segment.end) return range;
    }
    return first;
}

std::optional<std::string> exportRangeProblem(const Timeline& timeline, const ExportRange& range)
{
    if (range.to <= range.from) return "The end of the range must come after its start.";
    if (range.from < timeline.day() || range.to > timeline.end()) {
        return "The range must lie within " + formatLocalTime(timeline.day(), "%a %-d %b") + ".";
    }
    // One overlapping segment is enough, so a range may contain gaps. Segments that only touch the
    // range do not count: one ending at 10:00 does not serve a range starting at 10:00.
    const bool recorded =
        std::any_of(timeline.segments.begin(), timeline.segments.end(),
                    [&](const auto& s) { return s.start < range.to && range.from < s.end; });
    if (!recorded) {
        return "Nothing was recorded between " + formatLocalTime(range.from, "%H:%M:%S") + " and " +
               formatLocalTime(range.to, "%H:%M:%S") + ".";
    }
    return std::nullopt;
}

ExportQueue::ExportQueue(streaming::StreamFactory streams, Clock& clock)
    : m_streams(std::move(streams)), m_clock(clock)
{
}

ExportQueue::~ExportQueue()
{
    // The ticker goes first, so that no tick can reach an export being torn down.
    m_ticker.reset();
    m_running.reset();
}

int ExportQueue::add(std::string url, std::string user, std::string password,
                     std::filesystem::path target, std::chrono::milliseconds length)
{
    Job job;
    job.id = m_nextID++;
    job.url = std::move(url);
    job.user = std::move(user);
    job.password = std::move(password);
    job.target = std::move(target);
    job.length = length;
    job.text = "Waiting\u2026";
    m_jobs.push_back(std::move(job));
    if (!m_running) startNext();
    changed();
    return m_jobs.back().id;
}

void ExportQueue::cancel(int id)
{
    Job* job = find(id);
    if (!job || (job->state != Job::State::waiting && job->state != Job::State::running)) return;
    const bool wasRunning = job->state == Job::State::running;
    // The state must change before startNext(), which looks for waiting jobs, and before any late
    // answer, which finished() accepts only for a running job.
    job->state = Job::State::cancelled;
    job->text = "Cancelled";
    if (wasRunning) {
        m_ticker.reset();
        m_running.reset(); // removes the unfinished file
        m_runningID = 0;
        startNext();
    }
    changed();
}

void ExportQueue::cancelAll()
{
    // Waiting jobs are cancelled before the running one, because cancel() starts the next waiting
    // job and would otherwise launch an export just to stop it.
    for (Job& job : m_jobs) {
        if (job.state == Job::State::waiting) {
            job.state = Job::State::cancelled;
            job.text = "Cancelled";
        }
    }
    if (m_runningID != 0) cancel(m_runningID);
    changed();
}

bool ExportQueue::isBusy() const
{
    return std::any_of(m_jobs.begin(), m_jobs.end(), [](const Job& job) {
        return job.state == Job::State::waiting || job.state == Job::State::running;
    });
}

std::string ExportQueue::progressText(std::chrono::milliseconds written,
                                      std::chrono::milliseconds length,
                                      const streaming::RangeExport::Progress& progress)
{
    using std::chrono::duration_cast;
    using std::chrono::seconds;
    // The casts drop fractions of a second: 42,900 ms of 60,000 ms reads "0:42 of 1:00".
    std::string text = TileController::recordingTime(duration_cast<seconds>(written)) + " of " +
                       TileController::recordingTime(duration_cast<seconds>(length));
    if (!progress.answered) return text;
    if (!progress.speed || *progress.speed == 1) return text + " \u00B7 real time";
    return text + " \u00B7 " + PlaybackWindowModel::speedLabel(*progress.speed);
}

void ExportQueue::startNext()
{
    const auto next = std::find_if(m_jobs.begin(), m_jobs.end(),
                                   [](const Job& job) { return job.state == Job::State::waiting; });
    if (next == m_jobs.end()) return;
    Job& job = *next;
    const int id = job.id;
    m_running = std::make_unique<streaming::RangeExport>(m_streams, job.url, job.user, job.password,
                                                         job.target, job.length, kFastest);
    m_runningID = id;
    job.state = Job::State::running;
    job.text = progressText({}, job.length, {});
    const bool started = m_running->start(
        [this, id, token = m_lifetime.token()](const std::optional<RTSPError>& error) {
            // The answer is passed to the main thread, where all of the queue's state lives. The
            // id travels along because another export may be running by the time it arrives.
            Dispatch::main(token, [this, id, error] { finished(id, error); });
        });
    if (!started) {
        finished(id, RTSPError("Couldn't start the export.", false));
        // finished() may already have started the next job and its ticker; going on would replace
        // that ticker.
        return;
    }
    m_ticker = m_clock.start(kTick, true, [this] { tick(); });
}

void ExportQueue::finished(int id, const std::optional<RTSPError>& error)
{
    Job* job = find(id);
    // Drops an answer that comes after its job was cancelled or replaced.
    if (!job || job->state != Job::State::running || id != m_runningID) return;
    m_ticker.reset();
    m_running.reset();
    m_runningID = 0;
    if (error) {
        job->state = Job::State::failed;
        job->text = "Couldn't export \u201C" + job->target.filename().string() +
                    "\u201D: " + error->message;
    } else {
        job->state = Job::State::done;
        job->text = "Saved \u201C" + job->target.filename().string() + "\u201D";
    }
    startNext();
    changed();
}

void ExportQueue::tick()
{
    // With nothing running m_runningID is 0, which matches no job since ids start at 1.
    Job* job = find(m_runningID);
    if (!job || !m_running) return;
    const auto progress = m_running->progress();
    const std::string text = progressText(progress.written, job->length, progress);
    // Ticks come twice a second but the text counts whole seconds, so many ticks change nothing.
    if (text == job->text) return;
    job->text = text;
    changed();
}

ExportQueue::Job* ExportQueue::find(int id)
{
    const auto at =
        std::find_if(m_jobs.begin(), m_jobs.end(), [id](const Job& job) { return job.id == id; });
    return at == m_jobs.end() ? nullptr : &*at;
}

void ExportQueue::changed()
{
    if (onChanged) onChanged();
}

} // namespace kestrin::window
