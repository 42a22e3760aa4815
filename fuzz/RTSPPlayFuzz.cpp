// The play phase of a video session, driven as RTSPClient's session thread drives it: the
// machine starts from what a camera's set-up leaves (its session id, four requests made), then
// reads the input as the stream after PLAY (interleaved frames, answers to keep-alives, a 401
// with a fresh nonce, the camera's own requests, noise) until the camera closes.
//
// Input: one flag byte (bit 0: H.265; bit 1: the server lists no GET_PARAMETER, so keep-alives
// are OPTIONS; bit 2: no credentials, so a 401 cannot be answered; bits 5–7: the pace, see
// SessionDriver.h), then the stream.
//
// Checked: the session reports playing, frames and exactly one failure, in that order and
// nothing after the failure; no access unit above the assembler's ceiling; the machine never
// holds more than one frame or one line; and it takes exactly the video packets the stream
// holds whole, so it never reads bytes it was not given as a packet nor drops a packet it was.
#include "SessionDriver.h"
#include "streaming/FrameAssembler.h"
#include "streaming/RTPHeader.h"
#include "streaming/RTSPClient.h"
#include "streaming/RTSPSessionMachine.h"
#include "streaming/SDPMedia.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace {

using kestrin::fuzzing::fail;
using kestrin::fuzzing::kPeerClosed;
using kestrin::fuzzing::SessionDriver;
using kestrin::fuzzing::walkFrames;
using kestrin::streaming::FrameAssembler;
using kestrin::streaming::RTPHeader;
using kestrin::streaming::RTSPClient;
using kestrin::streaming::RTSPSessionMachine;
using Kind = RTSPClient::Event::Kind;

// The payload type the camera's description gives the video.
constexpr std::uint8_t kVideoPayloadType = 96;
const std::string kAddress = "rtsp://127.0.0.1:554/stream";

kestrin::streaming::SessionPlay playOf(bool h265, bool getParameter)
{
    const std::string sdp =
        std::string("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\n") +
        (h265 ? "a=rtpmap:96 H265/90000\r\n"
              : "a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1;sprop-parameter-sets="
                "Z00AKZpkA8ARPyzUBAQFAAADA+gAAOpgBA==,aO48gA==\r\n") +
        "a=control:track1\r\n";
    kestrin::streaming::SessionPlay play;
    play.publicMethods = getParameter ? "OPTIONS, DESCRIBE, SETUP, PLAY, GET_PARAMETER"
                                      : "OPTIONS, DESCRIBE, SETUP, PLAY";
    play.playURL = kAddress + "/";
    play.keepAliveInterval = RTSPClient::keepAliveInterval(60);
    play.mediaChannel = 0;
    play.controlChannel = 1;
    play.payloadTypes = {kVideoPayloadType};
    play.codec = h265 ? kestrin::model::VideoCodec::h265 : kestrin::model::VideoCodec::h264;
    play.fmtp = kestrin::streaming::parseSDP(sdp).video->fmtp;
    return play;
}

// The interleaved video packets (channel 0) that the stream holds whole, and whether that is
// exactly what the machine must take: only while every byte outside a packet is noise it
// skips, and every packet is RTP of the described payload type from one source (the machine
// drops the others before it counts, and when a new source takes over is its own rule). A
// capital letter may begin an answer or a server's request, and after one the count is only a
// ceiling.
struct Expected {
    std::size_t packets = 0;
    bool exact = true;
};

Expected expectedPackets(std::span<const std::uint8_t> stream)
{
    Expected expected;
    std::optional<std::uint32_t> source;
    const std::size_t stop = walkFrames(stream, [&](std::uint8_t channel, auto packet) {
        if (channel != 0) return;
        ++expected.packets;
        const auto header = RTPHeader::parse(packet);
        if (!header || header->payloadType != kVideoPayloadType ||
            (source && *source != header->ssrc)) {
            expected.exact = false;
        }
        if (header && !source) source = header->ssrc;
    });
    if (stop < stream.size() && stream[stop] != '$') {
        expected.exact = false;
        expected.packets += static_cast<std::size_t>(
            std::count(stream.begin() + static_cast<std::ptrdiff_t>(stop), stream.end(), '$'));
    }
    return expected;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    const std::uint8_t flags = data[0];
    const std::span<const std::uint8_t> stream(data + 1, size - 1);
    const bool credentials = (flags & 4) == 0;

    RTSPSessionMachine machine(kAddress, credentials ? "admin" : "", "secret", {});
    kestrin::streaming::RTSPResponse setup;
    setup.headers = {{"Session", "4711;timeout=60"}};
    machine.takeSession(setup);
    for (const char* method : {"OPTIONS", "DESCRIBE", "SETUP", "PLAY"})
        machine.request(method, kAddress);

    SessionDriver driver(machine);
    driver.onEvent = [](const RTSPClient::Event& event) {
        if (event.kind != Kind::frame) return;
        if (!event.sample || !event.sample->format || event.sample->data.empty()) {
            fail("a frame without data or format");
        }
        if (event.sample->data.size() > FrameAssembler::kMaxAccessUnitSize) {
            fail("an access unit above the ceiling");
        }
    };
    driver.play(playOf((flags & 1) != 0, (flags & 2) == 0));
    driver.feed(stream, kestrin::fuzzing::paceFor(flags));
    driver.closed();
    if (!driver.ended()) fail("the session did not end when the camera closed");

    const auto& kinds = driver.record.kinds;
    if (kinds.size() < 2 || kinds.front() != Kind::playing || kinds.back() != Kind::failed) {
        fail("not playing, frames, failure");
    }
    for (std::size_t i = 1; i + 1 < kinds.size(); ++i) {
        if (kinds[i] != Kind::frame) fail("an event other than a frame while playing");
    }
    const Expected expected = expectedPackets(stream);
    const std::uint64_t counted = machine.packetsTaken();
    if (counted > expected.packets) fail("more video packets than the stream holds");
    // Only the end of the stream may end a session whose packets are all taken; anything
    // else (a level limit, a time-out) stops it early.
    if (expected.exact && driver.record.failure == kPeerClosed && counted != expected.packets) {
        fail("video packets lost or invented");
    }
    return 0;
}
