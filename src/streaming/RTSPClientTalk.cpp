// The talk-back session of RTSPClient: the ONVIF audio back channel of a door station, with
// the device's own audio received on the same connection.

#include "streaming/RTSPClient.h"

#include "base/Crypto.h"
#include "base/RTSPError.h"
#include "base/Text.h"
#include "streaming/RTSPSessionMachine.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace kestrin::streaming {

namespace {

using Clock = std::chrono::steady_clock;

// Puts the first byte highest: 01 02 03 04 gives 0x01020304. The casts come before the shifts
// because a byte of 0x80 or more, promoted to int, would be shifted into the sign bit.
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
    // Stops at the first non-digit, so "interleaved=2-3" gives 2. Checking the limit after every
    // digit rejects 256 and also keeps a long run of digits from overflowing.
    for (const char c : digits) {
        if (c < '0' || c > '9') break;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 255) return std::nullopt;
    }
    return static_cast<std::uint8_t>(value);
}

} // namespace

// Sequence number and timestamp start at random values, as RTP recommends. An ssrc of zero is
// drawn again, so it is nonzero from here on.
RTSPClient::TalkState::TalkState()
    : rtpSeq(static_cast<std::uint16_t>(randomWord() & 0xFFFF)), rtpTime(randomWord())
{
    do {
        ssrc = randomWord();
    } while (ssrc == 0);
}

// Returns a reference into `media`, which the caller must keep alive and unchanged. The two errors
// tell a device whose talk formats are all unsupported from one that offers no talk channel.
const SDPMedia& RTSPClient::backChannelSection(const std::vector<SDPMedia>& media)
{
    // Every payload type of a section counts: Dahua door stations list AAC first and G.711
    // behind it.
    const auto sendOnlyAudio = [](const SDPMedia& m) {
        return m.kind == "audio" && m.direction == "sendonly";
    };
    // A send-only section without a usable format is passed over in favour of a later one that has
    // one.
    const auto back = std::find_if(media.begin(), media.end(), [&](const SDPMedia& m) {
        return sendOnlyAudio(m) && TalkFormat::choose(m);
    });
    if (back != media.end()) return *back;
    if (std::any_of(media.begin(), media.end(), sendOnlyAudio)) {
        throw RTSPError(
            "The device's talk channel uses an audio format the app doesn't support yet", false);
    }
    throw RTSPError("This device doesn't offer a talk channel (two-way audio may be disabled in "
                    "its settings)",
                    false);
}

// Hands out a copy made under the machine lock, because the session thread and sendAudio both work
// on the original.
RTSPClient::TalkState RTSPClient::talkState() const
{
    std::lock_guard lock(m_machineLock);
    return m_machine->talk();
}

// Runs DESCRIBE, a SETUP for the device's own audio if it offers any, a SETUP for the back channel
// and then PLAY. What the answers settle goes partly into the machine's talk state, which
// sendAudio relies on, and partly into the SessionPlay for the loop.
void RTSPClient::runTalk(const std::string& publicMethods)
{
    const RTSPHeaders require = {{"Require", kBackChannelTag}};

    const auto describe =
        request("DESCRIBE", m_url, {{"Accept", "application/sdp"}, {"Require", kBackChannelTag}});
    // Tested before the general check so that a refusal of the back channel gets its own message.
    if (refusesBackChannel(describe)) {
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
    // Points into `audio`, as does `receive` below, so the vector must not change from here on.
    const SDPMedia* back = &backChannelSection(audio);
    // Dereferenced without a test because backChannelSection returns only sections for which
    // `choose` finds a format.
    const auto backChoice = *TalkFormat::choose(*back);
    {
        std::lock_guard lock(m_machineLock);
        auto& talk = m_machine->talk();
        // RTP carries 7 bits of payload type; a description's number outside a byte is
        // reduced like one and masked when sent.
        talk.backPT = static_cast<std::uint8_t>(backChoice.payloadType & 0xFF);
        talk.backFormat = backChoice.format;
        talk.talkOutRate = backChoice.format.rate;
        talk.pending.clear();
    }

    const auto receive = std::find_if(audio.begin(), audio.end(), [](const SDPMedia& media) {
        return media.direction != "sendonly" && TalkFormat::choose(media);
    });
    double receiveTimeout = 60;
    // Both channels stay 255 when the device offers no audio that can be decoded; talking works
    // without it.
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
        // Channels 0 and 1 are only a request. The number in the reply wins, and 0 is assumed when
        // the reply names none.
        inChannel = interleavedChannelIfGiven(transport).value_or(0);
        inControl = interleavedControlChannel(transport);
        const auto inChoice = *TalkFormat::choose(*receive);
        std::vector<SDPFormat> offered = receive->formats;
        // A section without a format list is treated as offering one format, built from its own
        // fields.
        if (offered.empty())
            offered.push_back({receive->payloadType, receive->encoding, receive->clockRate});
        for (const auto& format : offered) {
            const auto decoded = TalkFormat::from(format);
            // The talk state has a single incoming rate, so formats of another rate are left out:
            // with 8000 chosen, one at 16000 is dropped. The payload type must fit RTP's 7 bits.
            if (decoded && decoded->rate == inChoice.format.rate && format.payloadType >= 0 &&
                format.payloadType < 128) {
                inFormats.emplace_back(static_cast<std::uint8_t>(format.payloadType), *decoded);
            }
        }
        // Taken only after the SETUP exchange, so the machine is never locked while the device is
        // being waited for.
        std::lock_guard lock(m_machineLock);
        auto& talk = m_machine->talk();
        talk.inAudioChannel = inChannel;
        talk.inFormat = inChoice.format;
        talk.talkInRate = inChoice.format.rate;
    }

    {
        auto headers = require;
        headers.insert(headers.begin(), {"Transport", "RTP/AVP/TCP;unicast;interleaved=2-3"});
        const auto reply = request("SETUP", resolve(back->control, base, m_url), headers);
        check(reply);
        const double backTimeout = setupSession(reply);
        // One keep-alive serves both tracks, so the shorter time-out rules: 60 and 30 give 30.
        // Without a receive track the initial 60 still acts as the upper bound.
        receiveTimeout = std::min(receiveTimeout, backTimeout);
        const auto channel =
            interleavedChannelIfGiven(reply.header("Transport").value_or("")).value_or(2);
        std::lock_guard lock(m_machineLock);
        m_machine->talk().backChannel = channel;
    }

    const std::string playURL = resolve(parseSDP(sdp).sessionControl, base, base);
    {
        auto headers = require;
        headers.insert(headers.begin(), {"Range", "npt=0.000-"});
        check(request("PLAY", playURL, headers));
    }
    {
        // A stop that came during the set-up ends the session here. Checking m_stopped and setting
        // m_talkPlaying under one lock leaves no gap between them for a stop to fall into.
        std::lock_guard lock(m_lock);
        if (m_stopped) return;
        m_talkPlaying = true;
    }

    SessionPlay play;
    play.talk = true;
    play.publicMethods = publicMethods;
    play.playURL = playURL;
    play.keepAliveInterval = keepAliveInterval(receiveTimeout, m_timing.shortestKeepAlive);
    // Also 255 when the receive track was set up but none of its formats passed the filter above.
    play.mediaChannel = inFormats.empty() ? 255 : inChannel;
    play.controlChannel = inControl;
    // Has to come before the move below, which empties inFormats.
    for (const auto& [payloadType, format] : inFormats)
        play.payloadTypes.push_back(payloadType);
    play.audioFormats = std::move(inFormats);
    runPlayLoop(play);
}

// Runs on the caller's thread beside the play loop. The two locks are taken one after the other
// and never together, and the copied pointer keeps the connection alive if runSession lets go of
// it meanwhile.
void RTSPClient::sendAudio(std::span<const std::int16_t> samples)
{
    std::shared_ptr<TCPConnection> connection;
    {
        std::lock_guard lock(m_lock);
        if (m_stopped) return;
        connection = m_conn;
    }
    std::vector<std::uint8_t> frames;
    {
        std::lock_guard lock(m_machineLock);
        // The machine only builds the frames here; the write waits until its lock is free, so a
        // slow socket does not hold up the session thread's calls to the machine.
        m_machine->talkAudio(samples, Clock::now(), frames);
    }
    // A refusing socket drops the rest; the session thread's next read or keep-alive reports
    // the broken connection.
    if (connection && !frames.empty()) (void)connection->write(frames);
}

} // namespace kestrin::streaming
