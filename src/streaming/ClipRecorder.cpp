#include "streaming/ClipRecorder.h"

#include <chrono>
#include <optional>
#include <utility>

namespace kestrin::streaming {

namespace {

// Writes one sample, opening the first file at a key frame and a new one when the format
// changed. Throws RTSPError.
void writeInto(std::unique_ptr<ClipWriter>& writer, const std::filesystem::path& folder,
               const std::string& title, const Sample& sample)
{
    if (!writer) {
        if (!sample.isKey || !sample.format) return;
        writer = ClipWriter::create(folder, title, std::chrono::system_clock::now(), sample.format);
    }
    if (writer->write(sample) != ClipWriter::Result::otherFormat) return;
    // A reconnect or a camera's new settings: the file says what it holds, so the new
    // pictures go into a file of their own, which again starts at a key frame.
    writer->finish();
    writer.reset();
    if (!sample.isKey || !sample.format) return;
    writer = ClipWriter::create(folder, title, std::chrono::system_clock::now(), sample.format);
    (void)writer->write(sample);
}

} // namespace

std::unique_ptr<ClipWriter> ClipRecorder::start(std::uint64_t generation,
                                                std::filesystem::path folder, std::string title,
                                                std::vector<std::shared_ptr<const Sample>> kept,
                                                FailureHandler onFailed)
{
    std::lock_guard lock(m_lock);
    auto previous = std::move(m_writer);
    m_active = true;
    ++m_serial;
    m_generation = generation;
    m_folder = std::move(folder);
    m_title = std::move(title);
    m_kept = std::move(kept);
    m_onFailed = std::move(onFailed);
    return previous;
}

std::unique_ptr<ClipWriter> ClipRecorder::stop()
{
    std::lock_guard lock(m_lock);
    m_active = false;
    ++m_serial;
    m_kept.clear();
    return std::move(m_writer);
}

void ClipRecorder::append(std::uint64_t generation, const std::shared_ptr<const Sample>& sample)
{
    if (!sample) return;
    std::unique_ptr<ClipWriter> writer;
    std::vector<std::shared_ptr<const Sample>> kept;
    std::filesystem::path folder;
    std::string title;
    FailureHandler onFailed;
    std::uint64_t serial = 0;
    {
        std::lock_guard lock(m_lock);
        if (!m_active || generation != m_generation) return;
        writer = std::move(m_writer);
        kept = std::move(m_kept);
        m_kept.clear();
        folder = m_folder;
        title = m_title;
        onFailed = m_onFailed;
        serial = m_serial;
    }

    std::optional<RTSPError> error;
    try {
        for (const auto& earlier : kept) {
            if (earlier) writeInto(writer, folder, title, *earlier);
        }
        // The kept samples were copied after the stream's thread had added this one.
        if (kept.empty() || kept.back() != sample) writeInto(writer, folder, title, *sample);
    } catch (const RTSPError& failure) {
        error = failure;
    } catch (...) {
        error = unexpectedError();
    }

    {
        std::lock_guard lock(m_lock);
        if (!error && m_active && m_serial == serial) {
            m_writer = std::move(writer);
            return;
        }
        if (error && m_serial == serial) m_active = false;
    }
    // The recording ended while this thread wrote, or the file failed: what was written stays.
    // A writer that failed is closed as it stands, as its closing fragment would fail too.
    if (writer && !error) {
        try {
            writer->finish();
        } catch (const RTSPError& failure) {
            error = failure;
        }
    }
    writer.reset();
    if (error && onFailed) onFailed(*error);
}

} // namespace kestrin::streaming
