#include "streaming/RTSPSessionMachine.h"

#include "base/Crypto.h"
#include "base/RTSPError.h"
#include "base/Text.h"
#include "streaming/RTPHeader.h"
#include "streaming/TCPConnection.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace kestrin::streaming {

namespace {

using Clock = RTSPSessionMachine::Clock;

constexpr const char* kUserAgent = "Kestrin/1.0";
constexpr const char* kNoData = "No data from the camera (timeout)";
constexpr const char* kTooSlow = "No complete answer from the camera (timeout)";
constexpr const char* kInvalidReply = "Invalid reply from the camera";
// How long a frame or message begun may go without a byte: what the connection allows a
// single blocking read.
constexpr auto kIdleInUnit = std::chrono::seconds(TCPConnection::kIOTimeoutSeconds);
constexpr std::size_t kFrameHeader = 4; // "$", channel, 16-bit length

[[noreturn]] void invariantBroken()
{
    std::abort();
}

std::string hex8(std::uint32_t value)
{
    char buffer[9];
    std::snprintf(buffer, sizeof buffer, "%08x", value);
    return buffer;
}

std::uint32_t randomWord()
{
    const auto bytes = crypto::randomBytes(4);
    return static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
           static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
}

void putWord(std::vector<std::uint8_t>& bytes, std::uint32_t value, int size)
{
    for (int shift = 8 * (size - 1); shift >= 0; shift -= 8)
        bytes.push_back(static_cast<std::uint8_t>(value >> shift));
}

void append(std::vector<std::uint8_t>& bytes, std::string_view text)
{
    bytes.insert(bytes.end(), text.begin(), text.end());
}

bool isCapital(std::uint8_t c)
{
    return c >= 'A' && c <= 'Z';
}

// The first two bytes of a request a server may send during a session: a method name is
// capitals, "-" and "_" ("OPTIONS", "SET_PARAMETER", "ANNOUNCE", vendor methods such as
// "X-NOTIFY"). A pair of capitals that is noise after all costs one line read under the
// exchange limit.
bool startsRequest(std::uint8_t first, std::uint8_t second)
{
    return isCapital(first) && (isCapital(second) || second == '-' || second == '_');
}

std::size_t frameLength(std::uint8_t high, std::uint8_t low)
{
    return static_cast<std::size_t>(high) << 8 | low;
}

} // namespace

// Which packets of the media channel belong to the stream: the wanted payload types from one
// source. Recorders multiplex a second stream onto the connection and cameras repeat packets
// under a new SSRC after a restart; either would break the sequence check of the assembler.
// Also keeps what a receiver report says about that source (RFC 3550 §6.4.2).
class RTSPSessionMachine::SourceLock
{
public:
    explicit SourceLock(std::vector<std::uint8_t> payloadTypes)
        : m_payloadTypes(std::move(payloadTypes))
    {
    }

    bool accept(const RTPHeader& header)
    {
        if (!m_payloadTypes.empty() && std::find(m_payloadTypes.begin(), m_payloadTypes.end(),
                                                 header.payloadType) == m_payloadTypes.end()) {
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

    // Appends the RTCP receiver report, interleaved on `channel`: one report block about the
    // locked source once there is one (losses and jitter left at 0), else none.
    void report(std::uint32_t ourSSRC, std::uint8_t channel, std::vector<std::uint8_t>& out) const
    {
        const std::uint8_t words = m_locked ? 7 : 1; // length in 32-bit words minus one
        out.insert(out.end(), {'$', channel, 0, static_cast<std::uint8_t>(4 * (words + 1))});
        out.push_back(static_cast<std::uint8_t>(0x80 | (m_locked ? 1 : 0)));
        out.push_back(201); // RR
        out.push_back(0);
        out.push_back(words);
        putWord(out, ourSSRC, 4);
        if (m_locked) {
            putWord(out, m_ssrc, 4);
            putWord(out, 0, 4); // fraction lost, cumulative number of packets lost
            putWord(out, m_cycles + m_highest, 4);
            putWord(out, 0, 4); // interarrival jitter
            putWord(out, 0, 4); // last SR
            putWord(out, 0, 4); // delay since last SR
        }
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

void RTSPSessionMachine::Output::clear()
{
    send.clear();
    events.clear();
    wakeAt = Clock::time_point::max();
    ended = false;
    failure.reset();
}

RTSPSessionMachine::RTSPSessionMachine(std::string url, std::string user, std::string password,
                                       RTSPClient::Timing timing)
    : m_url(std::move(url)), m_user(std::move(user)), m_password(std::move(password)),
      m_timing(timing)
{
}

RTSPSessionMachine::~RTSPSessionMachine() = default;

// --- the set-up's exchanges ---

std::string RTSPSessionMachine::authorization(const std::string& method, const std::string& url)
{
    const auto& challenge = *m_challenge;
    if (challenge.isBasic) return basicAuthorization(m_user, m_password);
    DigestRequest request{method, url, {}, {}};
    if (digestUsesQop(challenge)) {
        ++m_nonceCount;
        request.nc = hex8(static_cast<std::uint32_t>(m_nonceCount));
    }
    if (digestUsesQop(challenge) || digestUsesSession(challenge)) {
        request.cnonce = hex8(randomWord()) + hex8(randomWord());
    }
    return digestAuthorization(challenge, m_user, m_password, request);
}

std::string RTSPSessionMachine::request(const std::string& method, const std::string& url,
                                        const RTSPHeaders& headers)
{
    ++m_cseq;
    std::string message = method + " " + url + " RTSP/1.0\r\n";
    message += "CSeq: " + std::to_string(m_cseq) + "\r\n";
    message += std::string("User-Agent: ") + kUserAgent + "\r\n";
    if (m_challenge) message += "Authorization: " + authorization(method, url) + "\r\n";
    if (m_session) message += "Session: " + *m_session + "\r\n";
    for (const auto& [name, value] : headers)
        message += name + ": " + value + "\r\n";
    message += "\r\n";
    return message;
}

bool RTSPSessionMachine::adoptChallenge(const RTSPResponse& response)
{
    auto challenge = AuthChallenge::choose(response.headerValues("WWW-Authenticate"));
    if (!challenge) return false;
    if (!challenge->isBasic && !digestAlgorithmSupported(*challenge)) {
        throw RTSPError("The camera asks for Digest login with algorithm \u201C" +
                            text::escapeControls(challenge->parameter("algorithm")) +
                            "\u201D, which is not supported \u2013 allow MD5 or SHA-256 in its "
                            "security settings",
                        false);
    }
    // A device (or someone in the path) that once took Digest and now offers only Basic would
    // get the password in clear on every later request; the 401 stands instead.
    if (challenge->isBasic && m_challenge && !m_challenge->isBasic) return false;
    m_challenge = std::move(challenge);
    m_nonceCount = 0;
    return true;
}

double RTSPSessionMachine::takeSession(const RTSPResponse& response)
{
    const auto value = response.header("Session");
    if (!value) return 60;
    const auto parsed = RTSPClient::parseSessionHeader(*value);
    m_session = parsed.id;
    return parsed.timeoutSeconds;
}

// --- commands and inputs ---

bool RTSPSessionMachine::isPlaying() const
{
    return m_state == State::playing || m_state == State::keepAliveInFlight ||
           m_state == State::reauthenticating || m_state == State::fallingBackToOptions;
}

void RTSPSessionMachine::begin(Output& out)
{
    out.clear();
    m_out = &out;
}

void RTSPSessionMachine::finish(Output& out)
{
    m_out = nullptr;
    out.ended = m_state == State::ended;
    if (out.ended) {
        out.failure = std::move(m_failure);
        m_failure.reset();
        return;
    }
    if (m_state == State::tearingDown) {
        out.wakeAt = m_teardownLimit;
        return;
    }
    if (!isPlaying()) return;
    const auto interval = std::chrono::duration_cast<Clock::duration>(m_play.keepAliveInterval);
    auto wake = std::min(m_lastKeepAlive + interval, m_lastData + m_timing.readTimeout);
    if (m_play.controlChannel != 255) wake = std::min(wake, m_nextReport);
    if (m_reading == Reading::line || m_reading == Reading::body) {
        wake = std::min(wake, m_messageLimit);
    }
    if (m_reading != Reading::between) wake = std::min(wake, m_lastByte + kIdleInUnit);
    out.wakeAt = wake;
}

void RTSPSessionMachine::play(const SessionPlay& play, Clock::time_point now, Output& out)
{
    begin(out);
    if (m_state == State::setUp) {
        m_play = play;
        if (play.publicMethods.find("GET_PARAMETER") != std::string::npos) {
            m_keepAliveMethod = "GET_PARAMETER";
            m_keepAliveURL = play.playURL;
        } else {
            m_keepAliveMethod = "OPTIONS";
            m_keepAliveURL = m_url;
        }
        m_lastKeepAlive = now;
        m_lastData = now;
        m_lastByte = now;
        m_nextReport = now + m_timing.receiverReportInterval;
        m_source = std::make_unique<SourceLock>(play.payloadTypes);
        m_partial.reserve(kFrameHeader + 0xFFFF);
        m_state = State::playing;
        if (play.talk) {
            out.events.push_back(RTSPClient::Event::talkReady());
        } else {
            m_assembler = std::make_unique<FrameAssembler>(play.codec, play.fmtp);
            m_assembler->onSample = [this](std::shared_ptr<const Sample> sample) {
                // A format is checked once, before any frame of it reaches a decoder; the
                // exception ends the session where the packet was handed over.
                if (sample->format && sample->format.get() != m_checkedFormat) {
                    RTSPClient::checkLevelLimits(*sample->format);
                    m_checkedFormat = sample->format.get();
                }
                m_out->events.push_back(RTSPClient::Event::frame(std::move(sample)));
            };
            if (play.listenChannel != 255 && play.listen.audio) {
                m_audioDecoder = AudioDecoder::create(*play.listen.audio);
                if (m_audioDecoder) {
                    m_listen = Listen::playing;
                    m_listenChannel = play.listenChannel;
                }
            }
            RTSPClient::Event playing = RTSPClient::Event::playing(play.codec);
            playing.scale = play.scale;
            playing.listenOffer = play.listen.offer;
            out.events.push_back(std::move(playing));
        }
    }
    finish(out);
}

void RTSPSessionMachine::received(std::span<const std::uint8_t> bytes, Clock::time_point now,
                                  Output& out)
{
    begin(out);
    if (isPlaying() || m_state == State::tearingDown) {
        if (!bytes.empty()) {
            m_lastByte = now;
            // Without media to wait for, the connection is alive while anything arrives.
            if (m_play.mediaChannel == 255) m_lastData = now;
        }
        std::size_t at = 0;
        while (at < bytes.size() && m_state != State::ended)
            at += consume(bytes.subspan(at), now);
        runTimers(now);
    }
    finish(out);
}

void RTSPSessionMachine::tick(Clock::time_point now, Output& out)
{
    begin(out);
    runTimers(now);
    finish(out);
}

void RTSPSessionMachine::stop(Clock::time_point now, Output& out)
{
    begin(out);
    if (m_state == State::setUp || (isPlaying() && !m_play.talk)) {
        end(std::nullopt);
    } else if (isPlaying()) {
        sendRequest("TEARDOWN", m_play.playURL);
        m_teardownCSeq = m_cseq;
        m_teardownLimit = now + m_timing.teardownLimit;
        m_state = State::tearingDown;
    }
    finish(out);
}

void RTSPSessionMachine::listen(bool on, Clock::time_point now, Output& out)
{
    (void)now;
    begin(out);
    if (isPlaying() && !m_play.talk) {
        m_listening = on;
        if (on && m_listen == Listen::none) {
            if (m_play.listen.audio) m_audioDecoder = AudioDecoder::create(*m_play.listen.audio);
            if (m_play.listen.offer == ListenOffer::none) {
                listenFailed("This camera sends no audio.");
            } else if (!m_audioDecoder) {
                listenFailed(std::string(ListenAudio::kUnsupported));
            } else {
                m_listen = Listen::settingUp;
                sendListenRequest();
            }
        }
    }
    finish(out);
}

void RTSPSessionMachine::listenFailed(const std::string& sentence, bool newSession)
{
    m_listen = Listen::failed;
    m_audioDecoder.reset();
    RTSPClient::Event event = RTSPClient::Event::listenFailed(RTSPError(sentence, false));
    event.newSession = newSession;
    m_out->events.push_back(std::move(event));
}

bool RTSPSessionMachine::judgeListenAnswer(const RTSPResponse& answer)
{
    if (m_listen != Listen::settingUp && m_listen != Listen::playing) return false;
    long long cseq = 0;
    const auto header = answer.header("CSeq");
    if (m_listenCSeq == 0 || !header || !text::parseInt(*header, cseq) || cseq != m_listenCSeq) {
        return false;
    }
    m_listenCSeq = 0;
    // A nonce that went stale while the video played (Axis renews it after about 150 s): the
    // request goes once more with the new challenge.
    if (answer.status == 401 && !m_listenRetried && !m_user.empty()) {
        m_listenRetried = true;
        bool adopted = false;
        try {
            adopted = adoptChallenge(answer);
        } catch (const RTSPError&) {
            adopted = false;
        }
        if (adopted) {
            sendListenRequest();
            return true;
        }
    }
    if (answer.status < 200 || answer.status >= 300) {
        // Method Not Valid in This State, Aggregate Operation Not Allowed, Only Aggregate
        // Operation Allowed (RFC 2326 §11.3): the track may be had in a session of its own.
        const bool newSession =
            m_listen == Listen::settingUp &&
            (answer.status == 455 || answer.status == 459 || answer.status == 460);
        listenFailed("The camera refused to send its audio (RTSP status " +
                         std::to_string(answer.status) + ").",
                     newSession);
        return true;
    }
    if (m_listen == Listen::settingUp) {
        m_listenChannel = RTSPClient::listenChannel(answer);
        m_listen = Listen::playing;
        m_listenRetried = false;
        sendListenRequest();
    }
    return true;
}

void RTSPSessionMachine::sendListenRequest()
{
    if (m_listen == Listen::settingUp) {
        append(m_out->send,
               request("SETUP", m_play.listenURL, {{"Transport", RTSPClient::kListenTransport}}));
    } else {
        // RFC 2326 §10.5: PLAY without Range resumes where the session is, adding the new track.
        sendRequest("PLAY", m_play.playURL);
    }
    m_listenCSeq = m_cseq;
}

void RTSPSessionMachine::audioArrived(std::span<const std::uint8_t> packet)
{
    if (m_listen != Listen::playing || !m_listening || !m_audioDecoder) return;
    const auto rtp = RTPHeader::parse(packet);
    const auto& audio = m_audioDecoder->audio();
    if (!rtp || rtp->payloadType != audio.payloadType) return;
    auto samples = m_audioDecoder->decode(rtp->payload);
    if (!samples) return listenFailed(std::string(ListenAudio::kUnsupported));
    if (samples->empty()) return;
    m_out->events.push_back(
        RTSPClient::Event::heard(std::move(*samples), rtp->timestamp, audio.rate));
}

void RTSPSessionMachine::connectionLost(const RTSPError& error, Output& out)
{
    begin(out);
    fail(error);
    finish(out);
}

void RTSPSessionMachine::talkAudio(std::span<const std::int16_t> samples, Clock::time_point now,
                                   std::vector<std::uint8_t>& frames)
{
    auto& talk = m_talk;
    const auto packetSamples = static_cast<std::size_t>(std::max(
        1, static_cast<int>(talk.talkOutRate * RTSPClient::kTalkPacketDuration.count() / 1000)));
    // A pause of the microphone (talk released and pressed again, a stalled audio thread)
    // starts a new talk spurt, whose first packet carries the RTP marker (RFC 3551 §4.1).
    if (talk.lastSamples && now - *talk.lastSamples > RTSPClient::kTalkSilenceGap) {
        talk.markNext = true;
    }
    const bool sending = talk.backChannel != 255 && talk.backFormat &&
                         m_state != State::tearingDown && m_state != State::ended;
    auto& pending = talk.pending;
    pending.insert(pending.end(), samples.begin(), samples.end());
    std::size_t used = 0;
    bool framing = sending;
    while (pending.size() - used >= packetSamples) {
        const std::span<const std::int16_t> packet(pending.data() + used, packetSamples);
        if (framing) {
            const auto payload = talk.backFormat->encode(packet);
            const std::size_t packetLength = 12 + payload.size();
            // Cannot be framed, and neither can any later one; 20 ms stay far below.
            if (packetLength > 0xFFFF) framing = false;
            if (framing) {
                frames.push_back('$');
                frames.push_back(talk.backChannel);
                putWord(frames, static_cast<std::uint32_t>(packetLength), 2);
                frames.push_back(0x80); // RTP version 2, no padding, no extension, no CSRC
                frames.push_back(
                    static_cast<std::uint8_t>((talk.markNext ? 0x80 : 0) | (talk.backPT & 0x7F)));
                putWord(frames, talk.rtpSeq, 2);
                putWord(frames, talk.rtpTime, 4);
                putWord(frames, talk.ssrc, 4);
                frames.insert(frames.end(), payload.begin(), payload.end());
            }
        }
        used += packetSamples;
        talk.markNext = false;
        talk.rtpSeq = static_cast<std::uint16_t>(talk.rtpSeq + 1);
        talk.rtpTime += static_cast<std::uint32_t>(packetSamples);
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
    // The spurt lasts while samples keep coming, a packet's worth or not.
    if (!samples.empty()) talk.lastSamples = now;
}

// --- reading the stream ---

std::size_t RTSPSessionMachine::consume(std::span<const std::uint8_t> bytes, Clock::time_point now)
{
    switch (m_reading) {
    case Reading::between: {
        const std::uint8_t first = bytes[0];
        if (first == '$') {
            // A whole frame in the chunk is taken where it lies; only a frame cut by the
            // chunk's end is copied.
            if (bytes.size() >= kFrameHeader) {
                const auto length = frameLength(bytes[2], bytes[3]);
                if (bytes.size() - kFrameHeader >= length) {
                    frameArrived(bytes[1], bytes.subspan(kFrameHeader, length), now);
                    return kFrameHeader + length;
                }
            }
            m_partial.clear();
            m_reading = Reading::frame;
            return 0;
        }
        if (isCapital(first)) {
            m_first = first;
            m_reading = Reading::capital;
            return 1; // it waits for the next byte
        }
        // Noise, up to the next byte that may begin something.
        const auto end = std::find_if(bytes.begin() + 1, bytes.end(),
                                      [](std::uint8_t c) { return c == '$' || isCapital(c); });
        return static_cast<std::size_t>(end - bytes.begin());
    }
    case Reading::capital:
        // A lone "R" among stray bytes is skipped like any other byte instead of swallowing
        // the stream up to the next line feed.
        if (m_first == 'R' && bytes[0] == 'T') {
            startMessage(true, now);
        } else if (startsRequest(m_first, bytes[0])) {
            startMessage(false, now);
        } else {
            m_reading = Reading::between;
        }
        return 0;
    case Reading::frame:
        return consumeFrame(bytes, now);
    case Reading::line:
        return consumeLine(bytes, now);
    case Reading::body: {
        const auto taken = std::min(bytes.size(), m_bodyLeft);
        m_bodyLeft -= taken;
        if (m_bodyLeft == 0) messageDone(now);
        return taken;
    }
    }
    return bytes.size();
}

std::size_t RTSPSessionMachine::consumeFrame(std::span<const std::uint8_t> bytes,
                                             Clock::time_point now)
{
    std::size_t taken = 0;
    if (m_partial.size() < kFrameHeader) {
        taken = std::min(bytes.size(), kFrameHeader - m_partial.size());
        m_partial.insert(m_partial.end(), bytes.begin(), bytes.begin() + std::ptrdiff_t(taken));
        if (m_partial.size() < kFrameHeader) return taken;
    }
    const std::size_t whole = kFrameHeader + frameLength(m_partial[2], m_partial[3]);
    const std::size_t more = std::min(bytes.size() - taken, whole - m_partial.size());
    m_partial.insert(m_partial.end(), bytes.begin() + std::ptrdiff_t(taken),
                     bytes.begin() + std::ptrdiff_t(taken + more));
    taken += more;
    if (m_partial.size() == whole) {
        m_reading = Reading::between;
        frameArrived(m_partial[1], std::span<const std::uint8_t>(m_partial).subspan(kFrameHeader),
                     now);
        m_partial.clear();
    }
    return taken;
}

// Lines as ByteStream::readLine reads them: LF ends one, CR is dropped, and more than
// kMaxLineLength bytes are refused.
std::size_t RTSPSessionMachine::consumeLine(std::span<const std::uint8_t> bytes,
                                            Clock::time_point now)
{
    const auto end = std::find(bytes.begin(), bytes.end(), '\n');
    for (auto at = bytes.begin(); at != end;) {
        const auto cr = std::find(at, end, '\r');
        m_line.append(at, cr);
        at = cr == end ? end : cr + 1;
    }
    if (m_line.size() > kMaxLineLength) {
        fail(RTSPError(kInvalidReply, true));
        return bytes.size();
    }
    if (end == bytes.end()) return bytes.size();
    lineDone(now);
    return static_cast<std::size_t>(end - bytes.begin()) + 1;
}

void RTSPSessionMachine::startMessage(bool answer, Clock::time_point now)
{
    m_answer = answer;
    m_firstLine = true;
    m_line.assign(1, static_cast<char>(m_first));
    m_headers.clear();
    m_headerLines = 0;
    m_messageLimit = now + m_timing.exchangeLimit;
    m_reading = Reading::line;
}

void RTSPSessionMachine::lineDone(Clock::time_point now)
{
    std::string line =
        text::isValidUTF8(m_line) ? std::move(m_line) : text::decodeUTF8Lossy(m_line);
    m_line.clear();
    if (m_firstLine) {
        m_firstLine = false;
        if (m_answer) {
            m_status = parseStatusLine(line).status;
            m_statusLine = line.starts_with("RTSP/");
            return;
        }
        // "METHOD address RTSP/1.0"; a line of another shape was noise after all.
        const auto version = line.rfind(" RTSP/1.");
        if (version == std::string::npos || line.find(' ') == version) {
            m_reading = Reading::between;
            return;
        }
        m_method = line.substr(0, line.find(' '));
        return;
    }
    if (!line.empty()) {
        if (++m_headerLines > kMaxHeaderLines) return fail(RTSPError(kInvalidReply, true));
        if (auto header = parseHeaderLine(line)) m_headers.push_back(std::move(*header));
        return;
    }
    try {
        m_bodyLeft = announcedBodyLength(m_headers);
    } catch (const RTSPError& error) {
        return fail(error);
    }
    if (m_bodyLeft > 0) {
        m_reading = Reading::body;
    } else {
        messageDone(now);
    }
}

void RTSPSessionMachine::messageDone(Clock::time_point now)
{
    m_reading = Reading::between;
    if (m_answer) {
        judgeAnswer(now);
    } else if (m_state != State::tearingDown) {
        answerRequest();
    }
}

void RTSPSessionMachine::judgeAnswer(Clock::time_point now)
{
    RTSPResponse answer;
    answer.status = m_status;
    answer.headers = std::move(m_headers);
    m_headers.clear();
    if (m_state == State::tearingDown) {
        // Firmware that already let the session go answers 454 or 500; either way it is over.
        // An answer naming an earlier request (a late keep-alive answer) is passed over.
        long long cseq = 0;
        const auto header = answer.header("CSeq");
        if (m_statusLine && (!header || !text::parseInt(*header, cseq) || cseq == m_teardownCSeq)) {
            end(std::nullopt);
        }
        return;
    }
    // The audio track's own exchanges leave the keep-alive where it stands.
    if (judgeListenAnswer(answer)) return;
    const bool repeated =
        m_state == State::reauthenticating || m_state == State::fallingBackToOptions;
    m_state = State::playing;
    try {
        if (answer.status == 401) {
            if (!m_user.empty() && adoptChallenge(answer) && !repeated) {
                sendKeepAlive(now);
                m_state = State::reauthenticating;
            }
        } else if (answer.status >= 300 && m_keepAliveMethod != "OPTIONS") {
            m_keepAliveMethod = "OPTIONS";
            m_keepAliveURL = m_url;
            sendKeepAlive(now);
            m_state = State::fallingBackToOptions;
        }
    } catch (const RTSPError& error) {
        fail(error);
    }
}

void RTSPSessionMachine::answerRequest()
{
    RTSPResponse request;
    request.headers = std::move(m_headers);
    m_headers.clear();
    const bool known = m_method == "OPTIONS" || m_method == "GET_PARAMETER";
    std::string answer = known ? "RTSP/1.0 200 OK\r\n" : "RTSP/1.0 501 Not Implemented\r\n";
    if (const auto cseq = request.header("CSeq")) answer += "CSeq: " + *cseq + "\r\n";
    if (m_session) answer += "Session: " + *m_session + "\r\n";
    answer += "\r\n";
    append(m_out->send, answer);
}

void RTSPSessionMachine::frameArrived(std::uint8_t channel, std::span<const std::uint8_t> packet,
                                      Clock::time_point now)
{
    if (isPlaying() && channel == m_listenChannel && channel != m_play.mediaChannel) {
        return audioArrived(packet);
    }
    // RTCP and any other track set up by the server are read and dropped.
    if (!isPlaying() || channel != m_play.mediaChannel) return;
    m_lastData = now;
    const auto rtp = RTPHeader::parse(packet);
    if (!rtp || !m_source->accept(*rtp)) return;
    ++m_packetsTaken;
    if (m_play.talk) {
        for (const auto& [payloadType, format] : m_play.audioFormats) {
            if (payloadType == rtp->payloadType) {
                m_out->events.push_back(RTSPClient::Event::audio(format.decode(rtp->payload)));
                return;
            }
        }
        return;
    }
    try {
        m_assembler->handleRTP(packet);
    } catch (const RTSPError& error) {
        return fail(error);
    }
    // The same sets are refused for as long as the camera sends them; waiting would only look
    // like a stream without key frames.
    if (m_assembler->formatRefused() && !m_assembler->format()) {
        const std::string codec = m_play.codec == model::VideoCodec::h265 ? "H.265" : "H.264";
        fail(RTSPError("The stream's parameter sets can't be read, or describe pictures larger "
                       "than " +
                           codec + " allows \u2013 lower the camera's resolution",
                       false));
    }
}

// --- timers and the end ---

void RTSPSessionMachine::runTimers(Clock::time_point now)
{
    if (m_state == State::tearingDown) {
        if (now >= m_teardownLimit) end(std::nullopt);
        return;
    }
    if (!isPlaying()) return;
    // However steadily a peer trickles the bytes of an answer, it is over within the limit.
    if ((m_reading == Reading::line || m_reading == Reading::body) && now >= m_messageLimit) {
        return fail(RTSPError(kTooSlow, true));
    }
    if (m_reading != Reading::between && now - m_lastByte >= kIdleInUnit) {
        return fail(RTSPError(kNoData, true));
    }
    // Keep-alive answers do not count as data when media is expected: a camera that answers
    // them but has stopped streaming would otherwise hold a frozen picture for ever.
    if (now - m_lastData >= m_timing.readTimeout) return fail(RTSPError(kNoData, true));
    // A paused camera still expects both.
    const auto interval = std::chrono::duration_cast<Clock::duration>(m_play.keepAliveInterval);
    if (now >= m_lastKeepAlive + interval) {
        sendKeepAlive(now);
        m_state = State::keepAliveInFlight;
    }
    if (m_play.controlChannel != 255 && now >= m_nextReport) {
        m_nextReport = now + m_timing.receiverReportInterval;
        m_source->report(m_talk.ssrc, m_play.controlChannel, m_out->send);
    }
}

void RTSPSessionMachine::sendRequest(const std::string& method, const std::string& url)
{
    append(m_out->send, request(method, url));
}

void RTSPSessionMachine::sendKeepAlive(Clock::time_point now)
{
    m_lastKeepAlive = now;
    sendRequest(m_keepAliveMethod, m_keepAliveURL);
}

void RTSPSessionMachine::fail(const RTSPError& error)
{
    // The TEARDOWN was the last word; whatever goes wrong after it, nothing failed.
    end(m_state == State::tearingDown ? std::nullopt : std::optional<RTSPError>(error));
}

void RTSPSessionMachine::end(std::optional<RTSPError> failure)
{
    if (m_state == State::ended) return;
    m_state = State::ended;
    m_failure = std::move(failure);
    m_reading = Reading::between;
    m_partial.clear();
    m_line.clear();
    m_headers.clear();
}

void RTSPSessionMachine::checkInvariants() const
{
    if (m_out != nullptr) invariantBroken();
    if (m_line.size() > kMaxLineLength || m_headers.size() > kMaxHeaderLines) invariantBroken();
    if (m_bodyLeft > kMaxBodyLength) invariantBroken();
    switch (m_reading) {
    case Reading::between:
    case Reading::capital:
        if (!m_partial.empty() || !m_line.empty()) invariantBroken();
        break;
    case Reading::frame:
        // Never a whole frame: that one was handed over.
        if (m_partial.size() >= kFrameHeader &&
            m_partial.size() >= kFrameHeader + frameLength(m_partial[2], m_partial[3])) {
            invariantBroken();
        }
        if (m_partial.empty() || m_partial[0] != '$') invariantBroken();
        break;
    case Reading::line:
    case Reading::body:
        if (!m_partial.empty()) invariantBroken();
        if (m_reading == Reading::body && (m_bodyLeft == 0 || !m_line.empty())) invariantBroken();
        break;
    }
    if ((m_state == State::setUp || m_state == State::ended) && m_reading != Reading::between) {
        invariantBroken();
    }
    if (m_state == State::setUp && (m_source || m_assembler)) invariantBroken();
    if (isPlaying() && !m_source) invariantBroken();
    if (m_assembler) m_assembler->checkInvariants();
    if (m_talk.ssrc == 0) invariantBroken();
}

} // namespace kestrin::streaming
