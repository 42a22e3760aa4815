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

// Packs four random bytes with the first one highest, so 12 34 56 78 becomes 0x12345678. Each byte
// is widened before its shift, since a plain byte promotes to signed int and 0x80 or more shifted
// by 24 would reach the sign bit.
std::uint32_t randomWord()
{
    const auto bytes = crypto::randomBytes(4);
    return static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
           static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
}

bool isTalkEncoding(const SDPMedia& media)
{
    return TalkFormat::from(media).has_value();
}

// The channel after "interleaved=", absent when the key or a number of 0 … 255 is missing.
std::optional<std::uint8_t> interleavedChannelIfGiven(std::string_view transport)
{
    constexpr std::string_view kKey = "interleaved=";
    const auto at = transport.find(kKey);
    if (at == std::string_view::npos) return std::nullopt;
    const auto digits = transport.substr(at + kKey.size());
    // Demanding a digit first keeps a missing number apart from channel 0.
    if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
    unsigned value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') break;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Leaving inside the loop also keeps a long run of digits from overflowing.
        // "interleaved=2-3" stops at the dash and gives 2; "interleaved=256" is refused at its
        // third digit.
        if (value > 255) return std::nullopt;
    }
    return static_cast<std::uint8_t>(value);
}

// Where the payload of an RTP packet (RFC 3550 §5.1) starts: after the fixed header, the CSRC
// list and, when flagged and present, the header extension.
std::size_t payloadOffset(std::span<const std::uint8_t> packet)
{
    // The caller must pass at least the 12 fixed bytes. The low four bits count 4-byte CSRC
    // entries: a first byte of 0x92 means two of them, so the offset starts at 12 + 8 = 20.
    const std::size_t csrcBytes = 4 * static_cast<std::size_t>(packet[0] & 0x0F);
    std::size_t offset = 12 + csrcBytes;
    const bool extension = (packet[0] & 0x10) != 0;
    if (extension && packet.size() >= 16 + csrcBytes) {
        const std::size_t words =
            static_cast<std::size_t>(packet[offset + 2]) << 8 | packet[offset + 3];
        // The extension is its own 4-byte header plus the counted words. Continuing from offset
        // 20, one word gives 20 + 4 + 4 = 28. The result can lie past the end of the packet, so
        // callers compare it with the size.
        offset += 4 + 4 * words;
    }
    return offset;
}

} // namespace

// Sequence and timestamp start at random values, as RFC 3550 recommends, and sendAudio counts on
// from there. The source identifier is drawn again until it isn't zero.
RTSPClient::TalkState::TalkState()
    : rtpSeq(static_cast<std::uint16_t>(randomWord() & 0xFFFF)), rtpTime(randomWord())
{
    do {
        ssrc = randomWord();
    } while (ssrc == 0);
}

// Returns a copy taken under the lock, because runTalk and sendAudio change these fields while a
// session runs.
RTSPClient::TalkState RTSPClient::talkState() const
{
    std::lock_guard lock(m_lock);
    return m_talk;
}

// Runs the whole session on the calling thread: DESCRIBE, SETUP for the device's audio if usable,
// SETUP for the back channel, PLAY, then the read loop until stopped. Failures during the set-up
// leave as exceptions before talkReady is emitted.
void RTSPClient::runTalk(const std::string& publicMethods)
{
    const RTSPHeaders require = {{"Require", kBackChannelTag}};

    const auto describe =
        request("DESCRIBE", m_url, {{"Accept", "application/sdp"}, {"Require", kBackChannelTag}});
    // 501 is "Not Implemented" and 551 "Option not supported", the latter being the RTSP answer to
    // an unknown Require tag. Tested before the general check so that the user gets this clearer
    // message.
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
    // Directions are read from the app's side: "sendonly" is what the app sends. The iterator
    // points into the audio list, which must stay unchanged while it is in use.
    const auto back = std::find_if(audio.begin(), audio.end(), [](const SDPMedia& media) {
        return media.direction == "sendonly" && isTalkEncoding(media);
    });
    if (back == audio.end()) {
        // Separates a talk channel in an unusable encoding from no talk channel at all, so the two
        // get different messages.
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
    const auto backFormat = TalkFormat::from(*back);
    {
        std::lock_guard lock(m_lock);
        // RTP carries 7 bits of payload type; a description's number outside a byte is
        // reduced like one and masked when sent.
        m_talk.backPT = static_cast<std::uint8_t>(back->payloadType & 0xFF);
        m_talk.backFormat = backFormat;
        m_talk.talkOutRate = backFormat ? backFormat->rate : 8000;
    }

    // Received audio is optional. Without a match the channel stays 255 and the format empty, the
    // loop below discards incoming packets, and talking still works.
    const auto receive = std::find_if(audio.begin(), audio.end(), [](const SDPMedia& media) {
        return media.direction != "sendonly" && isTalkEncoding(media);
    });
    double receiveTimeout = 60;
    std::uint8_t inChannel = 255;
    std::optional<TalkFormat> inFormat;
    if (receive != audio.end()) {
        auto headers = require;
        headers.insert(headers.begin(), {"Transport", "RTP/AVP/TCP;unicast;interleaved=0-1"});
        const auto reply = request("SETUP", resolve(receive->control, base, m_url), headers);
        check(reply);
        receiveTimeout = setupSession(reply);
        // The device may assign another channel than the one requested, so its reply decides; 0 is
        // the fallback because the request asked for 0-1.
        inChannel = interleavedChannelIfGiven(reply.header("Transport").value_or("")).value_or(0);
        inFormat = TalkFormat::from(*receive);
        std::lock_guard lock(m_lock);
        m_talk.inAudioChannel = inChannel;
        m_talk.inFormat = inFormat;
        m_talk.talkInRate = inFormat ? inFormat->rate : 8000;
    }

    {
        auto headers = require;
        headers.insert(headers.begin(), {"Transport", "RTP/AVP/TCP;unicast;interleaved=2-3"});
        const auto reply = request("SETUP", resolve(back->control, base, m_url), headers);
        check(reply);
        const double backTimeout = setupSession(reply);
        // One keep-alive serves both streams, so the shorter timeout rules: 60 and 30 give 30.
        receiveTimeout = std::min(receiveTimeout, backTimeout);
        const auto channel =
            interleavedChannelIfGiven(reply.header("Transport").value_or("")).value_or(2);
        std::lock_guard lock(m_lock);
        // Stored after the format and payload type, since sendAudio drops its samples while the
        // channel is 255.
        m_talk.backChannel = channel;
    }

    const std::string playURL = resolve(parseSDP(sdp).sessionControl, base, base);
    {
        auto headers = require;
        headers.insert(headers.begin(), {"Range", "npt=0.000-"});
        check(request("PLAY", playURL, headers));
    }

    const auto keepAliveEvery = keepAliveInterval(receiveTimeout);
    const bool getParameter = publicMethods.find("GET_PARAMETER") != std::string::npos;
    const std::string keepAliveMethod = getParameter ? "GET_PARAMETER" : "OPTIONS";
    const std::string keepAliveURL = getParameter ? playURL : m_url;
    auto lastKeepAlive = Clock::now();

    emit(Event::talkReady());

    const auto connection = requireConnection();
    while (!isStopped()) {
        const std::uint8_t first = connection->readByte();
        if (first == '$') {
            const std::uint8_t channel = connection->readByte();
            const std::uint8_t high = connection->readByte();
            const std::uint8_t low = connection->readByte();
            const std::size_t length = static_cast<std::size_t>(high) << 8 | low;
            const auto packet = connection->readView(length);
            // payloadOffset needs the fixed header, and a packet of just 12 bytes holds no audio.
            // Unwanted packets have already been read in full, which keeps the stream aligned on
            // the next frame.
            if (channel == inChannel && inFormat && packet.size() > 12) {
                const std::size_t offset = payloadOffset(packet);
                if (offset < packet.size()) {
                    emit(Event::audio(inFormat->decode(packet.subspan(offset))));
                }
            }
        } else if (first == 'R') {
            // The answer to a keep-alive; its status does not matter.
            const TCPConnection::Deadline deadline(*connection,
                                                   Clock::now() + m_timing.exchangeLimit);
            (void)connection->readLine();
            const auto headers = readHeaders();
            // A body left unread would be taken for frames, for instance at a '$' inside it.
            if (const std::size_t length = announcedBodyLength(headers); length > 0) {
                (void)connection->readView(length);
            }
        }
        // Any other byte is noise between frames: skipped one at a time.

        if (Clock::now() - lastKeepAlive > keepAliveEvery) {
            // Only sends; the reply arrives among the audio frames and is consumed by the 'R'
            // branch above.
            lastKeepAlive = Clock::now();
            send(keepAliveMethod, keepAliveURL);
        }
    }
}

// Turns one chunk of samples into one RTP packet inside an interleaved frame. Session values are
// copied under the lock, while encoding and writing happen outside it.
void RTSPClient::sendAudio(std::span<const std::int16_t> samples)
{
    std::shared_ptr<TCPConnection> connection;
    std::uint8_t channel = 255;
    std::uint8_t payloadType = 0;
    std::optional<TalkFormat> format;
    std::uint16_t sequence = 0;
    std::uint32_t timestamp = 0;
    std::uint32_t ssrc = 0;
    {
        // The counters move even for a packet that is then dropped, so the device sees the
        // gap as lost packets rather than time standing still.
        std::lock_guard lock(m_lock);
        connection = m_conn;
        channel = m_talk.backChannel;
        payloadType = m_talk.backPT;
        format = m_talk.backFormat;
        sequence = m_talk.rtpSeq;
        timestamp = m_talk.rtpTime;
        ssrc = m_talk.ssrc;
        // Wraps from 65535 to 0, as RTP expects.
        m_talk.rtpSeq = static_cast<std::uint16_t>(m_talk.rtpSeq + 1);
        // The RTP clock moves one tick per sample, so 160 samples add 160.
        m_talk.rtpTime += static_cast<std::uint32_t>(samples.size());
    }
    if (!connection || channel == 255 || !format) return;

    const auto payload = format->encode(samples);
    const std::size_t packetLength = 12 + payload.size();
    if (packetLength > 0xFFFF) return; // cannot be framed; microphone chunks stay far below

    std::vector<std::uint8_t> frame;
    frame.reserve(4 + packetLength);
    // Network byte order, high byte first. A 160-byte payload makes packetLength 172, written as
    // 00 AC; the four framing bytes are not counted in it.
    const auto put16 = [&](std::uint32_t value) {
        frame.push_back(static_cast<std::uint8_t>(value >> 8));
        frame.push_back(static_cast<std::uint8_t>(value));
    };
    const auto put32 = [&](std::uint32_t value) {
        put16(value >> 16);
        put16(value & 0xFFFF);
    };
    frame.push_back('$');
    frame.push_back(channel);
    put16(static_cast<std::uint32_t>(packetLength));
    frame.push_back(0x80); // RTP version 2, no padding, no extension, no CSRC
    // The top bit of this byte is the RTP marker, which the mask keeps at 0.
    frame.push_back(static_cast<std::uint8_t>(payloadType & 0x7F));
    put16(sequence);
    put32(timestamp);
    put32(ssrc);
    frame.insert(frame.end(), payload.begin(), payload.end());
    // A refusing socket drops the rest of the frame; the session thread's next read or
    // keep-alive reports the broken connection.
    (void)connection->write(frame);
}

} // namespace kestrin::streaming
