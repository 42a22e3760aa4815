// The running session of RTSPClient: its thread, its events, the video play loop with its
// keep-alive, stopping, and the one-shot probe.

#include "streaming/RTSPClient.h"

#include "base/Dispatch.h"
#include "base/RTSPError.h"
#include "streaming/FrameAssembler.h"
#include "streaming/RTPHeader.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <variant>

namespace kestrin::streaming {

namespace {

using Clock = std::chrono::steady_clock;

// The keep-alive of a playing session and what the device's answers taught it.
class KeepAlive {
public:
    KeepAlive(const std::string& publicMethods, std::chrono::duration<double> interval,
              const std::string& playURL, const std::string& optionsURL)
        : m_interval(std::chrono::duration_cast<Clock::duration>(interval)),
          m_optionsURL(optionsURL), m_last(Clock::now())
    {
        if (publicMethods.find("GET_PARAMETER") != std::string::npos) {
            m_method = "GET_PARAMETER";
            m_url = playURL;
        } else {
            useOptions();
        }
    }

    const std::string& method() const { return m_method; }
    const std::string& url() const { return m_url; }

    Clock::time_point dueAt() const { return m_last + m_interval; }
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

    Clock::duration m_interval;
    std::string m_optionsURL;
    std::string m_method;
    std::string m_url;
    Clock::time_point m_last;
    bool m_resent = false; // the last keep-alive repeated a refused one
};

// Which packets of the media channel belong to the stream: the wanted payload types from one
// source. Recorders multiplex a second stream onto the connection and cameras repeat packets
// under a new SSRC after a restart; either would break the sequence check of the assembler.
// Also keeps what a receiver report says about that source (RFC 3550 §6.4.2).
class SourceLock {
public:
    explicit SourceLock(std::vector<std::uint8_t> payloadTypes)
        : m_payloadTypes(std::move(payloadTypes))
    {
    }

    bool accept(const RTPHeader& header)
    {
        if (!m_payloadTypes.empty() &&
            std::find(m_payloadTypes.begin(), m_payloadTypes.end(), header.payloadType) ==
                m_payloadTypes.end()) {
            return false;
        }
        if (m_locked && header.ssrc != m_ssrc &&
            header.sequence == static_cast<std::uint16_t>(m_highest + 1)) {
            // An encoder restarted under a new SSRC that carries on with the sequence (cameras
            // changing their resolution) continues the stream at once.
            m_locked = false;
        } else if (m_locked && header.ssrc != m_ssrc) {
            // A source that alone carries on for a while has replaced the locked one for good.
            if (header.ssrc != m_candidate) {
                m_candidate = header.ssrc;
                m_candidateRun = 0;
            }
            if (++m_candidateRun < kTakeOver) return false;
            m_locked = false;
        }
        if (!m_locked) {
            m_locked = true;
            m_ssrc = header.ssrc;
            m_cycles = 0;
            m_highest = header.sequence;
        }
        m_candidateRun = 0;
        const auto ahead = static_cast<std::uint16_t>(header.sequence - m_highest);
        if (ahead != 0 && ahead < 0x8000) {
            if (header.sequence < m_highest) m_cycles += 0x10000;
            m_highest = header.sequence;
        }
        return true;
    }

    // The RTCP receiver report, interleaved on `channel`: one report block about the locked
    // source once there is one (losses and jitter left at 0), else none.
    std::vector<std::uint8_t> report(std::uint32_t ourSSRC, std::uint8_t channel) const
    {
        std::vector<std::uint8_t> frame;
        const auto put32 = [&](std::uint32_t value) {
            for (int shift = 24; shift >= 0; shift -= 8)
                frame.push_back(static_cast<std::uint8_t>(value >> shift));
        };
        const std::uint8_t words = m_locked ? 7 : 1; // length in 32-bit words minus one
        frame = {'$', channel, 0, static_cast<std::uint8_t>(4 * (words + 1))};
        frame.push_back(static_cast<std::uint8_t>(0x80 | (m_locked ? 1 : 0)));
        frame.push_back(201); // RR
        frame.push_back(0);
        frame.push_back(words);
        put32(ourSSRC);
        if (m_locked) {
            put32(m_ssrc);
            put32(0); // fraction lost, cumulative number of packets lost
            put32(m_cycles + m_highest);
            put32(0); // interarrival jitter
            put32(0); // last SR
            put32(0); // delay since last SR
        }
        return frame;
    }

private:
    static constexpr int kTakeOver = 64;

    std::vector<std::uint8_t> m_payloadTypes;
    bool m_locked = false;
    std::uint32_t m_ssrc = 0;
    std::uint32_t m_candidate = 0;
    int m_candidateRun = 0;
    std::uint32_t m_cycles = 0; // sequence wraps, times 65536
    std::uint16_t m_highest = 0;
};

// The first two bytes of a request a server may send during a session: a method name is
// capitals, "-" and "_" ("OPTIONS", "SET_PARAMETER", "ANNOUNCE", vendor methods such as
// "X-NOTIFY"), and each must be answered, as some cameras stall or end the session when a
// request of theirs goes unanswered. Anything else among the frames is noise, skipped a byte at
// a time instead of swallowing a line; a pair of capitals that is noise after all costs one line
// read under the exchange deadline.
bool startsRequest(std::uint8_t first, std::uint8_t second)
{
    const auto capital = [](std::uint8_t c) { return c >= 'A' && c <= 'Z'; };
    return capital(first) && (capital(second) || second == '-' || second == '_');
}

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
    RTSPHeaders playHeaders{{"Range", "npt=0.000-"}};
    if (m_scale) {
        // Not printf: a desktop's locale may write the decimal point as a comma.
        char scale[32];
        const auto written =
            std::to_chars(scale, scale + sizeof scale, *m_scale, std::chars_format::fixed, 3);
        playHeaders.push_back({"Scale", std::string(scale, written.ptr)});
    }
    const auto play = request("PLAY", setup.playURL, playHeaders);
    check(play);
    Event playing = Event::playing(setup.codec);
    if (m_scale) playing.scale = play.header("Scale");
    emit(playing);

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

    PlayLoop loop;
    loop.publicMethods = publicMethods;
    loop.playURL = setup.playURL;
    loop.keepAliveInterval = setup.keepAliveInterval;
    loop.mediaChannel = setup.videoChannel;
    loop.controlChannel = setup.controlChannel;
    // RTP has 7 bits for it; a description naming another number locks on no payload type.
    if (setup.payloadType >= 0 && setup.payloadType < 128) {
        loop.payloadTypes = {static_cast<std::uint8_t>(setup.payloadType)};
    }
    runPlayLoop(loop, [&](std::span<const std::uint8_t> packet, const RTPHeader&) {
        m_videoPackets.fetch_add(1, std::memory_order_relaxed);
        assembler.handleRTP(packet);
        // The same sets are refused for as long as the camera sends them; waiting would only
        // look like a stream without key frames.
        if (assembler.formatRefused() && !assembler.format()) {
            const std::string codec = setup.codec == model::VideoCodec::h265 ? "H.265" : "H.264";
            throw RTSPError("The stream's parameter sets can't be read, or describe pictures "
                            "larger than " + codec + " allows \u2013 lower the camera's resolution",
                            false);
        }
    });
}

void RTSPClient::runPlayLoop(const PlayLoop& loop, const PacketHandler& onPacket)
{
    KeepAlive keepAlive(loop.publicMethods, loop.keepAliveInterval, loop.playURL, m_url);
    SourceLock source(loop.payloadTypes);
    std::uint32_t ourSSRC = 0;
    {
        std::lock_guard lock(m_lock);
        ourSSRC = m_talk.ssrc;
    }
    const auto connection = requireConnection();
    // Keep-alive answers do not count as data when media is expected: a camera that answers
    // them but has stopped streaming would otherwise hold a frozen picture for ever.
    const bool readsMedia = loop.mediaChannel != 255;
    auto lastData = Clock::now();
    auto nextReport = lastData + m_timing.receiverReportInterval;

    while (!isStopped()) {
        // Woken for the keep-alive and the report even while the camera is silent: a paused
        // camera still expects both.
        auto wake = std::min(keepAlive.dueAt(), lastData + m_timing.readTimeout);
        if (loop.controlChannel != 255) wake = std::min(wake, nextReport);
        const auto wait = std::max(std::chrono::milliseconds(1),
                                   std::chrono::ceil<std::chrono::milliseconds>(
                                       wake - Clock::now()));
        const auto seen = connection->waitReadable(wait);
        if (seen == TCPConnection::Wait::interrupted && isStopped()) break;
        if (seen != TCPConnection::Wait::readable) {
            if (Clock::now() - lastData >= m_timing.readTimeout) {
                throw RTSPError("No data from the camera (timeout)", true);
            }
        } else {
            const std::uint8_t first = connection->readByte();
            if (first == '$') {
                const auto header = connection->readView(3);
                const std::uint8_t channel = header[0];
                const std::size_t length = static_cast<std::size_t>(header[1]) << 8 | header[2];
                const auto packet = connection->readView(length);
                // RTCP and any other track set up by the server are read and dropped.
                if (channel == loop.mediaChannel) {
                    lastData = Clock::now();
                    const auto rtp = RTPHeader::parse(packet);
                    if (rtp && source.accept(*rtp)) onPacket(packet, *rtp);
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
                    // 150 s; without adopting it every later keep-alive is refused and the
                    // camera drops the session.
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
            } else if (startsRequest(first, connection->peekByte())) {
                answerServerRequest(*connection, first);
            }
            // Any other byte is noise between frames, skipped one at a time.
            if (!readsMedia) lastData = Clock::now();
        }

        const auto now = Clock::now();
        if (keepAlive.due(now)) {
            keepAlive.sent(now, false);
            send(keepAlive.method(), keepAlive.url());
        }
        if (loop.controlChannel != 255 && now >= nextReport) {
            nextReport = now + m_timing.receiverReportInterval;
            if (!connection->write(source.report(ourSSRC, loop.controlChannel))) {
                throw RTSPError("Connection lost", true);
            }
        }
    }
}

void RTSPClient::answerServerRequest(TCPConnection& connection, std::uint8_t first)
{
    const TCPConnection::Deadline deadline(connection, Clock::now() + m_timing.exchangeLimit);
    const std::string line = static_cast<char>(first) + connection.readLine();
    // "METHOD address RTSP/1.0"; a line of another shape was noise after all.
    const auto version = line.rfind(" RTSP/1.");
    if (version == std::string::npos || line.find(' ') == version) return;
    const std::string method = line.substr(0, line.find(' '));
    RTSPResponse request;
    request.headers = readHeaderBlock(connection);
    if (const auto length = announcedBodyLength(request.headers); length > 0) {
        (void)connection.readView(length);
    }
    // Servers that probe their clients this way end sessions that do not answer.
    const bool known = method == "OPTIONS" || method == "GET_PARAMETER";
    std::string answer = known ? "RTSP/1.0 200 OK\r\n" : "RTSP/1.0 501 Not Implemented\r\n";
    if (const auto cseq = request.header("CSeq")) answer += "CSeq: " + *cseq + "\r\n";
    if (m_session) answer += "Session: " + *m_session + "\r\n";
    answer += "\r\n";
    if (!connection.write(answer)) throw RTSPError("Connection lost", true);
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
