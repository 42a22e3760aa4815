#include "streaming/Probe.h"

#include "base/Text.h"
#include "streaming/Picture.h"
#include "streaming/RTSPClient.h"
#include "streaming/VideoDecoder.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace kestrin::streaming {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string formatted(const char* pattern, double value)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, pattern, value);
    return buffer;
}

// What one run finds out. The session thread writes it through its events; the calling thread
// reads it once the session has been stopped.
class ProbeState {
public:
    ProbeState(Probe::LinePrinter printLine, std::string address, Clock::time_point start)
        : m_print(std::move(printLine)), m_address(std::move(address)), m_start(start)
    {
    }

    // Session thread.
    void handle(const RTSPClient::Event& event)
    {
        using Kind = RTSPClient::Event::Kind;
        switch (event.kind) {
        case Kind::connecting:
            // An address that does not parse is not shown at all: it may hold a password.
            if (!m_address.empty()) say("connecting to " + m_address);
            break;
        case Kind::playing:
            m_playing = true;
            say("playing, codec " + std::string(model::rawText(event.codec)) + " (+" +
                formatted("%.2f", secondsSinceStart()) + "s)");
            break;
        case Kind::frame:
            handleFrame(*event.sample);
            break;
        case Kind::failed: {
            const auto& message = event.error->message;
            {
                std::lock_guard lock(m_lock);
                m_failure = message;
            }
            say("FAILED: " + message);
            break;
        }
        case Kind::audio:
        case Kind::talkReady:
        case Kind::heard:
        case Kind::listenFailed:
            break;
        }
    }

    bool playing() const { return m_playing.load(); }

    bool failed() const
    {
        std::lock_guard lock(m_lock);
        return m_failure.has_value();
    }

    // Calling thread, only once the session thread has ended: the decoder is its alone until
    // then.
    void drainDecoder()
    {
        if (m_decoder) (void)m_decoder->drain();
    }

    struct Summary {
        int frames = 0;
        int decoded = 0;
        int errors = 0;
        bool failed = false;
        Picture lastPicture;
    };
    Summary summary()
    {
        std::lock_guard lock(m_lock);
        return {m_frames, m_decoded, m_errors, m_failure.has_value(), m_lastPicture.retain()};
    }

    // Lines carry device text (reason phrases, encoding names); it reaches the terminal with
    // its control characters escaped.
    void say(const std::string& line)
    {
        const auto safe = text::escapeControls(line);
        std::lock_guard lock(m_printLock);
        m_print(safe);
    }

private:
    double secondsSinceStart() const
    {
        return std::chrono::duration<double>(Clock::now() - m_start).count();
    }

    void handleFrame(const Sample& sample)
    {
        {
            std::lock_guard lock(m_lock);
            ++m_frames;
        }
        const auto& format = sample.format;
        if (!format) return;
        // Compared with the last format rather than the decoder's, so that a decoder that cannot
        // be created is reported once per format, not once per frame.
        const bool sameFormat = m_format && (m_format == format || *m_format == *format);
        if (!sameFormat) {
            m_decoder.reset();
            m_format = format;
            say("format " + std::to_string(format->width()) + "x" +
                std::to_string(format->height()) + ", first frame at +" +
                formatted("%.2f", secondsSinceStart()) + "s");
            int status = 0;
            m_decoder = VideoDecoder::create(format, VideoDecoder::Options(), &status);
            if (m_decoder) {
                // Kept as decoded; only the picture that ends up in the snapshot is converted.
                m_decoder->onPicture = [this](const Picture& picture) {
                    auto kept = picture.retain();
                    std::lock_guard lock(m_lock);
                    ++m_decoded;
                    m_lastPicture = std::move(kept);
                };
            } else {
                say("decoder creation failed: " + std::to_string(status));
            }
        }
        if (!m_decoder || m_decoder->decode(sample) < 0) {
            std::lock_guard lock(m_lock);
            ++m_errors;
        }
    }

    const Probe::LinePrinter m_print;
    std::mutex m_printLock; // keeps lines from the two threads whole and in order
    const std::string m_address;
    const Clock::time_point m_start;
    std::atomic<bool> m_playing{false};

    // Session thread only (then the calling thread, after the session ended).
    std::shared_ptr<const VideoFormat> m_format;
    std::unique_ptr<VideoDecoder> m_decoder;

    mutable std::mutex m_lock; // guards the fields below
    int m_frames = 0;
    int m_decoded = 0;
    int m_errors = 0;
    Picture m_lastPicture;
    std::optional<std::string> m_failure;
};

bool writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) return false;
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    file.close();
    return !file.fail();
}

} // namespace

int Probe::run(const std::vector<std::string>& arguments)
{
    return run(arguments, [](const std::string& line) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    });
}

int Probe::run(const std::vector<std::string>& arguments, LinePrinter printLine)
{
    const std::string address = arguments.empty() ? std::string() : arguments[0];
    double seconds = 5;
    if (arguments.size() > 1) {
        double value = 0;
        // "nan" and "inf" read as numbers but would make the run endless or its rate senseless.
        if (text::parseDouble(arguments[1], value) && std::isfinite(value)) seconds = value;
    }
    std::optional<std::string> snapshotPath;
    if (arguments.size() > 2) snapshotPath = arguments[2];

    const auto start = Clock::now();
    auto client = std::make_shared<RTSPClient>(address, "", "");
    auto state = std::make_shared<ProbeState>(std::move(printLine), client->url(), start);
    client->setOnEvent([state](const RTSPClient::Event& event) { state->handle(event); });
    client->start();

    const auto deadline = start + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(std::min(seconds, 1e7)));
    while (Clock::now() < deadline && !state->failed()) std::this_thread::sleep_for(100ms);

    client->stop();
    // A frame being decoded when the stop came still finishes; waiting for the session's end
    // (rather than a fixed pause) makes the counts final. A session stuck in its connect wait
    // delivers no frames, so the wait is bounded.
    if (client->waitUntilEnded(1s)) state->drainDecoder();

    auto summary = state->summary();
    state->say("received " + std::to_string(summary.frames) + " frames, decoded " +
               std::to_string(summary.decoded) + ", decode errors " +
               std::to_string(summary.errors) + ", " +
               formatted("%.1f", summary.decoded / seconds) + " fps");

    // A run without pictures and without a failure says what it saw instead of leaving the
    // user with a bare count of zero.
    if (!summary.failed && summary.frames == 0) {
        if (!state->playing()) {
            state->say("no video: the camera did not finish setting up the stream in time");
        } else if (client->videoPacketsReceived() == 0) {
            state->say("no video: the camera accepted the stream but sent no video data");
        } else {
            state->say("no video: " + std::to_string(client->videoPacketsReceived()) +
                       " video packets arrived, but no complete picture (no key frame with "
                       "its parameter sets)");
        }
    } else if (!summary.failed && summary.decoded == 0) {
        state->say("no video: frames arrived, but none could be decoded");
    }

    if (snapshotPath && !summary.lastPicture.empty()) {
        if (const auto image = summary.lastPicture.toImage()) {
            const auto png = encodePNG(*image);
            if (!png.empty() && writeFile(*snapshotPath, png)) {
                state->say("snapshot saved to " + *snapshotPath);
            }
        }
    }

    if (summary.failed) return 1;
    return summary.decoded == 0 ? 1 : 0;
}

} // namespace kestrin::streaming
