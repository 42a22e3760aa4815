// The talk-back session of RTSPClient: the ONVIF audio back channel of a door station, with
// the device's own audio received on the same connection.

#include "streaming/RTSPClient.h"

#include "base/Crypto.h"
#include "base/RTSPError.h"
#include "base/Text.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace kestrin::streaming {

namespace {

using Clock = std::chrono::steady_clock;

std::uint32_t randomWord()
{
    const auto bytes = crypto::randomBytes(4);
    return static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
           static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
}

// The channel after "interleaved=", absent when the key or a number of 0 … 255 is missing.
std::optional<std::uint8_t> interleavedChannelIfGiven(std::string_view transport)
{
    constexpr std::string_view kKey = "interleaved=";
    const auto at = transport.find(kKey);
    if (at == std::string_view::npos) return std::nullopt;
    const auto digits = transport.substr(at + kKey.size());
    if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
    unsigned value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') break;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 255) return std::nullopt;
    }
    return static_cast<std::uint8_t>(value);
}

void putWord(std::vector<std::uint8_t>& bytes, std::uint32_t value, int size)
{
    for (int shift = 8 * (size - 1); shift >= 0; shift -= 8)
        bytes.push_back(static_cast<std::uint8_t>(value >> shift));
}

} // namespace

RTSPClient::TalkState::TalkState()
    : rtpSeq(static_cast<std::uint16_t>(randomWord() & 0xFFFF)), rtpTime(randomWord())
{
    do {
        ssrc = randomWord();
    } while (ssrc == 0);
}

RTSPClient::TalkState RTSPClient::talkState() const
{
    std::lock_guard lock(m_lock);
    return m_talk;
}

void RTSPClient::runTalk(const std::string& publicMethods)
{
    const RTSPHeaders require = {{"Require", kBackChannelTag}};

    const auto describe =
        request("DESCRIBE", m_url, {{"Accept", "application/sdp"}, {"Require", kBackChannelTag}});
    if (describe.status == 501 || describe.status == 551) {
        throw RTSPError("This device doesn't support talking from the app", false);
    }
    check(describe);

    const std::string base = baseAddress(describe, m_url);
    const std::string sdp = describe.bodyText();
    if (std::getenv("KST_DEBUG_SDP") != nullptr) {
        std::fwrite(sdp.data(), 1, sdp.size(), stdout);
        if (!sdp.ends_with('\n')) std::fputc('\n', stdout);
        std::fflush(stdout);
    }

    std::vector<SDPMedia> audio;
    for (auto& media : parseMedia(sdp)) {
        if (media.kind == "audio") audio.push_back(std::move(media));
    }
    // Every payload type of a section counts: Dahua door stations list AAC first and G.711
    // behind it.
    const auto back = std::find_if(audio.begin(), audio.end(), [](const SDPMedia& media) {
        return media.direction == "sendonly" && TalkFormat::choose(media);
    });
    if (back == audio.end()) {
        const bool someSendOnly = std::any_of(audio.begin(), audio.end(), [](const SDPMedia& m) {
            return m.direction == "sendonly";
        });
        if (someSendOnly) {
            throw RTSPError("The device's talk channel uses an audio format the app doesn't "
                            "support yet",
                            false);
        }
        throw RTSPError("This device doesn't offer a talk channel (two-way audio may be disabled "
                        "in its settings)",
                        false);
    }
    const auto backChoice = *TalkFormat::choose(*back);
    {
        std::lock_guard lock(m_lock);
        // RTP carries 7 bits of payload type; a description's number outside a byte is
        // reduced like one and masked when sent.
        m_talk.backPT = static_cast<std::uint8_t>(backChoice.payloadType & 0xFF);
        m_talk.backFormat = backChoice.format;
        m_talk.talkOutRate = backChoice.format.rate;
        m_talk.pending.clear();
    }

    const auto receive = std::find_if(audio.begin(), audio.end(), [](const SDPMedia& media) {
        return media.direction != "sendonly" && TalkFormat::choose(media);
    });
    double receiveTimeout = 60;
    std::uint8_t inChannel = 255;
    std::uint8_t inControl = 255;
    // The device may send any of the receive track's formats; each packet says which.
    std::vector<std::pair<std::uint8_t, TalkFormat>> inFormats;
    if (receive != audio.end()) {
        auto headers = require;
        headers.insert(headers.begin(), {"Transport", "RTP/AVP/TCP;unicast;interleaved=0-1"});
        const auto reply = request("SETUP", resolve(receive->control, base, m_url), headers);
        check(reply);
        receiveTimeout = setupSession(reply);
        const auto transport = reply.header("Transport").value_or("");
        inChannel = interleavedChannelIfGiven(transport).value_or(0);
        inControl = interleavedControlChannel(transport);
        const auto inChoice = *TalkFormat::choose(*receive);
        std::vector<SDPFormat> offered = receive->formats;
        if (offered.empty()) offered.push_back({receive->payloadType, receive->encoding,
                                                receive->clockRate});
        for (const auto& format : offered) {
            const auto decoded = TalkFormat::from(format);
            if (decoded && decoded->rate == inChoice.format.rate && format.payloadType >= 0 &&
                format.payloadType < 128) {
                inFormats.emplace_back(static_cast<std::uint8_t>(format.payloadType), *decoded);
            }
        }
        std::lock_guard lock(m_lock);
        m_talk.inAudioChannel = inChannel;
        m_talk.inFormat = inChoice.format;
        m_talk.talkInRate = inChoice.format.rate;
    }

    {
        auto headers = require;
        headers.insert(headers.begin(), {"Transport", "RTP/AVP/TCP;unicast;interleaved=2-3"});
        const auto reply = request("SETUP", resolve(back->control, base, m_url), headers);
        check(reply);
        const double backTimeout = setupSession(reply);
        receiveTimeout = std::min(receiveTimeout, backTimeout);
        const auto channel =
            interleavedChannelIfGiven(reply.header("Transport").value_or("")).value_or(2);
        std::lock_guard lock(m_lock);
        m_talk.backChannel = channel;
    }

    const std::string playURL = resolve(parseSDP(sdp).sessionControl, base, base);
    {
        auto headers = require;
        headers.insert(headers.begin(), {"Range", "npt=0.000-"});
        check(request("PLAY", playURL, headers));
    }
    {
        std::lock_guard lock(m_lock);
        if (m_stopped) return;
        m_talkPlaying = true;
    }

    emit(Event::talkReady());

    PlayLoop loop;
    loop.publicMethods = publicMethods;
    loop.playURL = playURL;
    loop.keepAliveInterval = keepAliveInterval(receiveTimeout, m_timing.shortestKeepAlive);
    loop.mediaChannel = inChannel;
    loop.controlChannel = inControl;
    for (const auto& [payloadType, format] : inFormats)
        loop.payloadTypes.push_back(payloadType);
    if (inFormats.empty()) loop.mediaChannel = 255;
    try {
        runPlayLoop(loop, [&](std::span<const std::uint8_t>, const RTPHeader& header) {
            for (const auto& [payloadType, format] : inFormats) {
                if (payloadType == header.payloadType) {
                    emit(Event::audio(format.decode(header.payload)));
                    return;
                }
            }
        });
    } catch (const RTSPError&) {
        // Stopping wakes the reader, which may fail in the middle of a frame.
        if (!isStopped()) throw;
    }
    endTalk(playURL);
}

void RTSPClient::endTalk(const std::string& playURL)
{
    try {
        const auto connection = requireConnection();
        const TCPConnection::Deadline deadline(*connection,
                                               Clock::now() + m_timing.teardownLimit);
        send("TEARDOWN", playURL);
        // Firmware that already let the session go answers 454 or 500; either way it is over.
        (void)readResponse();
    } catch (const RTSPError& error) {
        // The connection closes right after; a device that missed the TEARDOWN ends the
        // session when it sees the close or its time-out.
        (void)error;
    }
}

void RTSPClient::sendAudio(std::span<const std::int16_t> samples)
{
    std::shared_ptr<TCPConnection> connection;
    std::uint8_t channel = 255;
    std::uint8_t payloadType = 0;
    std::optional<TalkFormat> format;
    std::uint32_t ssrc = 0;
    // Whole 20 ms packets, each with its sequence number, timestamp and marker.
    struct Packet {
        std::uint16_t sequence;
        std::uint32_t timestamp;
        bool marker;
        std::vector<std::int16_t> samples;
    };
    std::vector<Packet> packets;
    {
        // The counters move even for a packet that is then dropped, so the device sees the
        // gap as lost packets rather than time standing still.
        std::lock_guard lock(m_lock);
        if (m_stopped) return;
        connection = m_conn;
        channel = m_talk.backChannel;
        payloadType = m_talk.backPT;
        format = m_talk.backFormat;
        ssrc = m_talk.ssrc;
        const auto packetSamples = static_cast<std::size_t>(std::max(
            1, static_cast<int>(m_talk.talkOutRate * kTalkPacketDuration.count() / 1000)));
        const auto now = Clock::now();
        // A pause of the microphone (talk released and pressed again, a stalled audio thread)
        // starts a new talk spurt.
        if (m_talk.lastSamples && now - *m_talk.lastSamples > kTalkSilenceGap) {
            m_talk.markNext = true;
        }
        auto& pending = m_talk.pending;
        pending.insert(pending.end(), samples.begin(), samples.end());
        std::size_t used = 0;
        while (pending.size() - used >= packetSamples) {
            Packet packet{m_talk.rtpSeq, m_talk.rtpTime, m_talk.markNext,
                          std::vector<std::int16_t>(pending.begin() + std::ptrdiff_t(used),
                                                    pending.begin() +
                                                        std::ptrdiff_t(used + packetSamples))};
            packets.push_back(std::move(packet));
            used += packetSamples;
            m_talk.markNext = false;
            m_talk.rtpSeq = static_cast<std::uint16_t>(m_talk.rtpSeq + 1);
            m_talk.rtpTime += static_cast<std::uint32_t>(packetSamples);
        }
        pending.erase(pending.begin(), pending.begin() + std::ptrdiff_t(used));
        // The spurt lasts while samples keep coming, a packet's worth or not.
        if (!samples.empty()) m_talk.lastSamples = now;
    }
    if (!connection || channel == 255 || !format) return;

    std::vector<std::uint8_t> frame;
    for (const auto& packet : packets) {
        const auto payload = format->encode(packet.samples);
        const std::size_t packetLength = 12 + payload.size();
        if (packetLength > 0xFFFF) return; // cannot be framed; 20 ms stay far below
        frame.clear();
        frame.reserve(4 + packetLength);
        frame.push_back('$');
        frame.push_back(channel);
        putWord(frame, static_cast<std::uint32_t>(packetLength), 2);
        frame.push_back(0x80); // RTP version 2, no padding, no extension, no CSRC
        frame.push_back(static_cast<std::uint8_t>((packet.marker ? 0x80 : 0) | (payloadType & 0x7F)));
        putWord(frame, packet.sequence, 2);
        putWord(frame, packet.timestamp, 4);
        putWord(frame, ssrc, 4);
        frame.insert(frame.end(), payload.begin(), payload.end());
        // A refusing socket drops the rest; the session thread's next read or keep-alive
        // reports the broken connection.
        if (!connection->write(frame)) return;
    }
}

} // namespace kestrin::streaming
