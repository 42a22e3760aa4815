// The running session of RTSPClient: its thread, its events, the video play loop with its
// keep-alive, stopping, and the one-shot probe.

#include "streaming/RTSPClient.h"

#include "base/Dispatch.h"
#include "base/RTSPError.h"
#include "streaming/FrameAssembler.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <variant>

namespace kestrin::streaming {

namespace {

using Clock = std::chrono::steady_clock;

// The keep-alive of a playing video session and what the device's answers taught it.
class KeepAlive {
public:
    KeepAlive(const std::string& publicMethods, const VideoSetup& setup, const std::string& url)
        : m_interval(setup.keepAliveInterval), m_optionsURL(url), m_last(Clock::now())
    {
        if (publicMethods.find("GET_PARAMETER") != std::string::npos) {
            m_method = "GET_PARAMETER";
            m_url = setup.playURL;
        } else {
            useOptions();
        }
    }

    const std::string& method() const { return m_method; }
    const std::string& url() const { return m_url; }

    bool due(Clock::time_point now) const { return now - m_last > m_interval; }
    void sent(Clock::time_point now, bool resend)
    {
        m_last = now;
        m_resent = resend;
    }
    bool resent() const { return m_resent; }

    // Some firmware (seen with 454, 405 and 501) refuses GET_PARAMETER although it lists it, or
    // refuses it once the session ages; OPTIONS keeps those sessions alive.
    bool fallBackToOptions()
    {
        if (m_method == "OPTIONS") return false;
        useOptions();
        return true;
    }

private:
    void useOptions()
    {
        m_method = "OPTIONS";
        m_url = m_optionsURL;
    }

    std::chrono::duration<double> m_interval;
    std::string m_optionsURL;
    std::string m_method;
    std::string m_url;
    Clock::time_point m_last;
    bool m_resent = false; // the last keep-alive repeated a refused one
};

} // namespace

RTSPClient::Event RTSPClient::Event::playing(model::VideoCodec codec)
{
    Event event;
    event.kind = Kind::playing;
    event.codec = codec;
    return event;
}

RTSPClient::Event RTSPClient::Event::frame(std::shared_ptr<const Sample> sample)
{
    Event event;
    event.kind = Kind::frame;
    event.sample = std::move(sample);
    return event;
}

RTSPClient::Event RTSPClient::Event::failed(RTSPError error)
{
    Event event;
    event.kind = Kind::failed;
    event.error = std::move(error);
    return event;
}

RTSPClient::Event RTSPClient::Event::audio(std::vector<std::int16_t> samples)
{
    Event event;
    event.kind = Kind::audio;
    event.samples = std::move(samples);
    return event;
}

RTSPClient::Event RTSPClient::Event::connecting()
{
    return Event();
}

RTSPClient::Event RTSPClient::Event::talkReady()
{
    Event event;
    event.kind = Kind::talkReady;
    return event;
}

RTSPClient::~RTSPClient()
{
    if (!m_thread.joinable()) return;
    // The last owner may be the session thread itself, letting the client go as its last act.
    if (m_thread.get_id() == std::this_thread::get_id()) {
        m_thread.detach();
    } else {
        m_thread.join();
    }
}

void RTSPClient::setOnEvent(EventHandler handler)
{
    auto shared = handler ? std::make_shared<const EventHandler>(std::move(handler)) : nullptr;
    std::lock_guard lock(m_lock);
    m_onEvent = std::move(shared);
}

void RTSPClient::setTalkMode(bool talk)
{
    std::lock_guard lock(m_lock);
    m_talkMode = talk;
}

bool RTSPClient::talkMode() const
{
    std::lock_guard lock(m_lock);
    return m_talkMode;
}

void RTSPClient::emit(const Event& event)
{
    std::shared_ptr<const EventHandler> handler;
    {
        std::lock_guard lock(m_lock);
        if (m_stopped) return;
        handler = m_onEvent;
    }
    if (handler) (*handler)(event);
}

void RTSPClient::start()
{
    auto self = shared_from_this();
    std::lock_guard lock(m_lock);
    if (m_thread.joinable() || m_ended) return;
    m_thread = std::thread([self = std::move(self)]() mutable {
        self->runSession();
        {
            std::lock_guard ended(self->m_lock);
            self->m_ended = true;
        }
        self->m_endedChanged.notify_all();
        self.reset(); // may destroy the client, here on its own thread
    });
}

bool RTSPClient::waitUntilEnded(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_lock);
    if (!m_thread.joinable()) return true;
    return m_endedChanged.wait_for(lock, timeout, [this] { return m_ended; });
}

void RTSPClient::runSession()
{
    setCurrentThreadName("RTSP " + m_host);
    emit(Event::connecting());
    try {
        if (openConnection()) {
            const auto options = request("OPTIONS", m_url);
            // Only a refusal of the credentials matters here: cameras answer OPTIONS with 404
            // or 501 and still play.
            if (options.status == 401) throw RTSPError("Wrong username or password", false);
            const auto publicMethods = options.header("Public").value_or("");
            if (talkMode()) {
                runTalk(publicMethods);
            } else {
                runVideo(publicMethods);
            }
        }
    } catch (const RTSPError& error) {
        emit(Event::failed(error));
    } catch (const std::exception& error) {
        emit(Event::failed(RTSPError(error.what(), true)));
    } catch (...) {
        emit(Event::failed(unexpectedError()));
    }

    std::shared_ptr<TCPConnection> connection;
    {
        std::lock_guard lock(m_lock);
        connection = std::move(m_conn);
    }
    // A talk-back sender may still hold the connection; shutting it down makes its next
    // write fail instead of reaching a device that no longer listens.
    if (connection) connection->shutdown();
}

void RTSPClient::runVideo(const std::string& publicMethods)
{
    const auto setup = setupVideo();
    check(request("PLAY", setup.playURL, {{"Range", "npt=0.000-"}}));
    emit(Event::playing(setup.codec));

    FrameAssembler assembler(setup.codec, setup.fmtp);
    const VideoFormat* checkedFormat = nullptr;
    assembler.onSample = [this, &checkedFormat](std::shared_ptr<const Sample> sample) {
        // A format is checked once, before any frame of it reaches a decoder; the exception
        // ends the session through the read loop.
        if (sample->format && sample->format.get() != checkedFormat) {
            checkLevelLimits(*sample->format);
            checkedFormat = sample->format.get();
        }
        emit(Event::frame(std::move(sample)));
    };
    KeepAlive keepAlive(publicMethods, setup, m_url);
    const auto connection = requireConnection();

    while (!isStopped()) {
        const std::uint8_t first = connection->readByte();
        if (first == '$') {
            const auto header = connection->readView(3);
            const std::uint8_t channel = header[0];
            const std::size_t length = static_cast<std::size_t>(header[1]) << 8 | header[2];
            const auto packet = connection->readView(length);
            // RTCP (channel 1) and any other track set up by the server are read and dropped.
            if (channel == setup.videoChannel) {
                m_videoPackets.fetch_add(1, std::memory_order_relaxed);
                assembler.handleRTP(packet);
            }
        } else if (first == 'R' && connection->peekByte() == 'T') {
            // The answer to a keep-alive. A lone "R" among stray bytes is skipped like any
            // other byte instead of swallowing the stream up to the next line feed.
            const TCPConnection::Deadline deadline(*connection,
                                                   Clock::now() + m_timing.exchangeLimit);
            RTSPResponse answer;
            answer.status = parseStatusLine("R" + connection->readLine()).status;
            answer.headers = readHeaderBlock(*connection);
            if (const auto length = announcedBodyLength(answer.headers); length > 0) {
                (void)connection->readView(length);
            }
            bool resend = false;
            if (answer.status == 401) {
                // Axis cameras answer a keep-alive with 401 and a fresh nonce after about
                // 150 s; without adopting it every later keep-alive is refused and the camera
                // drops the session.
                if (!m_user.empty() && adoptChallenge(answer)) resend = !keepAlive.resent();
            } else if (answer.status >= 300) {
                resend = keepAlive.fallBackToOptions();
            }
            // A refused keep-alive did not refresh the session; with the interval at half
            // the time-out, waiting for the next one would risk the server's time-out.
            if (resend) {
                keepAlive.sent(Clock::now(), true);
                send(keepAlive.method(), keepAlive.url());
            }
        }
        // Any other byte is noise between frames, skipped one at a time.

        const auto now = Clock::now();
        if (keepAlive.due(now)) {
            keepAlive.sent(now, false);
            send(keepAlive.method(), keepAlive.url());
        }
    }
}

void RTSPClient::checkLevelLimits(const VideoFormat& format)
{
    const bool h265 = format.codec() == model::VideoCodec::h265;
    const std::string codec = h265 ? "H.265" : "H.264";
    const std::string size = std::to_string(format.width()) + "\u00D7" +
                             std::to_string(format.height());
    switch (format.levelLimit()) {
    case VideoFormat::Limit::none:
        return;
    case VideoFormat::Limit::pictureSize:
        throw RTSPError("The stream's pictures (" + size + ") are larger than " + codec +
                            " allows \u2013 lower the camera's resolution",
                        false);
    case VideoFormat::Limit::referenceFrames:
        throw RTSPError("The stream declares " + std::to_string(format.referenceFrames()) +
                            " reference frames at " + size + ", more than " + codec +
                            " can hold \u2013 lower the camera's resolution",
                        false);
    }
}

std::string RTSPClient::probe(const std::string& url, const std::string& user,
                              const std::string& pass, double timeoutSeconds)
{
    struct Outcome {
        std::mutex lock; // guards result
        std::condition_variable arrived;
        std::variant<std::monostate, std::string, RTSPError> result;
    };
    auto outcome = std::make_shared<Outcome>();

    auto client = std::make_shared<RTSPClient>(url, user, pass);
    client->setOnEvent([outcome](const Event& event) {
        if (event.kind != Event::Kind::failed && event.kind != Event::Kind::frame) return;
        {
            std::lock_guard lock(outcome->lock);
            if (!std::holds_alternative<std::monostate>(outcome->result)) return;
            if (event.kind == Event::Kind::failed) {
                outcome->result = *event.error;
            } else {
                const auto& format = event.sample->format;
                const bool h265 = format && format->codec() == model::VideoCodec::h265;
                const int width = format ? format->width() : 0;
                const int height = format ? format->height() : 0;
                outcome->result = std::string(h265 ? "H.265" : "H.264") + ", " +
                                  std::to_string(width) + "\u00D7" + std::to_string(height);
            }
        }
        outcome->arrived.notify_all();
    });
    client->start();
    {
        std::unique_lock lock(outcome->lock);
        // Clamped so that an absurd time-out cannot overflow the clock arithmetic.
        const auto patience =
            std::chrono::duration<double>(std::isnan(timeoutSeconds)
                                              ? 0.0
                                              : std::clamp(timeoutSeconds, 0.0, 86400.0));
        outcome->arrived.wait_for(lock, patience, [&] {
            return !std::holds_alternative<std::monostate>(outcome->result);
        });
    }
    client->stop();

    std::lock_guard lock(outcome->lock);
    if (const auto* text = std::get_if<std::string>(&outcome->result)) return *text;
    if (const auto* error = std::get_if<RTSPError>(&outcome->result)) throw *error;
    const auto seconds = std::isfinite(timeoutSeconds) ? static_cast<long long>(timeoutSeconds) : 0;
    throw RTSPError(
        "Connected, but no video arrived within " + std::to_string(seconds) + " seconds", true);
}

} // namespace kestrin::streaming
