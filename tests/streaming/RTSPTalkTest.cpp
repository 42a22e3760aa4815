/*
 * Tests the talk mode of RTSPClient, where received and sent audio share one RTSP connection as
 * interleaved RTP, mostly against a scripted peer on a loopback socket and finally against a lab
 * station. The peer accepts one client, cuts the byte stream into requests and frames, and answers
 * through a responder that is usually built from a set of station settings. A second helper owns
 * the client and turns its events into conditions that a test can wait for. The peer has to exist
 * first, because the client's address contains its port; a test then waits for readiness,
 * exchanges audio and compares what both sides recorded. In both helpers the records are shared
 * between threads under one mutex, and one condition variable wakes the waiting test.
 */
#include "streaming/RTSPClient.h"

#include "base/RTSPError.h"
#include "support/LabProcess.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestrin::streaming {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A door station played by the test: answers each RTSP request through `respond` and records
// every request head and every interleaved frame the client sends, with its arrival time.
class TalkPeer
{
public:
    struct Frame {
        // The byte after the '$' of the interleaved framing.
        std::uint8_t channel;
        // The RTP packet alone, without the four framing bytes, so packet[0] is the first byte of
        // the RTP header.
        std::vector<std::uint8_t> packet;
        // Taken once the whole frame has been cut from the stream, not when its first byte came
        // in.
        Clock::time_point time;
    };
    struct Request {
        // Everything from the request line up to and including the empty line. A body is not
        // provided for: bytes after the empty line are read as the next message.
        std::string head;
        Clock::time_point time;
        std::string method() const { return head.substr(0, head.find(' ')); }
        std::string url() const
        {
            const auto start = head.find(' ') + 1;
            return head.substr(start, head.find(' ', start) - start);
        }
        // Returns the value of the first header with this name, ignoring case and leading spaces,
        // or nothing when the header is absent.
        std::optional<std::string> header(std::string_view name) const
        {
            // Starting at the line break that ends the request line keeps that line itself out of
            // the search.
            std::size_t at = head.find("\r\n");
            // The head ends with two line breaks. The last pass sees the empty line between them,
            // and then at + 2 equals the size and the loop ends.
            while (at != std::string::npos && at + 2 < head.size()) {
                const auto end = head.find("\r\n", at + 2);
                const auto line = head.substr(at + 2, end - at - 2);
                const auto colon = line.find(':');
                // Requiring the colon right after the name's length rules out longer names that
                // merely begin the same way, and it also guarantees that the line has enough
                // characters for the comparison.
                if (colon != std::string::npos && colon == name.size() &&
                    strncasecmp(line.data(), name.data(), name.size()) == 0) {
                    return line.substr(line.find_first_not_of(' ', colon + 1));
                }
                at = end;
            }
            return std::nullopt;
        }
        // Gives 0 when the header is missing or does not start with a number.
        int cseq() const { return std::atoi(header("CSeq").value_or("0").c_str()); }
    };
    // The answer to one request: the whole response, or "" to stay silent.
    using Responder = std::function<std::string(const Request&)>;

    // Listens before the thread starts, so a client can connect as soon as the constructor
    // returns: the kernel queues the connection until run() accepts it. The thread comes last
    // because it uses the listener.
    explicit TalkPeer(Responder respond) : m_respond(std::move(respond))
    {
        m_listener = socket(AF_INET, SOCK_STREAM, 0);
        // The port stays zero, which makes the kernel pick a free one, so that peers do not
        // compete for a fixed port.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(m_listener, 1) != 0) {
            throw std::runtime_error("cannot listen");
        }
        // Reads back the port that bind() was given, which url() needs.
        socklen_t length = sizeof address;
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { run(); });
    }

    // The thread looks at m_stopping between polls of 50 ms. It is joined before the descriptors
    // are closed, because otherwise it could still poll or read a number that is already closed or
    // reused.
    ~TalkPeer()
    {
        m_stopping = true;
        m_thread.join();
        if (m_fd >= 0) close(m_fd);
        close(m_listener);
    }

    std::string url(std::string_view path = "/cam/realmonitor?channel=1&subtype=0") const
    {
        return "rtsp://127.0.0.1:" + std::to_string(m_port) + std::string(path);
    }

    // Sends bytes to the client (an RTP frame, say) from the test's thread.
    void send(std::string_view bytes)
    {
        // run() sends its answers under the same lock, so a frame from the test cannot land in the
        // middle of a response.
        std::unique_lock guard(m_lock);
        // The client's connect can succeed while the connection is still queued, so the descriptor
        // may not be there yet. If none appears within 5 s, the bytes are dropped without an
        // error.
        m_changed.wait_for(guard, 5s, [&] { return m_fd >= 0; });
        // MSG_NOSIGNAL turns writing to a closed connection into an error result; otherwise
        // SIGPIPE would end the whole test program.
        if (m_fd >= 0) ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }

    // The predicate runs with m_lock held. It must use the Locked views, because requests() and
    // frames() would lock the same non-recursive mutex again. The result is the predicate's value,
    // also after the time has run out.
    bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds patience)
    {
        std::unique_lock guard(m_lock);
        return m_changed.wait_for(guard, patience, done);
    }

    // Unlocked views for use inside waitUntil's predicate.
    const std::vector<Request>& requestsLocked() const { return m_requests; }
    const std::vector<Frame>& framesLocked() const { return m_frames; }

    // Returns a copy, so a test can go through it while the peer's thread keeps appending.
    std::vector<Request> requests()
    {
        std::lock_guard guard(m_lock);
        return m_requests;
    }
    std::vector<Frame> frames()
    {
        std::lock_guard guard(m_lock);
        return m_frames;
    }

private:
    // The peer's thread: accepts a single client, then reads until the client closes or the
    // destructor asks it to stop. A client that reconnects is not accepted again.
    void run()
    {
        pollfd watched{m_listener, POLLIN, 0};
        // Waits in slices of 50 ms, since a blocking accept() would not notice m_stopping and the
        // destructor's join would hang.
        while (!m_stopping && poll(&watched, 1, 50) <= 0) {
        }
        if (m_stopping) return;
        {
            std::lock_guard guard(m_lock);
            m_fd = accept(m_listener, nullptr, nullptr);
        }
        m_changed.notify_all(); // the peer outlives its thread: joined in the destructor
        // Kept across reads because TCP has no message boundaries: one read may bring several
        // messages, or only part of one.
        std::string buffer;
        while (!m_stopping) {
            pollfd client{m_fd, POLLIN, 0};
            if (poll(&client, 1, 50) <= 0) continue;
            char chunk[4096];
            const auto got = recv(m_fd, chunk, sizeof chunk, 0);
            if (got <= 0) return;
            buffer.append(chunk, static_cast<std::size_t>(got));
            // Takes out every complete message. A break leaves the incomplete rest in the buffer
            // until the next read adds to it.
            while (!buffer.empty()) {
                // A '$' opens an interleaved frame: channel byte, 16-bit big-endian length, then
                // the packet. Request lines start with a method name, so the first byte is enough
                // to tell the two apart.
                if (buffer[0] == '$') {
                    if (buffer.size() < 4) break;
                    // The casts matter where char is signed: the bytes 0x00 0xAC must give 172,
                    // but 0xAC would otherwise extend to a negative number.
                    const std::size_t length = static_cast<std::uint8_t>(buffer[2]) << 8 |
                                               static_cast<std::uint8_t>(buffer[3]);
                    if (buffer.size() < 4 + length) break;
                    Frame frame{static_cast<std::uint8_t>(buffer[1]),
                                std::vector<std::uint8_t>(buffer.begin() + 4,
                                                          buffer.begin() + 4 + long(length)),
                                Clock::now()};
                    buffer.erase(0, 4 + length);
                    std::lock_guard guard(m_lock);
                    m_frames.push_back(std::move(frame));
                } else {
                    const auto end = buffer.find("\r\n\r\n");
                    if (end == std::string::npos) break;
                    // The four characters of the closing line break and empty line stay in the
                    // head; header() relies on them to find the end of the last header.
                    Request request{buffer.substr(0, end + 4), Clock::now()};
                    buffer.erase(0, end + 4);
                    // Called without the lock, on this thread. While the responder runs, the peer
                    // reads nothing more from the client.
                    const std::string answer = m_respond(request);
                    std::lock_guard guard(m_lock);
                    // Recorded before the answer leaves, under one lock. Once the client has
                    // reacted to an answer, the request behind it is therefore certain to be in
                    // the list, and tests can count requests right after waiting for readiness.
                    m_requests.push_back(request);
                    if (!answer.empty()) ::send(m_fd, answer.data(), answer.size(), MSG_NOSIGNAL);
                }
                m_changed.notify_all();
            }
        }
    }

    Responder m_respond;
    int m_listener = -1;
    int m_port = 0;
    // Atomic because the destructor sets it without taking m_lock.
    std::atomic<bool> m_stopping{false};
    std::mutex m_lock; // guards m_fd, m_requests, m_frames
    // Signalled when the client connects and after each recorded request or frame.
    std::condition_variable m_changed;
    // Stays -1 until a client is accepted. Only run() assigns it, which is why that thread may
    // read it without the lock while send() has to take it.
    int m_fd = -1;
    std::vector<Request> m_requests;
    std::vector<Frame> m_frames;
    std::thread m_thread;
};

// Builds a response in the order status line, CSeq, extra headers, length, empty line, body. The
// request's CSeq is repeated so that the client can match the two. Each extra header must bring
// its own line break, since none is added here.
std::string reply(const TalkPeer::Request& request, std::string_view extraHeaders = "",
                  std::string_view body = "", int status = 200, std::string_view reason = "OK")
{
    std::string text = "RTSP/1.0 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
    text += "CSeq: " + std::to_string(request.cseq()) + "\r\n";
    text += std::string(extraHeaders);
    // Without a body there is no Content-Length, and the response ends at the empty line.
    if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return text + "\r\n" + std::string(body);
}

// What the scripted door station answers.
struct Station {
    std::string sdp;
    // Lacks GET_PARAMETER, so with this default the client has to keep the session alive with
    // OPTIONS.
    std::string publicMethods = "OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN";
    // Any value but 200 makes DESCRIBE fail without a body, and sdp is then unused.
    int describeStatus = 200;
    std::string contentBase; // "" for none
    // This and backTransport are sent whatever channels the client proposed; an empty string
    // leaves the Transport header out.
    std::string receiveTransport = "RTP/AVP/TCP;unicast;interleaved=0-1";
    std::string backTransport = "RTP/AVP/TCP;unicast;interleaved=2-3";
    // The identifier, then the time-out in seconds. The client is expected to send back only the
    // part before the semicolon.
    std::string session = "4711;timeout=60";
    std::string backSession; // "" for the same as `session`
};

TalkPeer::Responder answer(const Station& station)
{
    // Captures the station by value: the responder lives as long as the peer, and later changes to
    // the caller's Station have no effect on it.
    return [station](const TalkPeer::Request& request) -> std::string {
        const auto method = request.method();
        if (method == "OPTIONS") return reply(request, "Public: " + station.publicMethods + "\r\n");
        if (method == "DESCRIBE") {
            if (station.describeStatus != 200) {
                return reply(request, "", "", station.describeStatus, "Refused");
            }
            std::string headers = "Content-Type: application/sdp\r\n";
            if (!station.contentBase.empty())
                headers += "Content-Base: " + station.contentBase + "\r\n";
            return reply(request, headers, station.sdp);
        }
        if (method == "SETUP") {
            // The two SETUPs are told apart by the channels the client asks for, not by the track
            // address: 0-1 means the receive track, and everything else counts as the back
            // channel, including a missing Transport header.
            const auto transport = request.header("Transport").value_or("");
            const auto& answered = transport.find("interleaved=0-1") != std::string::npos
                                       ? station.receiveTransport
                                       : station.backTransport;
            const bool back = transport.find("interleaved=0-1") == std::string::npos;
            const auto& session =
                back && !station.backSession.empty() ? station.backSession : station.session;
            std::string headers = "Session: " + session + "\r\n";
            if (!answered.empty()) headers += "Transport: " + answered + "\r\n";
            return reply(request, headers);
        }
        // Repeats the session without a time-out, so the values from SETUP are the only ones
        // given. Methods not handled up to here, TEARDOWN included, get the plain 200 below.
        if (method == "PLAY") return reply(request, "Session: 4711\r\n");
        // Keep-alives: answered with a body, which the reader must step over.
        return reply(request, "", "keep");
    };
}

// Runs a talk-back session on the client's own session thread, collecting what it reports.
class TalkRun
{
public:
    // Talk mode and the event callback are set before start(), so the session cannot report
    // anything before there is someone to note it.
    explicit TalkRun(const std::string& url, std::string user = "", std::string pass = "",
                     RTSPClient::Timing timing = {})
        : m_client(std::make_shared<RTSPClient>(url, user, pass, timing))
    {
        m_client->setTalkMode(true);
        // The callback holds a bare pointer to this object, so the session has to end before the
        // object goes; the destructor sees to that through stop().
        m_client->setOnEvent([this](const RTSPClient::Event& event) {
            using Kind = RTSPClient::Event::Kind;
            switch (event.kind) {
            case Kind::talkReady:
                note([&] { m_ready = true; });
                break;
            case Kind::audio:
                // One entry for each audio event, so the size of m_audio counts the packets that
                // produced sound.
                note([&] { m_audio.push_back(event.samples); });
                break;
            case Kind::failed:
                note([&] { m_failure = event.error; });
                break;
            default:
                break;
            }
        });
        m_client->start();
        // The end of the session thread, seen by a helper that only waits for it.
        m_watcher = std::thread([this] {
            // Asks again every 100 ms until the session is over, however long the test runs.
            while (!m_client->waitUntilEnded(100ms)) {
            }
            note([&] { m_ended = true; });
        });
    }

    // Tests declare the run after the peer, so it is destroyed first and the client can still say
    // goodbye to a peer that answers.
    ~TalkRun() { stop(); }

    // Joining the watcher means that m_ended is set when this returns, so failure() no longer has
    // to wait. It may be called repeatedly: tests call it themselves and the destructor does so
    // again.
    void stop()
    {
        m_client->stop();
        if (m_watcher.joinable()) m_watcher.join();
    }

    RTSPClient& client() { return *m_client; }

    // Also wakes when the session ends, so a refused session fails the test at once and not after
    // the full patience. Readiness counts even if the session has ended since.
    bool waitUntilReady(std::chrono::milliseconds patience = 10s)
    {
        std::unique_lock guard(m_lock);
        return m_changed.wait_for(guard, patience, [&] { return m_ready || m_ended; }) && m_ready;
    }
    // Counts from the start of the session, so a test that wants one more packet has to ask for
    // the earlier count plus one.
    bool waitForAudio(std::size_t packets, std::chrono::milliseconds patience = 10s)
    {
        std::unique_lock guard(m_lock);
        return m_changed.wait_for(guard, patience, [&] { return m_audio.size() >= packets; });
    }
    // The error the session ended with; waits for the end.
    std::optional<RTSPError> failure(std::chrono::milliseconds patience = 10s)
    {
        std::unique_lock guard(m_lock);
        // The outcome of the wait is not passed on: an empty result means either that no failure
        // was reported or that the time ran out. With a patience of 0 ms this just reads the
        // current value.
        m_changed.wait_for(guard, patience, [&] { return m_ended; });
        return m_failure;
    }
    bool ended()
    {
        std::lock_guard guard(m_lock);
        return m_ended;
    }
    std::vector<std::vector<std::int16_t>> audio()
    {
        std::lock_guard guard(m_lock);
        return m_audio;
    }

private:
    // All changes to the guarded fields go through here, so each one is made under the lock and
    // wakes the waiting test.
    void note(const std::function<void()>& change)
    {
        // Notified under the lock: a waiter may destroy this object as soon as it wakes.
        std::lock_guard guard(m_lock);
        change();
        m_changed.notify_all();
    }

    std::shared_ptr<RTSPClient> m_client;
    std::mutex m_lock; // guards the fields below
    std::condition_variable m_changed;
    bool m_ready = false;
    bool m_ended = false;
    std::vector<std::vector<std::int16_t>> m_audio;
    std::optional<RTSPError> m_failure;
    std::thread m_watcher;
};

// An interleaved RTP frame.
std::string rtpFrame(std::uint8_t channel, std::uint8_t payloadType, std::uint16_t sequence,
                     const std::vector<std::uint8_t>& payload, int csrcCount = 0,
                     int extensionWords = -1, std::uint8_t padding = 0)
{
    std::string packet;
    // Version 2 in the top bits, then the padding and extension flags, with the CSRC count in the
    // low four bits, so the count may be 15 at most. Two CSRCs with an extension give 0x92.
    packet += static_cast<char>(0x80 | (padding > 0 ? 0x20 : 0) | (extensionWords >= 0 ? 0x10 : 0) |
                                csrcCount);
    // Written as it is, marker bit included. A value of 200 makes the second byte look like that
    // of an RTCP sender report.
    packet += static_cast<char>(payloadType);
    packet += static_cast<char>(sequence >> 8);
    packet += static_cast<char>(sequence & 0xFF);
    // The explicit length is needed because the text starts with a zero byte, at which a plain C
    // string would end.
    packet += std::string("\x00\x00\x10\x00", 4); // timestamp
    packet += std::string("\x12\x34\x56\x78", 4); // SSRC
    for (int i = 0; i < csrcCount; ++i)
        packet += std::string("\xCC\xCC\xCC\xCC", 4);
    // A count of -1 means no extension, while 0 still writes the four-byte extension header. The
    // length field counts 32-bit words without that header. With two CSRCs and one word the
    // payload starts at 12 + 8 + 4 + 4 = 28.
    if (extensionWords >= 0) {
        packet += std::string("\xBE\xDE", 2);
        packet += static_cast<char>(extensionWords >> 8);
        packet += static_cast<char>(extensionWords & 0xFF);
        for (int i = 0; i < extensionWords; ++i)
            packet += std::string("\xEE\xEE\xEE\xEE", 4);
    }
    packet.append(payload.begin(), payload.end());
    // The last padding byte holds the number of padding bytes, itself included: a padding of 4 is
    // three zeros and then a 4.
    if (padding > 0) {
        packet.append(padding - 1u, '\0');
        packet += static_cast<char>(padding);
    }
    // The length covers the packet without these four bytes, so a packet may have at most 65,535
    // bytes. With 160 bytes of payload it is 172.
    std::string frame = "$";
    frame += static_cast<char>(channel);
    frame += static_cast<char>(packet.size() >> 8);
    frame += static_cast<char>(packet.size() & 0xFF);
    return frame + packet;
}

std::vector<std::uint8_t> ramp(std::size_t count)
{
    // Steps of 7 modulo 256 repeat only after 256 bytes, so a payload of 160 has no byte twice,
    // and one that is shifted or cut short compares unequal.
    std::vector<std::uint8_t> bytes(count);
    for (std::size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return bytes;
}

std::uint32_t read32(const std::vector<std::uint8_t>& bytes, std::size_t at)
{
    // Big-endian, as in the RTP header. Widening before the shift keeps a first byte of 0x80 or
    // more out of the sign bit of an int. The caller makes sure that four bytes are there.
    return std::uint32_t(bytes[at]) << 24 | std::uint32_t(bytes[at + 1]) << 16 |
           std::uint32_t(bytes[at + 2]) << 8 | bytes[at + 3];
}

// Directions are as the client sees them: it receives PCMU on trackID=1 and sends PCMA on
// trackID=2. The video track comes first and has to be passed over.
const char* const kTwoTrackSDP =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=Door\r\nt=0 0\r\na=control:*\r\n"
    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=0\r\na=recvonly\r\n"
    "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=control:trackID=1\r\na=recvonly\r\n"
    "m=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\na=control:trackID=2\r\na=sendonly\r\n";

// The everyday case: the device's μ-law audio comes in on 0-1, our A-law goes out on 2-3.
TEST(RTSPTalkTest, TwoWayAudioWithRecvonlyPCMUAndSendonlyPCMAThread)
{
    Station station;
    station.sdp = kTwoTrackSDP;
    station.publicMethods = "OPTIONS, DESCRIBE, SETUP, PLAY, GET_PARAMETER, TEARDOWN";
    // Has no port, unlike the peer's own address, so the checks below show that request addresses
    // are built from Content-Base. The requests still arrive over the connection that is already
    // open.
    station.contentBase = "rtsp://127.0.0.1/cam/realmonitor?channel=1&subtype=0/";
    station.session = "4711;timeout=8";
    TalkPeer peer(answer(station));
    TalkRun run(peer.url(), "admin", "secret");
    ASSERT_TRUE(run.waitUntilReady());

    const auto requests = peer.requests();
    // One request before DESCRIBE, then DESCRIBE, a SETUP for each of the two audio tracks and
    // PLAY. The video track gets no SETUP.
    ASSERT_EQ(requests.size(), 5u);
    const std::string tag = "www.onvif.org/ver20/backchannel";
    EXPECT_EQ(requests[1].method(), "DESCRIBE");
    EXPECT_EQ(requests[1].header("Require"), tag);
    EXPECT_EQ(requests[1].header("Accept"), "application/sdp");
    EXPECT_EQ(requests[2].method(), "SETUP");
    EXPECT_EQ(requests[2].url(), station.contentBase + "trackID=1");
    EXPECT_EQ(requests[2].header("Transport"), "RTP/AVP/TCP;unicast;interleaved=0-1");
    EXPECT_EQ(requests[2].header("Require"), tag);
    EXPECT_EQ(requests[3].url(), station.contentBase + "trackID=2");
    EXPECT_EQ(requests[3].header("Transport"), "RTP/AVP/TCP;unicast;interleaved=2-3");
    EXPECT_EQ(requests[3].header("Session"), "4711");
    EXPECT_EQ(requests[4].method(), "PLAY");
    // The session-level control attribute is "*", which stands for the base address itself.
    EXPECT_EQ(requests[4].url(), station.contentBase);
    EXPECT_EQ(requests[4].header("Range"), "npt=0.000-");
    EXPECT_EQ(requests[4].header("Require"), tag);

    // Taken before any audio is sent: rtpSeq and rtpTime are then the values of the first outgoing
    // packet, and the checks below count from them.
    const auto talk = run.client().talkState();
    EXPECT_EQ(talk.inAudioChannel, 0);
    EXPECT_EQ(talk.backChannel, 2);
    EXPECT_EQ(talk.backPT, 8);
    EXPECT_EQ(talk.talkInRate, 8000);
    EXPECT_EQ(talk.talkOutRate, 8000);
    EXPECT_NE(talk.ssrc, 0u);

    // Audio in: plain packets, one with two CSRCs and a one-word extension (payload at 28),
    // and around them RTCP, our own channel, stray bytes and a header-only packet.
    const auto payload = ramp(160);
    peer.send(rtpFrame(0, 0, 1, payload));
    peer.send(rtpFrame(1, 200, 0, ramp(20)));
    // Three bytes that belong to no frame or response; the client has to skip them and find the
    // next '$'.
    peer.send("\r\n\x01");
    peer.send(rtpFrame(0, 0, 2, {}));
    peer.send(rtpFrame(2, 8, 9, ramp(10)));
    peer.send(rtpFrame(0, 0, 3, payload, 2, 1));
    // Padding (RFC 3550 §5.1) is no audio.
    peer.send(rtpFrame(0, 0, 4, payload, 0, -1, 4));
    ASSERT_TRUE(run.waitForAudio(3));
    std::vector<std::int16_t> expected;
    for (const auto byte : payload)
        expected.push_back(decodeMuLaw(byte));
    const auto audio = run.audio();
    // Exactly three: the stream keeps its order and the padded packet was sent last, so anything
    // the RTCP, the stray bytes, the empty packet or our own channel had produced would already be
    // counted here.
    ASSERT_EQ(audio.size(), 3u);
    EXPECT_EQ(audio[0], expected);
    EXPECT_EQ(audio[1], expected);
    EXPECT_EQ(audio[2], expected);

    // Audio out: consecutive sequence numbers, timestamps advancing by the sample count.
    std::array<std::int16_t, 160> samples{};
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Runs from -16000 to 15800 in steps of 200, which covers both signs and stays within 16
        // bits.
        samples[i] = static_cast<std::int16_t>(static_cast<int>(i) * 200 - 16000);
    }
    // At 8000 samples a second, 160 samples are 20 ms, so each call fills exactly one packet.
    for (int i = 0; i < 3; ++i)
        run.client().sendAudio(samples);
    const auto backFrames = [&] {
        std::vector<TalkPeer::Frame> back;
        for (const auto& frame : peer.frames()) {
            if (frame.channel == 2) back.push_back(frame);
        }
        return back;
    };
    // Counts on the Locked view, because backFrames() would take the lock that waitUntil() already
    // holds.
    ASSERT_TRUE(peer.waitUntil(
        [&] {
            return std::count_if(peer.framesLocked().begin(), peer.framesLocked().end(),
                                 [](const TalkPeer::Frame& f) { return f.channel == 2; }) >= 3;
        },
        5s));
    const auto frames = backFrames();
    ASSERT_EQ(frames.size(), 3u);
    const TalkFormat pcma{TalkFormat::Kind::pcma, 8000};
    const auto encoded = pcma.encode(samples);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& packet = frames[i].packet;
        EXPECT_EQ(frames[i].channel, 2);
        // Twelve bytes of RTP header and one A-law byte for each of the 160 samples.
        ASSERT_EQ(packet.size(), 172u);
        EXPECT_EQ(packet[0], 0x80);
        EXPECT_EQ(packet[1], i == 0 ? 0x80 | 8 : 8); // the marker opens the talk spurt
        // The sum is cut to 16 bits as well, since the sequence may start close to 65,535 and wrap
        // during the test.
        EXPECT_EQ(std::uint16_t(packet[2] << 8 | packet[3]), std::uint16_t(talk.rtpSeq + i));
        EXPECT_EQ(read32(packet, 4), std::uint32_t(talk.rtpTime + 160 * i));
        EXPECT_EQ(read32(packet, 8), talk.ssrc);
        EXPECT_TRUE(std::equal(encoded.begin(), encoded.end(), packet.begin() + 12));
    }

    // A session time-out of 8 s means a keep-alive every 5 s while data flows:
    // GET_PARAMETER to the PLAY address, as the device lists it.
    const auto start = Clock::now();
    // Long enough for the keep-alive due after 5 s, too short for a second one at 10 s, so exactly
    // one more request is expected.
    while (Clock::now() - start < 5700ms) {
        peer.send(rtpFrame(0, 0, 4, payload));
        std::this_thread::sleep_for(100ms);
    }
    const auto after = peer.requests();
    ASSERT_EQ(after.size(), 6u);
    EXPECT_EQ(after[5].method(), "GET_PARAMETER");
    EXPECT_EQ(after[5].url(), station.contentBase);
    // Measured from PLAY. Half of the 8 s time-out would be only 4 s, but the client is expected
    // to wait for 5.
    EXPECT_GE(after[5].time - requests[4].time, 5s);

    // The keep-alive's answer (with a body) was stepped over: audio still flows.
    const auto received = run.audio().size();
    peer.send(rtpFrame(0, 0, 5, payload));
    EXPECT_TRUE(run.waitForAudio(received + 1));

    run.stop();
    EXPECT_FALSE(run.failure().has_value());
}

TEST(RTSPTalkTest, DescriptionVariants)
{
    // One device description with its SETUP answers and what must come of it. The rows below fill
    // the fields by position, so their order matters.
    struct Case {
        const char* name;
        std::string sdp;
        int describeStatus = 200;
        std::string receiveTransport = "RTP/AVP/TCP;unicast;interleaved=0-1";
        std::string backTransport = "RTP/AVP/TCP;unicast;interleaved=2-3";
        std::optional<std::string> error; // the session's failure, or none for talkReady
        std::vector<std::string> setups;  // the Transport of each SETUP, in order
        RTSPClient::TalkState expected{}; // channels, format and rates when ready
    };
    // There is no receive track in this case, so the incoming fields keep their defaults. Payload
    // type 97 has no fixed meaning and takes its format from the rtpmap line.
    RTSPClient::TalkState l16{};
    l16.backChannel = 2;
    l16.backPT = 97;
    l16.backFormat = TalkFormat{TalkFormat::Kind::l16, 16000};
    l16.talkOutRate = 16000;
    RTSPClient::TalkState pcmaAmongOthers{};
    pcmaAmongOthers.backChannel = 2;
    pcmaAmongOthers.backPT = 8;
    pcmaAmongOthers.backFormat = TalkFormat{TalkFormat::Kind::pcma, 8000};
    // Differs from the A-law case only in payload type and format; channel and rates stay the
    // same.
    RTSPClient::TalkState pcmuBeforeL16 = pcmaAmongOthers;
    pcmuBeforeL16.backPT = 0;
    pcmuBeforeL16.backFormat = TalkFormat{TalkFormat::Kind::pcmu, 8000};
    // The SDP for this has no rtpmap lines: payload types 8 and 0 are fixed by the RTP audio/video
    // profile as PCMA and PCMU at 8000 Hz. The channels are the ones the client asked for, as the
    // answers name none.
    RTSPClient::TalkState defaults{};
    defaults.inAudioChannel = 0;
    defaults.inFormat = TalkFormat{TalkFormat::Kind::pcma, 8000};
    defaults.backChannel = 2;
    defaults.backPT = 0;
    defaults.backFormat = TalkFormat{TalkFormat::Kind::pcmu, 8000};
    // The device answers with 4-5 and 6-7, and its choice must win over the proposal. The expected
    // SETUPs still show 0-1 and 2-3, since they record what was asked.
    RTSPClient::TalkState otherChannels = defaults;
    otherChannels.inAudioChannel = 4;
    otherChannels.backChannel = 6;
    const std::string header = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=Door\r\nt=0 0\r\n";
    const std::string receive = "RTP/AVP/TCP;unicast;interleaved=0-1";
    const std::string back = "RTP/AVP/TCP;unicast;interleaved=2-3";
    // Rows with an error expect no SETUP at all: the client must give up on the description alone.
    // In the mu-law row payload type 0 has no rtpmap line and must still be recognised and chosen,
    // although L16 is listed first.
    const std::vector<Case> cases = {
        {"L16 at 16 kHz, no receive track",
         header +
             "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 L16/16000\r\na=control:back\r\na=sendonly\r\n",
         200,
         receive,
         back,
         std::nullopt,
         {back},
         l16},
        {"no interleaved= in the SETUP answers",
         header + "m=audio 0 RTP/AVP 8\r\na=control:in\r\na=recvonly\r\n"
                  "m=audio 0 RTP/AVP 0\r\na=control:out\r\na=sendonly\r\n",
         200,
         "RTP/AVP/TCP;unicast",
         "",
         std::nullopt,
         {receive, back},
         defaults},
        {"channels the device picked",
         header + "m=audio 0 RTP/AVP 8\r\na=control:in\r\na=sendrecv\r\n"
                  "m=audio 0 RTP/AVP 0\r\na=control:out\r\na=sendonly\r\n",
         200,
         "RTP/AVP/TCP;unicast;interleaved=4-5",
         "RTP/AVP/TCP;unicast;interleaved=6-7",
         std::nullopt,
         {receive, back},
         otherChannels},
        {"Dahua: several formats, AAC first",
         header + "m=audio 0 RTP/AVP 104 102 8 97 0\r\na=rtpmap:104 MPEG4-GENERIC/16000/1\r\n"
                  "a=rtpmap:102 MPEG4-GENERIC/8000/1\r\na=rtpmap:8 PCMA/8000\r\n"
                  "a=rtpmap:97 L16/16000\r\na=rtpmap:0 PCMU/8000\r\na=control:back\r\n"
                  "a=sendonly\r\n",
         200,
         receive,
         back,
         std::nullopt,
         {back},
         pcmaAmongOthers},
        {"mu-law preferred to L16",
         header + "m=audio 0 RTP/AVP 97 0\r\na=rtpmap:97 L16/16000\r\na=control:back\r\n"
                  "a=sendonly\r\n",
         200,
         receive,
         back,
         std::nullopt,
         {back},
         pcmuBeforeL16},
        {"L16 at a rate the audio side cannot run",
         header + "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 L16/96000\r\na=sendonly\r\n",
         200,
         receive,
         back,
         "The device's talk channel uses an audio format the app doesn't support yet",
         {},
         {}},
        {"AAC-only back channel",
         header + "m=audio 0 RTP/AVP 8\r\na=control:in\r\na=recvonly\r\n"
                  "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/16000/1\r\na=sendonly\r\n",
         200,
         receive,
         back,
         "The device's talk channel uses an audio format the app doesn't support yet",
         {},
         {}},
        {"audio only towards us",
         header + "m=audio 0 RTP/AVP 8\r\na=control:in\r\na=recvonly\r\n",
         200,
         receive,
         back,
         "This device doesn't offer a talk channel (two-way audio may be disabled in its "
         "settings)",
         {},
         {}},
        {"no audio at all",
         header + "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n",
         200,
         receive,
         back,
         "This device doesn't offer a talk channel (two-way audio may be disabled in its "
         "settings)",
         {},
         {}},
        {"DESCRIBE 551",
         "",
         551,
         receive,
         back,
         "This device doesn't support talking from the app",
         {},
         {}},
        {"DESCRIBE 501",
         "",
         501,
         receive,
         back,
         "This device doesn't support talking from the app",
         {},
         {}},
        {"DESCRIBE 404",
         "",
         404,
         receive,
         back,
         "Stream not found (404) \u2013 check the brand and channel number",
         {},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Station station;
        station.sdp = c.sdp;
        station.describeStatus = c.describeStatus;
        station.receiveTransport = c.receiveTransport;
        station.backTransport = c.backTransport;
        TalkPeer peer(answer(station));
        TalkRun run(peer.url());
        if (c.error) {
            const auto failure = run.failure();
            ASSERT_TRUE(failure.has_value());
            EXPECT_EQ(failure->message, *c.error);
            // These refusals come from what the device is or how it is set up, so they must be
            // reported as final.
            EXPECT_FALSE(failure->retryable);
        } else {
            ASSERT_TRUE(run.waitUntilReady());
            const auto talk = run.client().talkState();
            // Sequence number, timestamp and SSRC are not compared, as the table holds no expected
            // values for them.
            EXPECT_EQ(talk.inAudioChannel, c.expected.inAudioChannel);
            EXPECT_EQ(talk.inFormat, c.expected.inFormat);
            EXPECT_EQ(talk.backChannel, c.expected.backChannel);
            EXPECT_EQ(talk.backPT, c.expected.backPT);
            EXPECT_EQ(talk.backFormat, c.expected.backFormat);
            EXPECT_EQ(talk.talkInRate, c.expected.talkInRate);
            EXPECT_EQ(talk.talkOutRate, c.expected.talkOutRate);
        }
        std::vector<std::string> setups;
        for (const auto& request : peer.requests()) {
            if (request.method() == "SETUP")
                setups.push_back(request.header("Transport").value_or(""));
        }
        // Compares number and order too, so a SETUP for a video or unused track would show up
        // here.
        EXPECT_EQ(setups, c.setups);
        run.stop();
    }
}

// Whatever chunks the audio side hands over, packets carry exactly 20 ms (L16 big-endian at
// the track's rate here) and the rest waits for the next chunk; the first packet of a talk
// spurt carries the marker. The counters move even for packets that cannot be sent yet.
TEST(RTSPTalkTest, SendAudioCutsTwentyMillisecondPacketsThread)
{
    Station station;
    station.sdp =
        "v=0\r\ns=Door\r\nt=0 0\r\n"
        "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 L16/16000\r\na=control:back\r\na=sendonly\r\n";
    TalkPeer peer(answer(station));
    // This client is not started, which shows how samples are cut and counted without a
    // connection.
    RTSPClient idle(peer.url(), "", "");
    const auto before = idle.talkState();
    const std::array<std::int16_t, 3> few = {0x0102, -2, 0x7FFF};
    idle.sendAudio(few); // no connection, no back channel: dropped, and no packet's worth yet
    EXPECT_EQ(idle.talkState().rtpSeq, before.rtpSeq);
    const std::vector<std::int16_t> more(2 * 160 + 10, 1); // 20 ms at the 8 kHz default
    idle.sendAudio(more);
    const auto after = idle.talkState();
    // The two calls bring 3 + 330 = 333 samples. That makes two packets of 160, which are counted
    // although they cannot be sent, and leaves 13 pending.
    EXPECT_EQ(after.rtpSeq, std::uint16_t(before.rtpSeq + 2));
    EXPECT_EQ(after.rtpTime, before.rtpTime + 320);
    EXPECT_EQ(after.pending.size(), 13u);
    EXPECT_EQ(after.ssrc, before.ssrc);

    TalkRun run(peer.url());
    ASSERT_TRUE(run.waitUntilReady());
    const auto talk = run.client().talkState();
    EXPECT_EQ(talk.talkOutRate, 16000);
    // 1,600 samples (100 ms) in uneven chunks: five packets of 320.
    std::vector<std::int16_t> ramp(1600);
    // Climbs from -9000 to 18183 without repeating a value, so a lost, doubled or swapped sample
    // changes the comparison below.
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<std::int16_t>(i * 17 - 9000);
    // Chunks of 70 and 230 alternate, and the last is cut to the 30 samples that remain. The
    // position must advance before the chunk size flips. The first packet is only full with the
    // third chunk, at 370 samples, which leaves 50 waiting.
    for (std::size_t at = 0, chunk = 70; at < ramp.size(); at += chunk, chunk = chunk == 70 ? 230 : 70) {
        const auto size = std::min(chunk, ramp.size() - at);
        run.client().sendAudio(std::span<const std::int16_t>(ramp.data() + at, size));
    }
    // 1,600 samples fill five packets with nothing left over, so the block sent after the pause
    // starts a packet of its own.
    ASSERT_TRUE(peer.waitUntil([&] { return peer.framesLocked().size() >= 5; }, 5s));
    // After a pause, a new talk spurt.
    std::this_thread::sleep_for(RTSPClient::kTalkSilenceGap + 100ms);
    run.client().sendAudio(std::span<const std::int16_t>(ramp.data(), 320));
    ASSERT_TRUE(peer.waitUntil([&] { return peer.framesLocked().size() >= 6; }, 5s));
    const auto frames = peer.frames();
    ASSERT_EQ(frames.size(), 6u);
    std::vector<std::int16_t> sent;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& packet = frames[i].packet;
        // 320 samples of two bytes each after the 12-byte header.
        ASSERT_EQ(packet.size(), 12u + 640u);
        // The marker is expected on the very first packet and on index 5, the one sent after the
        // pause.
        EXPECT_EQ(packet[1], (i == 0 || i == 5 ? 0x80 : 0) | 97);
        EXPECT_EQ(std::uint16_t(packet[2] << 8 | packet[3]), std::uint16_t(talk.rtpSeq + i));
        // Timestamps count samples, not elapsed time: the pause adds nothing, and the packet after
        // it is at 5 * 320 = 1600 past the start.
        EXPECT_EQ(read32(packet, 4), talk.rtpTime + 320u * std::uint32_t(i));
        for (std::size_t at = 12; at < packet.size(); at += 2) {
            sent.push_back(static_cast<std::int16_t>(packet[at] << 8 | packet[at + 1]));
        }
    }
    // Drops the 320 samples of the sixth packet, which repeat the beginning of the ramp.
    sent.resize(1600);
    EXPECT_EQ(sent, ramp);

    // Sequence numbers wrap at 16 bits.
    const int untilWrap = 65'536 - std::uint16_t(talk.rtpSeq + 6);
    // One block holds 1,000 packets of silence. If the next sequence number were 65,530, untilWrap
    // would be 6: six packets use up 65,530 to 65,535 and one more carries 0, hence the + 1 below.
    const std::vector<std::int16_t> block(320 * 1000, 0);
    for (int left = untilWrap + 1; left > 0; left -= 1000) {
        run.client().sendAudio(std::span<const std::int16_t>(block.data(),
                                                             320 * std::size_t(std::min(left, 1000))));
    }
    // Up to 65,537 packets of 656 bytes with framing, about 43 MB, have to get through, which
    // explains the longer patience.
    ASSERT_TRUE(peer.waitUntil(
        [&] { return peer.framesLocked().size() >= std::size_t(6 + untilWrap + 1); }, 30s));
    const auto all = peer.frames();
    const auto& last = all.back().packet;
    EXPECT_EQ(std::uint16_t(last[2] << 8 | last[3]), 0);
    // The timestamp has 32 bits and must go on counting when the sequence number starts again at
    // 0.
    EXPECT_EQ(read32(last, 4), talk.rtpTime + 320u * std::uint32_t(6 + untilWrap));
    run.stop();
}

// With "KST_DEBUG_SDP" set, the device's description is printed.
TEST(RTSPTalkTest, PrintsTheDescriptionWhenAsked)
{
    Station station;
    station.sdp = kTwoTrackSDP;
    TalkPeer peer(answer(station));
    // Set before the client starts and removed after it has ended, because changing the
    // environment while another thread reads it is a data race.
    setenv("KST_DEBUG_SDP", "1", 1);
    testing::internal::CaptureStdout();
    {
        TalkRun run(peer.url());
        EXPECT_TRUE(run.waitUntilReady());
    }
    // Read after the inner block has destroyed the run, and with it joined the session, so no
    // output can still be on its way.
    const auto printed = testing::internal::GetCapturedStdout();
    unsetenv("KST_DEBUG_SDP");
    EXPECT_EQ(printed, kTwoTrackSDP);

    // The same session without the variable must print nothing.
    testing::internal::CaptureStdout();
    {
        TalkPeer quiet(answer(station));
        TalkRun run(quiet.url());
        EXPECT_TRUE(run.waitUntilReady());
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// Without GET_PARAMETER in the device's Public list the keep-alive is OPTIONS on the client's
// address, at half the shorter of the two SETUP time-outs.
TEST(RTSPTalkTest, KeepAliveIsOptionsWhenGetParameterIsNotOfferedThread)
{
    Station station;
    station.sdp = kTwoTrackSDP;
    station.session = "4711;timeout=60";
    // If the client went by the 60 s of the receive track, no keep-alive would come during this
    // test, so the sixth request proves that the shorter time-out counts.
    station.backSession = "4711;timeout=8";
    TalkPeer peer(answer(station));
    TalkRun run(peer.url());
    ASSERT_TRUE(run.waitUntilReady());
    const auto start = Clock::now();
    while (Clock::now() - start < 5700ms) {
        peer.send(rtpFrame(0, 0, 1, ramp(160)));
        std::this_thread::sleep_for(100ms);
    }
    const auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 6u);
    EXPECT_EQ(requests[5].method(), "OPTIONS");
    // The station sends no Content-Base, and the address is the one the client was given, without
    // a trailing slash.
    EXPECT_EQ(requests[5].url(), peer.url());
    EXPECT_GE(requests[5].time - requests[4].time, 5s);
    EXPECT_FALSE(run.ended());
}

// A talk session follows the video session's keep-alive rules: a new nonce from a refused
// keep-alive is adopted, and GET_PARAMETER refused with 454 gives way to OPTIONS at once.
// Durations are scaled down.
TEST(RTSPTalkTest, KeepAlivesLearnFromRefusalsThread)
{
    struct Case {
        const char* name;
        std::function<std::string(const TalkPeer::Request&)> keepAliveAnswer;
        std::vector<std::string> expected; // methods of the first keep-alives
        // The nonce that the third keep-alive must use in its Authorization header.
        std::string lastNonce;
    };
    // Needs no lock: the test resets it before the peer exists, and afterwards only the peer's
    // thread changes it, which is joined at the end of each case.
    int keepAlives = 0;
    const Case cases[] = {
        {"454 to GET_PARAMETER",
         [](const TalkPeer::Request& request) {
             return request.method() == "GET_PARAMETER"
                        ? reply(request, "", "", 454, "Session Not Found")
                        : reply(request);
         },
         {"GET_PARAMETER", "OPTIONS", "OPTIONS"},
         "first"},
        {"a fresh nonce after a while",
         [&keepAlives](const TalkPeer::Request& request) {
             const auto authorization = request.header("Authorization").value_or("");
             // Only the first keep-alive is refused, and only while it still uses the old nonce;
             // those after it succeed. The refused one is part of the expected three.
             if (++keepAlives == 1 && authorization.find("nonce=\"first\"") != std::string::npos) {
                 return reply(request, "WWW-Authenticate: Digest realm=\"VTO\", nonce=\"second\"\r\n",
                              "", 401, "Unauthorized");
             }
             return reply(request);
         },
         {"GET_PARAMETER", "GET_PARAMETER", "GET_PARAMETER"},
         "second"},
    };
    RTSPClient::Timing timing;
    // Equal to half of the 0.4 s session time-out set below, so three keep-alives fit easily into
    // the 5 s wait.
    timing.shortestKeepAlive = 200ms;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        keepAlives = 0;
        Station station;
        station.sdp = kTwoTrackSDP;
        station.publicMethods = "OPTIONS, DESCRIBE, SETUP, PLAY, GET_PARAMETER, TEARDOWN";
        station.session = "4711;timeout=0.4";
        const auto setUp = answer(station);
        // Requests without credentials get a challenge, so the client has adopted the nonce
        // "first" before the station's normal answers begin. The lambda refers to setUp and the
        // current case, both of which outlive the peer.
        TalkPeer peer([&](const TalkPeer::Request& request) {
            if (!request.header("Authorization")) {
                return reply(request, "WWW-Authenticate: Digest realm=\"VTO\", nonce=\"first\"\r\n",
                             "", 401, "Unauthorized");
            }
            const auto method = request.method();
            // OPTIONS also opens the session. Those up to CSeq 3 count as part of the opening, and
            // later ones as keep-alives.
            if (method == "GET_PARAMETER" || (method == "OPTIONS" && request.cseq() > 3)) {
                return c.keepAliveAnswer(request);
            }
            return setUp(request);
        });
        TalkRun run(peer.url(), "admin", "secret", timing);
        ASSERT_TRUE(run.waitUntilReady());
        ASSERT_TRUE(peer.waitUntil(
            [&] {
                return std::count_if(peer.requestsLocked().begin(), peer.requestsLocked().end(),
                                     [](const TalkPeer::Request& r) {
                                         return r.method() == "GET_PARAMETER" ||
                                                (r.method() == "OPTIONS" && r.cseq() > 3);
                                     }) >= 3;
            },
            5s));
        std::vector<std::string> methods;
        std::string lastAuthorization;
        bool afterPlay = false;
        for (const auto& request : peer.requests()) {
            if (request.method() == "PLAY") afterPlay = true;
            // Skips everything up to and including PLAY and stops after three keep-alives, so
            // lastAuthorization stays that of the third even if more have arrived by now.
            if (!afterPlay || request.method() == "PLAY" || methods.size() == 3) continue;
            methods.push_back(request.method());
            lastAuthorization = request.header("Authorization").value_or("");
        }
        EXPECT_EQ(methods, c.expected);
        EXPECT_NE(lastAuthorization.find("nonce=\"" + c.lastNonce + "\""), std::string::npos)
            << lastAuthorization;
        EXPECT_FALSE(run.ended());
    }
}

// Some door stations keep their own button and the vendor's app blocked while a back channel
// is open: stopping ends the session with TEARDOWN before the connection closes, whatever the
// device answers, and nothing is sent after it.
TEST(RTSPTalkTest, StoppingTearsTheBackChannelDownThread)
{
    struct Case {
        const char* name;
        int status; // 0: no answer at all
    };
    const Case cases[] = {{"answered", 200}, {"session gone", 454}, {"firmware error", 500},
                          {"silent", 0}};
    RTSPClient::Timing timing;
    // Limits the wait for a device that stays silent, so that stopping remains well below the 2 s
    // checked below.
    timing.teardownLimit = 500ms;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Station station;
        station.sdp = kTwoTrackSDP;
        const auto setUp = answer(station);
        TalkPeer peer([&](const TalkPeer::Request& request) {
            if (request.method() != "TEARDOWN") return setUp(request);
            // An empty answer makes the peer record the request and send nothing.
            return c.status == 0 ? std::string() : reply(request, "", "", c.status, "Whatever");
        });
        TalkRun run(peer.url(), "", "", timing);
        ASSERT_TRUE(run.waitUntilReady());
        const std::vector<std::int16_t> chunk(160, 100);
        run.client().sendAudio(chunk);
        const auto before = Clock::now();
        run.stop();
        EXPECT_LT(Clock::now() - before, 2s);
        // Stopping was the caller's wish, so even a refused or unanswered TEARDOWN must not be
        // reported as a failure.
        EXPECT_FALSE(run.failure().has_value());
        // Comes after the end of the session and must not reach the peer; the count of one audio
        // frame below checks this.
        run.client().sendAudio(chunk);

        // stop() can return before the peer's thread has read the request, so its arrival is
        // waited for. Looking at the last entry also requires that no other request has followed.
        ASSERT_TRUE(peer.waitUntil(
            [&] {
                const auto& requests = peer.requestsLocked();
                return !requests.empty() && requests.back().method() == "TEARDOWN";
            },
            2s));
        const auto requests = peer.requests();
        const auto& teardown = requests.back();
        // With no Content-Base, the base is the client's address with a slash added.
        EXPECT_EQ(teardown.url(), peer.url() + "/");
        EXPECT_EQ(teardown.header("Session"), "4711");
        std::size_t audio = 0;
        for (const auto& frame : peer.frames()) {
            if (frame.channel == 2) {
                ++audio;
                // Both times are taken on the peer's one thread as it works through the stream, so
                // they reflect the order in which the client sent.
                EXPECT_LT(frame.time, teardown.time);
            }
        }
        EXPECT_EQ(audio, 1u);
    }
}

// The peer sends no audio here, so stop() has to end a session that is waiting for data, quickly
// and without an error.
TEST(RTSPTalkTest, StopWhileReceivingEndsWithoutFailure)
{
    Station station;
    station.sdp = kTwoTrackSDP;
    TalkPeer peer(answer(station));
    TalkRun run(peer.url());
    ASSERT_TRUE(run.waitUntilReady());
    const auto before = Clock::now();
    run.stop();
    EXPECT_LT(Clock::now() - before, 2s);
    EXPECT_FALSE(run.failure().has_value());
}

// Two-way audio with the lab's door station: GStreamer's ONVIF RTSP server sending a 440 Hz
// tone and recording the packets that reach its back channel.
TEST(RTSPTalkTest, TwoWayAudioWithTheLabDoorStationThread)
{
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::uint8_t payloadType;
    };
    const Case cases[] = {
        {"A-law", {}, 8},
        {"mu-law", {"audio=pcmu", "backchannel=pcmu"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The second case becomes "vto=dahua-vto,audio=pcmu,backchannel=pcmu"; the first relies on
        // the lab's own default, which the test expects to be A-law.
        std::string spec = "vto=dahua-vto";
        for (const auto& option : c.options)
            spec += "," + option;
        test::LabProcess lab({"--device", spec});
        const auto& vto = lab.device("vto");
        // Three attempts at most. The run is created inside the loop, so going on to the next
        // attempt first ends the old session.
        for (int attempt = 1;; ++attempt) {
            SCOPED_TRACE(attempt);
            // Empties the lab's records, so that packets and requests of an earlier attempt are
            // not counted again.
            lab.post("/devices/vto/clear");
            TalkRun run(vto.at("streams").at("1").at("main").get<std::string>(),
                        vto.at("username").get<std::string>(),
                        vto.at("password").get<std::string>());
            // On failure the message shows the session's error if there is one already; the 0 ms
            // keeps it from waiting any longer.
            ASSERT_TRUE(run.waitUntilReady(20s))
                << run.failure(0ms).value_or(RTSPError("no talkReady", true)).message;
            const auto talk = run.client().talkState();
            EXPECT_EQ(talk.talkInRate, 8000);
            EXPECT_EQ(talk.backPT, c.payloadType);

            // The device's tone, decoded: about 440 Hz at 8000 samples a second, at 0.3 of full
            // scale.
            ASSERT_TRUE(run.waitForAudio(60, 20s));
            std::vector<std::int16_t> tone;
            for (const auto& packet : run.audio())
                tone.insert(tone.end(), packet.begin(), packet.end());
            // One second of sound at least, about 880 zero crossings, so that one crossing more or
            // less shifts the result by only half a hertz.
            ASSERT_GE(tone.size(), 8000u);
            int crossings = 0;
            for (std::size_t i = 1; i < tone.size(); ++i) {
                if ((tone[i - 1] < 0) != (tone[i] < 0)) ++crossings;
            }
            // The tone crosses zero twice in each period: 880 crossings in 8000 samples give 440
            // Hz.
            const double frequency = crossings / 2.0 / (double(tone.size()) / 8000.0);
            EXPECT_NEAR(frequency, 440, 440 * 0.05);
            // A scale of 0.3 is a peak of about 9830; the tolerance of 8 percent allows some 786
            // either way.
            const auto loudest = *std::max_element(tone.begin(), tone.end());
            EXPECT_NEAR(loudest, 0.3 * 32767, 0.3 * 32767 * 0.08);

            // Our packets reach the back channel with its payload type, in order.
            std::array<std::int16_t, 160> chunk{};
            for (std::size_t i = 0; i < chunk.size(); ++i) {
                chunk[i] = static_cast<std::int16_t>(8000 * std::sin(double(i) * 0.3));
            }
            // Packets go out at the microphone's pace until the lab has seen 25. Now and then
            // the lab's GStreamer back channel never delivers anything for a session (a raw
            // client sees the same); a new session then gets another chance.
            nlohmann::json packets = nlohmann::json::array();
            // At most 150 chunks, 3 s of sound. The lab is asked only after every tenth one.
            for (int sent = 1; sent <= 150 && packets.size() < 25; ++sent) {
                run.client().sendAudio(chunk);
                std::this_thread::sleep_for(20ms);
                if (sent % 10 == 0) packets = lab.get("/devices/vto/backchannel")["packets"];
            }
            // Only a session that delivered nothing at all is repeated. One that delivered some
            // packets but fewer than 25 fails at the next check.
            if (packets.empty() && attempt < 3) continue;
            ASSERT_GE(packets.size(), 25u);
            // The lab renumbers sequences from its own start, so only their succession is checked
            // there (the scripted peer checks the values). Timestamps and SSRC are ours as sent.
            const auto firstSequence = packets[0].at("sequence").get<std::uint32_t>();
            const auto firstTimestamp = packets[0].at("timestamp").get<std::uint32_t>();
            // The first recorded packet need not be the first one sent, but it must lie a whole
            // number of 160-sample packets after the start.
            EXPECT_EQ(std::uint32_t(firstTimestamp - talk.rtpTime) % 160, 0u);
            for (std::size_t i = 0; i < 25; ++i) {
                SCOPED_TRACE(i);
                const auto& packet = packets[i];
                EXPECT_EQ(packet.at("payloadType").get<int>(), c.payloadType);
                EXPECT_EQ(packet.at("sequence").get<std::uint32_t>(),
                          std::uint16_t(firstSequence + i));
                EXPECT_EQ(packet.at("timestamp").get<std::uint32_t>(),
                          std::uint32_t(firstTimestamp + 160 * i));
                EXPECT_EQ(packet.at("ssrc").get<std::uint32_t>(), talk.ssrc);
                EXPECT_EQ(packet.at("payloadBytes").get<int>(), 160);
            }

            const auto requests = lab.get("/devices/vto/rtsp")["requests"];
            std::vector<std::string> transports;
            for (const auto& request : requests) {
                // Only the accepted DESCRIBE is checked, since the log may also hold one that was
                // refused for lack of credentials.
                if (request.at("method") == "DESCRIBE" && request.at("status") == 200) {
                    EXPECT_EQ(request.at("require"), "www.onvif.org/ver20/backchannel");
                }
                if (request.at("method") == "SETUP") {
                    transports.push_back(request.at("transport").get<std::string>());
                }
            }
            EXPECT_EQ(transports,
                      (std::vector<std::string>{"RTP/AVP/TCP;unicast;interleaved=0-1",
                                                "RTP/AVP/TCP;unicast;interleaved=2-3"}));
            run.stop();
            EXPECT_FALSE(run.failure().has_value());
            // Talk ends with TEARDOWN, which the door station answers.
            std::optional<nlohmann::json> teardown;
            // The lab's log may lag behind stop(), so it is read up to 40 times at 50 ms
            // intervals, about 2 s in all.
            for (int poll = 0; poll < 40 && !teardown; ++poll) {
                const auto log = lab.get("/devices/vto/rtsp");
                for (const auto& request : log.at("requests")) {
                    if (request.at("method") == "TEARDOWN") teardown = request;
                }
                if (!teardown) std::this_thread::sleep_for(50ms);
            }
            ASSERT_TRUE(teardown.has_value());
            EXPECT_EQ(teardown->at("status").get<int>(), 200);
            // This attempt passed every check, so the remaining ones are not needed.
            break;
        }
    }
}

} // namespace
} // namespace kestrin::streaming
