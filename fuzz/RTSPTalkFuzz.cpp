// The play phase of a talk-back session, driven as RTSPClient's session thread drives it: the
// machine starts from what a door station's set-up leaves (its audio and back channel set up,
// five requests made), then reads the input as the stream after PLAY while the microphone
// speaks, until the station closes or the client hangs up.
//
// Input: one flag byte, then the stream. Bits 0–1 choose the station's audio: PCMA (8), PCMU
// (0), L16 at 16 kHz (97, with an 8 kHz L16 as 98 that the client must not read), or PCMU and
// PCMA (0 and 8) in one track. Bit 2: the server lists no GET_PARAMETER. Bit 3: no
// credentials. Bit 4: the client hangs up once the stream is out; the station then answers the
// TEARDOWN, closes, or stays silent, as the stream's length chooses. Bits 5–7: the pace, see
// SessionDriver.h.
//
// Checked: the session reports talk ready and audio, then at most one failure and nothing after
// it (exactly one when the station closed); a hang-up during a stream that cannot fail the
// session sends TEARDOWN and ends it without a failure however the station responds; the
// microphone's samples leave as whole 20 ms RTP packets of the back channel, in sequence, while
// the session plays; and the audio is exactly the samples of the stream's packets, decoded from
// the payload that an RTP reader written here finds (CSRCs, header extension and padding left
// out), in order, or at most one sample per payload byte where the stream is not that plain.
#include "SessionDriver.h"
#include "streaming/RTSPClient.h"
#include "streaming/RTSPSessionMachine.h"
#include "streaming/TalkFormat.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace {

using kestrin::fuzzing::fail;
using kestrin::fuzzing::kPeerClosed;
using kestrin::fuzzing::SessionDriver;
using kestrin::fuzzing::walkFrames;
using kestrin::streaming::RTSPClient;
using kestrin::streaming::RTSPSessionMachine;
using kestrin::streaming::TalkFormat;
using Kind = RTSPClient::Event::Kind;

const std::string kAddress = "rtsp://127.0.0.1:554/talk";
const TalkFormat kBackFormat{TalkFormat::Kind::pcma, 8000};
constexpr std::uint8_t kBackChannel = 2;

struct Station {
    const char* media; // the receive track's m= line and rtpmaps
    // The payload types the client reads and how each decodes.
    std::vector<std::pair<std::uint8_t, TalkFormat>> formats;
};

const Station& stationFor(std::uint8_t flags)
{
    using K = TalkFormat::Kind;
    static const Station stations[] = {
        {"m=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n", {{8, {K::pcma, 8000}}}},
        {"m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n", {{0, {K::pcmu, 8000}}}},
        {"m=audio 0 RTP/AVP 97 98\r\na=rtpmap:97 L16/16000\r\na=rtpmap:98 L16/8000\r\n",
         {{97, {K::l16, 16000}}}},
        {"m=audio 0 RTP/AVP 0 8\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n",
         {{0, {K::pcmu, 8000}}, {8, {K::pcma, 8000}}}},
    };
    return stations[flags & 3];
}

// The payload of an RTP packet (RFC 3550 §5.1), read independently of the client's reader:
// none for a packet a receiver skips (short, not version 2, extension or padding past the end,
// nothing left).
std::optional<std::span<const std::uint8_t>> payloadOf(std::span<const std::uint8_t> packet)
{
    if (packet.size() < 12 || (packet[0] >> 6) != 2) return std::nullopt;
    std::size_t start = 12 + 4 * static_cast<std::size_t>(packet[0] & 0x0F);
    if ((packet[0] & 0x10) != 0) {
        if (packet.size() < start + 4) return std::nullopt;
        start += 4 + 4 * (static_cast<std::size_t>(packet[start + 2]) << 8 | packet[start + 3]);
    }
    std::size_t end = packet.size();
    if ((packet[0] & 0x20) != 0) end = packet.back() <= end ? end - packet.back() : 0;
    if (start >= end) return std::nullopt;
    return packet.subspan(start, end - start);
}

std::vector<std::int16_t> decoded(const TalkFormat& format, std::span<const std::uint8_t> bytes)
{
    std::vector<std::int16_t> samples;
    switch (format.kind) {
    case TalkFormat::Kind::pcma:
        for (const auto byte : bytes)
            samples.push_back(kestrin::streaming::decodeALaw(byte));
        break;
    case TalkFormat::Kind::pcmu:
        for (const auto byte : bytes)
            samples.push_back(kestrin::streaming::decodeMuLaw(byte));
        break;
    case TalkFormat::Kind::l16:
        for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
            samples.push_back(static_cast<std::int16_t>(bytes[i] << 8 | bytes[i + 1]));
        break;
    }
    return samples;
}

// The audio the station's channel (0) carries in the stream. Exact while every byte outside a
// packet is noise the loop skips and every packet it reads comes from one source (when a new
// source takes over is the source lock's own rule); a capital letter may begin an answer or a
// server's request. Otherwise `ceiling` bounds the samples: one per payload byte.
struct Expected {
    std::vector<std::int16_t> samples;
    std::size_t ceiling = 0;
    bool exact = true;
};

Expected expectedAudio(std::span<const std::uint8_t> stream, const Station& station)
{
    Expected expected;
    std::optional<std::uint32_t> source;
    const std::size_t stop = walkFrames(stream, [&](std::uint8_t channel, auto packet) {
        if (channel != 0) return;
        expected.ceiling += packet.size();
        const auto payload = payloadOf(packet);
        if (!payload) return;
        const std::uint8_t payloadType = packet[1] & 0x7F;
        const std::uint32_t ssrc = static_cast<std::uint32_t>(packet[8]) << 24 |
                                   static_cast<std::uint32_t>(packet[9]) << 16 |
                                   static_cast<std::uint32_t>(packet[10]) << 8 | packet[11];
        for (const auto& [type, format] : station.formats) {
            if (type != payloadType) continue;
            if (source && *source != ssrc) expected.exact = false;
            source = ssrc;
            const auto samples = decoded(format, *payload);
            expected.samples.insert(expected.samples.end(), samples.begin(), samples.end());
        }
    });
    if (stop < stream.size() && stream[stop] != '$') {
        expected.exact = false;
        expected.ceiling += stream.size() - stop;
    }
    return expected;
}

// Checks the microphone's frames, each a 20 ms PCMA packet of `loud` samples on the back
// channel following the one before; returns how many there were.
std::size_t checkMicrophone(std::span<const std::uint8_t> frames, RTSPClient::TalkState& before,
                            std::int16_t loud)
{
    const auto payload = kBackFormat.encode(std::vector<std::int16_t>(160, loud));
    std::size_t count = 0;
    for (std::size_t at = 0; at < frames.size(); at += 4 + 12 + payload.size(), ++count) {
        const auto frame = frames.subspan(at);
        if (frame.size() < 4 + 12 + payload.size() || frame[0] != '$' || frame[1] != kBackChannel ||
            (frame[2] << 8 | frame[3]) != int(12 + payload.size())) {
            fail("a microphone frame cut or framed wrongly");
        }
        const auto packet = frame.subspan(4);
        const std::uint16_t sequence = std::uint16_t(packet[2] << 8 | packet[3]);
        const std::uint32_t timestamp = std::uint32_t(packet[4]) << 24 |
                                        std::uint32_t(packet[5]) << 16 |
                                        std::uint32_t(packet[6]) << 8 | packet[7];
        const std::uint32_t ssrc = std::uint32_t(packet[8]) << 24 | std::uint32_t(packet[9]) << 16 |
                                   std::uint32_t(packet[10]) << 8 | packet[11];
        if (packet[0] != 0x80 || (packet[1] & 0x7F) != 8 || sequence != before.rtpSeq ||
            timestamp != before.rtpTime || ssrc != before.ssrc ||
            !std::equal(payload.begin(), payload.end(), packet.begin() + 12)) {
            fail("a microphone packet out of sequence or with other samples");
        }
        before.rtpSeq = static_cast<std::uint16_t>(before.rtpSeq + 1);
        before.rtpTime += 160;
    }
    return count;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    const std::uint8_t flags = data[0];
    const std::span<const std::uint8_t> stream(data + 1, size - 1);
    const Station& station = stationFor(flags);
    const bool credentials = (flags & 8) == 0;
    const bool hangUp = (flags & 16) != 0;

    RTSPSessionMachine machine(kAddress, credentials ? "admin" : "", "secret", {});
    kestrin::streaming::RTSPResponse setup;
    setup.headers = {{"Session", "4711;timeout=60"}};
    machine.takeSession(setup);
    for (const char* method : {"OPTIONS", "DESCRIBE", "SETUP", "SETUP", "PLAY"})
        machine.request(method, kAddress);
    auto& talk = machine.talk();
    talk.inAudioChannel = 0;
    talk.inFormat = station.formats.front().second;
    talk.talkInRate = talk.inFormat->rate;
    talk.backChannel = kBackChannel;
    talk.backPT = 8;
    talk.backFormat = kBackFormat;
    talk.talkOutRate = kBackFormat.rate;

    kestrin::streaming::SessionPlay play;
    play.talk = true;
    play.publicMethods = (flags & 4) == 0 ? "OPTIONS, DESCRIBE, SETUP, PLAY, GET_PARAMETER"
                                          : "OPTIONS, DESCRIBE, SETUP, PLAY";
    play.playURL = kAddress + "/";
    play.keepAliveInterval = RTSPClient::keepAliveInterval(60);
    play.mediaChannel = 0;
    play.controlChannel = 1;
    for (const auto& [payloadType, format] : station.formats)
        play.payloadTypes.push_back(payloadType);
    play.audioFormats = station.formats;

    SessionDriver driver(machine);
    std::vector<std::int16_t> samples;
    driver.onEvent = [&](const RTSPClient::Event& event) {
        if (event.kind == Kind::audio) {
            samples.insert(samples.end(), event.samples.begin(), event.samples.end());
        }
    };
    driver.play(play);

    // The microphone speaks while the station does: 170 samples ahead of each of the first
    // three chunks, which make a packet each and leave 30 behind.
    const std::vector<std::int16_t> microphone(170, 1000);
    auto expectedNext = machine.talk();
    std::size_t spoken = 0;
    std::size_t packets = 0;
    const auto speak = [&](std::size_t index) {
        if (index >= 3) return;
        std::vector<std::uint8_t> frames;
        const bool playing = !driver.ended();
        machine.talkAudio(microphone, driver.now(), frames);
        spoken += microphone.size();
        const std::size_t made = spoken / 160 - packets;
        packets += made;
        const std::size_t sent = checkMicrophone(frames, expectedNext, 1000);
        if (sent != (playing ? made : 0))
            fail("microphone packets lost while playing, or sent after");
        if (!playing) {
            expectedNext.rtpSeq = static_cast<std::uint16_t>(expectedNext.rtpSeq + made);
            expectedNext.rtpTime += static_cast<std::uint32_t>(160 * made);
        }
    };
    driver.feed(stream, kestrin::fuzzing::paceFor(flags), speak);

    bool hungUpWhilePlaying = false;
    if (hangUp) {
        hungUpWhilePlaying = !driver.ended();
        const auto before = driver.sent.size();
        driver.stop();
        if (hungUpWhilePlaying) {
            const auto teardown =
                driver.sent.find("TEARDOWN " + kAddress + "/ RTSP/1.0\r\n", before);
            if (teardown == std::string::npos) fail("a hang-up without TEARDOWN");
            switch (stream.size() % 3) {
            case 0: {
                // In one piece: it ends the session at once unless the stream left a frame or
                // a message unfinished that swallows it, and then the limit does.
                const std::string answer =
                    "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(machine.cseq()) + "\r\n\r\n";
                driver.feed(
                    std::span(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()),
                    {answer.size(), std::chrono::milliseconds(1)});
                const bool atUnitEnd = walkFrames(stream, [](auto, auto) {}) == stream.size();
                if (atUnitEnd && !driver.ended()) fail("a TEARDOWN answer that did not end it");
                driver.wait(RTSPClient::Timing{}.teardownLimit);
                break;
            }
            case 1:
                driver.closed();
                break;
            default:
                driver.wait(RTSPClient::Timing{}.teardownLimit);
            }
            if (!driver.ended()) fail("a TEARDOWN that did not end the session");
        }
    }
    driver.closed();
    if (!driver.ended()) fail("the session did not end");

    const auto& kinds = driver.record.kinds;
    if (kinds.empty() || kinds[0] != Kind::talkReady) fail("not talk ready first");
    for (std::size_t i = 1; i < kinds.size(); ++i) {
        if (kinds[i] == Kind::failed && i + 1 == kinds.size()) break;
        if (kinds[i] != Kind::audio) fail("an event other than audio while talking");
    }
    const bool failed = driver.record.failed();
    if (!hangUp && !failed) fail("a session that ended without a failure or a hang-up");
    if (hungUpWhilePlaying && failed) fail("a hang-up that failed the session");

    const Expected expected = expectedAudio(stream, station);
    // Packets and noise alone cannot end a session before any of its time limits, so the
    // hang-up found it playing.
    if (hangUp && expected.exact && driver.elapsed() < std::chrono::seconds(10) &&
        !hungUpWhilePlaying) {
        fail("a plain stream that ended the session before the hang-up");
    }
    if (samples.size() > expected.ceiling) fail("more audio than the stream holds");
    // Only the end of the stream ends a session whose audio is all read.
    if (expected.exact && !hangUp && driver.record.failure == kPeerClosed &&
        samples != expected.samples) {
        fail("audio lost, invented or decoded from the wrong bytes");
    }
    return 0;
}
