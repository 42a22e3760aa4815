// The receive side of a real talk-back session: a peer on a loopback connection answers the
// set-up of a door station's audio and back channel, then sends the input as the stream after
// PLAY while the client sends microphone packets, and closes its side (or the client hangs up).
//
// Input: one flag byte, then the stream. Bits 0–1 choose the station's audio: PCMA (8), PCMU
// (0), L16 at 16 kHz (97, with an 8 kHz L16 as 98 that the client must not read), or PCMU and
// PCMA (0 and 8) in one track. Bit 2: the server lists no GET_PARAMETER. Bit 3: no
// credentials. Bit 4: the client hangs up once the stream is out, and the peer closes only
// after the TEARDOWN that must follow.
//
// Checked: the session reports connecting, talk ready and audio, then at most one failure and
// nothing after it (exactly one when the peer closed); a hang-up during a stream that cannot
// fail the session sends TEARDOWN and reports no failure; and the audio is exactly the samples
// of the stream's packets, decoded from the payload that an RTP reader written here finds
// (CSRCs, header extension and padding left out), in order, or at most one sample per payload
// byte where the stream is not that plain.
#include "LoopbackPeer.h"
#include "streaming/RTSPClient.h"
#include "streaming/TalkFormat.h"

#include <unistd.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace {

using kestrin::fuzzing::acceptClient;
using kestrin::fuzzing::answer;
using kestrin::fuzzing::fail;
using kestrin::fuzzing::firstAnswers;
using kestrin::fuzzing::kPeerClosed;
using kestrin::fuzzing::loopbackClient;
using kestrin::fuzzing::listener;
using kestrin::fuzzing::playPeer;
using kestrin::fuzzing::walkFrames;
using kestrin::streaming::RTSPClient;
using kestrin::streaming::TalkFormat;
using Kind = RTSPClient::Event::Kind;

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

std::string setUpAnswers(const Station& station, bool getParameter, int port)
{
    const std::string base = "rtsp://127.0.0.1:" + std::to_string(port) + "/talk/";
    const std::string sdp =
        std::string("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n") + station.media +
        "a=control:track1\r\na=recvonly\r\n"
        "m=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\na=control:track2\r\na=sendonly\r\n";
    return firstAnswers(getParameter, base, sdp) +
           answer(4, "Session: 4711\r\nTransport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n") +
           answer(5, "Session: 4711\r\n");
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
        for (const auto byte : bytes) samples.push_back(kestrin::streaming::decodeALaw(byte));
        break;
    case TalkFormat::Kind::pcmu:
        for (const auto byte : bytes) samples.push_back(kestrin::streaming::decodeMuLaw(byte));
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

struct Record : kestrin::fuzzing::SessionRecord {
    std::vector<std::int16_t> samples;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    const std::uint8_t flags = data[0];
    const std::span<const std::uint8_t> stream(data + 1, size - 1);
    const Station& station = stationFor(flags);
    const bool credentials = (flags & 8) == 0;
    const bool hangUp = (flags & 16) != 0;

    int port = 0;
    const int listenFd = listener(port);
    auto client = loopbackClient(port, "/talk", credentials);
    client->setTalkMode(true);
    auto record = std::make_shared<Record>();
    client->setOnEvent([record](const RTSPClient::Event& event) {
        std::lock_guard lock(record->lock);
        record->add(event);
        if (event.kind == Kind::audio) {
            record->samples.insert(record->samples.end(), event.samples.begin(),
                                   event.samples.end());
        }
    });
    client->start();

    const int fd = acceptClient(listenFd);
    std::string script = setUpAnswers(station, (flags & 4) == 0, port);
    script.append(reinterpret_cast<const char*>(stream.data()), stream.size());

    // The microphone speaks while the station does, from another thread as in a call.
    const std::vector<std::int16_t> microphone(170, 1000);
    int spoken = 0;
    bool hungUp = false;
    bool tornDown = false;
    std::string sentByClient;
    kestrin::fuzzing::PeerHooks hooks;
    hooks.holdOpen = hangUp;
    hooks.received = [&](const char* bytes, std::size_t count) {
        if (sentByClient.size() < (1u << 20)) sentByClient.append(bytes, count);
    };
    hooks.tick = [&](bool scriptSent) {
        if (hungUp && !tornDown &&
            sentByClient.find("TEARDOWN rtsp://127.0.0.1:") != std::string::npos) {
            // Ends the client's wait for the answer at once.
            tornDown = true;
            shutdown(fd, SHUT_WR);
        }
        {
            std::lock_guard lock(record->lock);
            if (record->kinds.size() < 2) return;
        }
        if (spoken < 3) {
            client->sendAudio(microphone);
            ++spoken;
        }
        if (hangUp && scriptSent && !hungUp) {
            hungUp = true;
            client->stop();
        }
    };
    if (!playPeer(fd, script, *client, hooks)) fail("the session did not end");
    close(fd);

    std::lock_guard lock(record->lock);
    const auto& kinds = record->kinds;
    if (kinds.size() < 2 || kinds[0] != Kind::connecting || kinds[1] != Kind::talkReady) {
        fail("not connecting, then talk ready");
    }
    for (std::size_t i = 2; i < kinds.size(); ++i) {
        if (kinds[i] == Kind::failed && i + 1 == kinds.size()) break;
        if (kinds[i] != Kind::audio) fail("an event other than audio while talking");
    }
    const bool failed = record->failed();
    if (!hungUp && !failed) fail("a session that ended without a failure or a hang-up");

    const Expected expected = expectedAudio(stream, station);
    // Packets and noise alone cannot end a session whose peer holds on, so the hang-up found
    // it playing.
    if (hungUp && expected.exact &&
        (failed || sentByClient.find("TEARDOWN rtsp://127.0.0.1:") == std::string::npos)) {
        fail("a hang-up that failed or left without TEARDOWN");
    }
    if (record->samples.size() > expected.ceiling) fail("more audio than the stream holds");
    // Only the end of the stream ends a session whose audio is all read.
    if (expected.exact && !hungUp && record->failure == kPeerClosed &&
        record->samples != expected.samples) {
        fail("audio lost, invented or decoded from the wrong bytes");
    }
    return 0;
}
