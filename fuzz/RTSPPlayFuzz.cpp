// The video play loop of a real RTSPClient session, fed by a peer on a loopback connection: the
// peer answers the set-up, then sends the input as the stream after PLAY (interleaved frames,
// answers to keep-alives, a 401 with a fresh nonce, noise) and closes its side.
//
// Input: one flag byte (bit 0: H.265; bit 1: the server lists no GET_PARAMETER, so keep-alives
// are OPTIONS; bit 2: no credentials, so a 401 cannot be answered), then the stream.
//
// Checked: the session reports connecting, playing, frames and exactly one failure, in that
// order and nothing after the failure; no access unit above the assembler's ceiling; the
// receive buffer never outgrows the largest single read a peer can ask for; and the loop counts
// exactly the video packets the stream holds whole, so it never reads bytes it was not given
// as a packet nor drops a packet it was.
#include "LoopbackPeer.h"
#include "streaming/FrameAssembler.h"
#include "streaming/RTPHeader.h"
#include "streaming/RTSPClient.h"
#include "streaming/RTSPResponse.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace {

using kestrin::streaming::FrameAssembler;
using kestrin::streaming::RTPHeader;
using kestrin::streaming::RTSPClient;
using kestrin::streaming::TCPConnection;
using Kind = RTSPClient::Event::Kind;
using kestrin::fuzzing::acceptClient;
using kestrin::fuzzing::answer;
using kestrin::fuzzing::fail;
using kestrin::fuzzing::firstAnswers;
using kestrin::fuzzing::kPeerClosed;
using kestrin::fuzzing::loopbackClient;
using kestrin::fuzzing::listener;
using kestrin::fuzzing::playPeer;
using kestrin::fuzzing::walkFrames;

// The payload type the peer's description gives the video.
constexpr std::uint8_t kVideoPayloadType = 96;

std::string setUpAnswers(bool h265, bool getParameter, int port)
{
    const std::string base = "rtsp://127.0.0.1:" + std::to_string(port) + "/stream/";
    const std::string sdp =
        std::string("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\n") +
        (h265 ? "a=rtpmap:96 H265/90000\r\n"
              : "a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1;sprop-parameter-sets="
                "Z00AKZpkA8ARPyzUBAQFAAADA+gAAOpgBA==,aO48gA==\r\n") +
        "a=control:track1\r\n";
    return firstAnswers(getParameter, base, sdp) + answer(4, "Session: 4711\r\n");
}

// The interleaved video packets (channel 0) that the stream holds whole, and whether that is
// exactly what the loop must count: only while every byte outside a packet is noise the loop
// skips, and every packet is RTP of the described payload type from one source (the loop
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

struct Record : kestrin::fuzzing::SessionRecord {
    std::size_t largestBuffer = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    const std::uint8_t flags = data[0];
    const std::span<const std::uint8_t> stream(data + 1, size - 1);
    const bool h265 = (flags & 1) != 0;
    const bool credentials = (flags & 4) == 0;

    int port = 0;
    const int listenFd = listener(port);
    auto client = loopbackClient(port, "/stream", credentials);
    auto record = std::make_shared<Record>();
    RTSPClient* const raw = client.get();
    client->setOnEvent([record, raw](const RTSPClient::Event& event) {
        // On the session thread, which alone touches the connection's buffer.
        const auto connection = raw->connection();
        std::lock_guard lock(record->lock);
        record->add(event);
        if (connection) {
            record->largestBuffer = std::max(record->largestBuffer, connection->bufferSize());
        }
        if (event.kind == Kind::frame) {
            if (!event.sample || !event.sample->format || event.sample->data.empty()) {
                fail("a frame without data or format");
            }
            if (event.sample->data.size() > FrameAssembler::kMaxAccessUnitSize) {
                fail("an access unit above the ceiling");
            }
        }
    });
    client->start();

    const int fd = acceptClient(listenFd);
    std::string script = setUpAnswers(h265, (flags & 2) == 0, port);
    script.append(reinterpret_cast<const char*>(stream.data()), stream.size());
    if (!playPeer(fd, script, *client)) fail("the session did not end");
    close(fd);

    std::lock_guard lock(record->lock);
    const auto& kinds = record->kinds;
    if (kinds.size() < 3 || kinds.front() != Kind::connecting || kinds[1] != Kind::playing ||
        kinds.back() != Kind::failed) {
        fail("not connecting, playing, frames, failure");
    }
    for (std::size_t i = 2; i + 1 < kinds.size(); ++i) {
        if (kinds[i] != Kind::frame) fail("an event other than a frame while playing");
    }
    if (record->largestBuffer >
        std::max(TCPConnection::kInitialBufferSize, kestrin::streaming::kMaxBodyLength)) {
        fail("the receive buffer outgrew the largest read");
    }
    const Expected expected = expectedPackets(stream);
    const std::uint64_t counted = client->videoPacketsReceived();
    if (counted > expected.packets) fail("more video packets than the stream holds");
    // Only the end of the stream may end a session whose packets are all counted; anything
    // else (a level limit) stops it early.
    if (expected.exact && record->failure == kPeerClosed && counted != expected.packets) {
        fail("video packets lost or invented");
    }
    return 0;
}
