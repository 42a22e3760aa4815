#include "streaming/RangeExport.h"

#include "streaming/SamplePacer.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <system_error>
#include <utility>

namespace kestrin::streaming {

namespace {

std::atomic<unsigned> g_temporaryCount{0};

} // namespace

// What the stream's thread works on; shared so that a late event after `cancel` finds it
// ended rather than a destroyed export.
struct RangeExport::Work {
    // Set by `cancel`: the stream's thread lets go of the file at its next event.
    std::atomic<bool> cancelled{false};
    // Guards ended, writer, lastTimestamp, ticks: the stream's thread holds it while writing;
    // `cancel` takes it only once the stream stopped.
    std::mutex lock;
    bool ended = false;
    std::unique_ptr<ClipWriter> writer;
    std::filesystem::path target;
    std::filesystem::path temporary;
    std::chrono::milliseconds length{0};
    std::uint32_t lastTimestamp = 0;
    std::int64_t ticks = 0;
    // Guards progress and done, for a few field updates only: never held across the writing.
    mutable std::mutex reportLock;
    Progress progress;
    Done done;

    void report(const std::function<void(Progress&)>& change)
    {
        std::lock_guard reporting(reportLock);
        change(progress);
    }

    // Ends the work: the temporary file goes unless it was renamed. Lock held.
    void discardLocked()
    {
        ended = true;
        writer.reset();
        std::error_code ignored;
        // Nothing to tell anyone: the file never had the chosen name.
        std::filesystem::remove(temporary, ignored);
    }
};

RangeExport::RangeExport(StreamFactory streams, std::string url, std::string user,
                         std::string password, std::filesystem::path target,
                         std::chrono::milliseconds length, double scale)
    : m_streams(std::move(streams)), m_url(std::move(url)), m_user(std::move(user)),
      m_password(std::move(password)), m_target(std::move(target)), m_length(length),
      m_scale(scale), m_work(std::make_shared<Work>())
{
    m_work->target = m_target;
    m_work->temporary = temporaryPath(m_target);
    m_work->length = m_length;
}

RangeExport::~RangeExport()
{
    cancel();
}

std::filesystem::path RangeExport::temporaryPath(const std::filesystem::path& target)
{
    // Hidden and beside the target, so the rename stays on one file system.
    return target.parent_path() /
           ("." + target.filename().string() + "." + std::to_string(::getpid()) + "-" +
            std::to_string(++g_temporaryCount) + ".part");
}

bool RangeExport::start(Done done)
{
    {
        std::lock_guard lock(m_work->reportLock);
        m_work->done = std::move(done);
    }
    StreamOptions options;
    options.scale = m_scale;
    m_source = m_streams ? m_streams(m_url, m_user, m_password, options) : nullptr;
    if (!m_source) return false;
    m_source->start([work = m_work](const RTSPClient::Event& event) {
        std::optional<RTSPError> failure;
        Done report;
        bool finished = false;
        {
            std::lock_guard lock(work->lock);
            if (work->ended || work->cancelled) return;
            try {
                switch (event.kind) {
                case RTSPClient::Event::Kind::playing:
                    work->report([&event](Progress& progress) {
                        progress.answered = true;
                        progress.speed = SamplePacer::parseScale(event.scale);
                    });
                    break;
                case RTSPClient::Event::Kind::failed:
                    failure = event.error.value_or(unexpectedError());
                    break;
                case RTSPClient::Event::Kind::frame: {
                    if (!event.sample) break;
                    const Sample& sample = *event.sample;
                    const auto timestamp = static_cast<std::uint32_t>(sample.presentationTime);
                    if (!work->writer) {
                        if (!sample.isKey || !sample.format) break;
                        work->writer = std::make_unique<ClipWriter>(work->temporary, sample.format);
                    } else {
                        const auto step =
                            static_cast<std::int32_t>(timestamp - work->lastTimestamp);
                        if (step > 0) work->ticks += step;
                    }
                    work->lastTimestamp = timestamp;
                    const auto written =
                        std::chrono::milliseconds(work->ticks * 1000 / Sample::kTimescale);
                    if (written >= work->length) {
                        work->writer->finish();
                        work->writer.reset();
                        std::filesystem::rename(work->temporary, work->target);
                        work->ended = true;
                        finished = true;
                        break;
                    }
                    // A new format (the recorder switched streams) goes on in the same
                    // file only if it is the same; otherwise the export cannot be whole.
                    if (work->writer->write(sample) == ClipWriter::Result::otherFormat) {
                        throw RTSPError("The recording changed its picture format in the "
                                        "middle of the range \u2013 export a shorter range.",
                                        false);
                    }
                    work->report([written](Progress& progress) { progress.written = written; });
                    break;
                }
                case RTSPClient::Event::Kind::connecting:
                case RTSPClient::Event::Kind::audio:
                case RTSPClient::Event::Kind::talkReady:
                case RTSPClient::Event::Kind::heard:
                case RTSPClient::Event::Kind::listenFailed:
                    break;
                }
            } catch (const RTSPError& error) {
                failure = error;
            } catch (const std::filesystem::filesystem_error& error) {
                failure =
                    RTSPError("Couldn't save the export (" + error.code().message() + ")", false);
            } catch (...) {
                failure = unexpectedError();
            }
            if (failure) work->discardLocked();
        }
        if (failure || finished) {
            std::lock_guard reporting(work->reportLock);
            report = std::move(work->done);
        }
        if (report) report(failure);
    });
    return true;
}

void RangeExport::cancel()
{
    m_work->cancelled = true;
    {
        std::lock_guard reporting(m_work->reportLock);
        m_work->done = {};
    }
    if (m_source) {
        auto source = std::move(m_source);
        m_source.reset();
        source->stop();
    }
    // No event comes after the stop; a file the stream's thread was writing is let go now.
    std::lock_guard lock(m_work->lock);
    if (!m_work->ended) m_work->discardLocked();
}

RangeExport::Progress RangeExport::progress() const
{
    std::lock_guard reporting(m_work->reportLock);
    return m_work->progress;
}

} // namespace kestrin::streaming
