#include "streaming/LiveVideo.h"

#include "streaming/VideoSink.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <utility>

namespace kestrin::streaming {

LiveVideo::LiveVideo(StreamFactory factory, std::shared_ptr<VideoSink> sink)
    : m_factory(std::move(factory)), m_sink(std::move(sink))
{
}

LiveVideo::~LiveVideo()
{
    // On the way out (the program quits) the file is finished before the workers may be gone.
    background = {};
    stop();
}

bool LiveVideo::start(const std::string& url, const std::string& user, const std::string& password,
                      const StreamOptions& options)
{
    clear();
    m_source = m_factory ? m_factory(url, user, password, options) : nullptr;
    if (!m_source) return false;
    if (m_listening) m_source->setListening(true);

    std::weak_ptr<VideoSink> sink = m_sink;
    auto heard = m_heard;
    auto gop = m_gop;
    auto recorder = m_recorder;
    // A played-back recording is paced by its time stamps; live video is shown as it arrives.
    std::shared_ptr<SamplePacer> pacer;
    if (options.paced || options.scale) pacer = std::make_shared<SamplePacer>();
    m_pacer = pacer;
    const std::uint64_t generation = m_generation;
    auto reportedFirstFrame = std::make_shared<std::atomic<bool>>(false);
    // `this` is touched only on the main thread, and only while the token says it lives.
    m_source->start([this, token = m_lifetime.token(), sink, gop, recorder, pacer, heard,
                     generation, reportedFirstFrame](const Event& event) {
        if (event.kind == Event::Kind::heard) {
            heard->push(generation, event.rtpTimestamp, event.samples, event.rate);
            return;
        }
        if (event.kind == Event::Kind::playing && pacer) {
            // The device's answer decides: without a Scale it plays at normal speed.
            pacer->setRate(SamplePacer::parseScale(event.scale).value_or(1));
        }
        if (event.kind == Event::Kind::frame) {
            if (!event.sample) return;
            std::optional<std::int64_t> paced;
            if (pacer) {
                paced = pacer->wait(*event.sample);
                if (!paced) return;
            }
            const auto arrival = std::chrono::steady_clock::now();
            gop->append(generation, event.sample);
            recorder->append(generation, event.sample);
            if (auto display = sink.lock()) {
                if (paced && pacer->rate() < 1) {
                    // Slower than recorded: the sink judges lag by the time stamps, so it is
                    // handed the pacing clock's.
                    Sample slowed = *event.sample;
                    slowed.presentationTime = *paced;
                    display->enqueue(generation, slowed, arrival);
                } else {
                    display->enqueue(generation, *event.sample, arrival);
                }
            }
            // Only the first picture changes anything on the main thread; later ones would cost
            // a hop each for nothing.
            if (reportedFirstFrame->exchange(true)) return;
        }
        Dispatch::main(token, [this, generation, event] { deliver(generation, event); });
    });
    return true;
}

std::optional<std::chrono::milliseconds> LiveVideo::played() const
{
    if (!m_pacer) return std::nullopt;
    return m_pacer->played();
}

void LiveVideo::stop()
{
    stopRecording();
    // A wait for the next picture's time ends now, so the stream's thread lets go at once.
    if (m_pacer) m_pacer->cancel();
    if (!m_source) return;
    auto source = std::move(m_source);
    m_source.reset();
    source->stop();
}

void LiveVideo::clear(bool keepSamples)
{
    stop();
    ++m_generation;
    if (m_sink) m_sink->reset(m_generation);
    if (!keepSamples) m_gop->reset(m_generation);
    m_heard->reset(m_generation);
}

void LiveVideo::setListening(bool listening)
{
    if (listening == m_listening) return;
    m_listening = listening;
    if (!listening) m_heard->reset(m_generation);
    if (m_source) m_source->setListening(listening);
}

bool LiveVideo::startRecording(const std::filesystem::path& folder, const std::string& title,
                               std::function<void(const RTSPError&)> onFailed)
{
    if (!m_source) return false;
    stopRecording();
    m_recording = true;
    const std::uint64_t serial = ++m_recordingSerial;
    auto shared = std::make_shared<std::function<void(const RTSPError&)>>(std::move(onFailed));
    m_recordingFailed = shared;
    auto failed = [this, token = m_lifetime.token(), serial, shared](const RTSPError& error) {
        Dispatch::main(token, [this, serial, shared, error] {
            if (serial == m_recordingSerial) m_recording = false;
            if (*shared) (*shared)(error);
        });
    };
    // The writer returned is none: the recording before was stopped just above.
    (void)m_recorder->start(m_generation, folder, title, m_gop->copy(), std::move(failed));
    return true;
}

void LiveVideo::stopRecording()
{
    if (!m_recording) return;
    m_recording = false;
    ++m_recordingSerial;
    std::shared_ptr<ClipWriter> writer = m_recorder->stop();
    if (!writer) return;
    auto finish = [writer, token = m_lifetime.token(), failed = m_recordingFailed] {
        std::optional<RTSPError> error;
        try {
            writer->finish();
        } catch (const RTSPError& failure) {
            error = failure;
        } catch (...) {
            error = unexpectedError();
        }
        // The file stays as written up to its last fragment; the tile still says why it ends.
        if (error && failed && *failed) {
            Dispatch::main(token, [failed, error = *error] { (*failed)(error); });
        }
    };
    if (background) {
        background(std::move(finish));
    } else {
        finish();
    }
}

void LiveVideo::deliver(std::uint64_t generation, const Event& event)
{
    if (generation != m_generation || !m_source || !onEvent) return;
    onEvent(event);
}

} // namespace kestrin::streaming
