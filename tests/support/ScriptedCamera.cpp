/*
 * Plays the camera's side of an RTSP session from a CameraScript and records what the client
 * sends. cameraScript returns a function that runs on the peer's thread: it answers requests until
 * a PLAY gets a 200, then sends the media chunks, then holds the connection open while still
 * answering. The test reads the shared CameraLog from its own thread, so its methods lock and hand
 * out copies. The free functions build the answers and interleaved frames that go out on the wire.
 */
#include "support/ScriptedCamera.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

namespace kestrin::test {

namespace {

using Clock = std::chrono::steady_clock;

// Peeks without blocking, so a waiting request byte stays in the socket for readRequest. A recv of
// 0 means the client has closed its side; no data yet, or an error, counts as still open. The
// check is needed because readRequest gives the same empty result for a timeout and a close.
bool closedByClient(const PeerConnection& connection)
{
    pollfd entry{connection.fd(), POLLIN, 0};
    if (poll(&entry, 1, 0) <= 0) return false;
    char byte = 0;
    return recv(connection.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

std::string sdpFor(const CameraScript& script)
{
    return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=Scripted\r\nt=0 0\r\na=control:*\r\n"
           "m=video 0 RTP/AVP 96\r\na=rtpmap:96 " +
           script.encoding + "/90000\r\na=control:track1\r\n";
}

} // namespace

std::string CameraLog::Entry::url() const
{
    const auto start = head.find(' ') + 1;
    return head.substr(start, head.find(' ', start) - start);
}

void CameraLog::add(const std::string& head)
{
    std::lock_guard lock(m_lock);
    m_entries.push_back({head, Clock::now()});
}

void CameraLog::addFrame(std::uint8_t channel, std::string packet)
{
    std::lock_guard lock(m_lock);
    m_frames.push_back({channel, std::move(packet), Clock::now()});
}

std::vector<CameraLog::Frame> CameraLog::frames() const
{
    std::lock_guard lock(m_lock);
    return m_frames;
}

void CameraLog::markPlaying()
{
    std::lock_guard lock(m_lock);
    m_playing = Clock::now();
}

std::vector<CameraLog::Entry> CameraLog::entries() const
{
    std::lock_guard lock(m_lock);
    return m_entries;
}

// Empty until a PLAY has been answered with 200.
std::optional<Clock::time_point> CameraLog::playingSince() const
{
    std::lock_guard lock(m_lock);
    return m_playing;
}

std::string rtspAnswer(const std::string& request, const std::string& status,
                       const std::string& headers, const std::string& body)
{
    std::string answer = "RTSP/1.0 " + status + "\r\n";
    // The client matches answers to requests by CSeq, so it is copied from the request; a request
    // without one gets an answer without one.
    if (const auto cseq = requestHeader(request, "CSeq")) answer += "CSeq: " + *cseq + "\r\n";
    answer += headers;
    if (!body.empty()) answer += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return answer + "\r\n" + body;
}

std::string interleaved(std::uint8_t channel, std::span<const std::uint8_t> packet)
{
    // The length goes high byte first: 300 bytes become 0x01 0x2C. It has 16 bits, so a packet may
    // hold at most 65535 bytes.
    std::string frame = {'$', static_cast<char>(channel), static_cast<char>(packet.size() >> 8),
                         static_cast<char>(packet.size() & 0xFF)};
    frame.append(reinterpret_cast<const char*>(packet.data()), packet.size());
    return frame;
}

std::string rtcpFrame(std::uint8_t channel)
{
    // Version 2, one report block missing: a receiver report header with the sender's SSRC.
    const std::uint8_t report[] = {0x80, 201, 0x00, 0x01, 0x12, 0x34, 0x56, 0x78};
    // The report's own length field counts 32-bit words minus one: 1 stands for 2 words, the 8
    // bytes above. With the 4-byte prefix the frame is 12 bytes long.
    return interleaved(channel, report);
}

ScriptedPeer::Script cameraScript(CameraScript script, std::shared_ptr<CameraLog> log)
{
    return [script = std::move(script), log = std::move(log)](PeerConnection& connection) {
        // Frames surface while readRequest looks for a request, so they are logged only while the
        // script is reading. The callback holds its own reference to the log.
        connection.onFrame = [log](std::uint8_t channel, std::string packet) {
            log->addFrame(channel, std::move(packet));
        };
        const auto answerOf = [&](const std::string& request) -> std::string {
            if (script.answer) {
                // The script's own answer goes out unchanged, so it must bring its CSeq and blank
                // line itself.
                if (auto custom = script.answer(request)) return *custom;
            }
            const auto method = request.substr(0, request.find(' '));
            const std::string session =
                script.session.empty() ? "" : "Session: " + script.session + "\r\n";
            if (method == "OPTIONS") {
                return rtspAnswer(request, "200 OK", "Public: " + script.publicMethods + "\r\n");
            }
            if (method == "DESCRIBE") {
                const auto line = requestLine(request);
                // "DESCRIBE " is 9 characters long; the last space stands before the protocol
                // version, and the URL lies between.
                const auto url = line.substr(9, line.rfind(' ') - 9);
                return rtspAnswer(request, "200 OK",
                                  "Content-Base: " + url + "/\r\nContent-Type: application/sdp\r\n",
                                  sdpFor(script));
            }
            if (method == "SETUP") {
                return rtspAnswer(request, "200 OK",
                                  session + "Transport: " + script.transport + "\r\n");
            }
            return rtspAnswer(request, "200 OK", session);
        };

        try {
            // Set-up: until PLAY has been answered.
            for (;;) {
                const auto request = connection.readRequest();
                if (!request) return;
                // Logged before the answer goes out, so a client that has its answer can already
                // find the request in the log.
                log->add(*request);
                const bool play = request->starts_with("PLAY ");
                if (play && !script.beforePlayAnswer.empty()) {
                    connection.send(script.beforePlayAnswer);
                }
                const auto answer = answerOf(*request);
                connection.send(answer);
                // A custom refusal of PLAY keeps the set-up loop running, so the client can
                // authenticate or try again.
                if (play && answer.starts_with("RTSP/1.0 200")) break;
            }
            log->markPlaying();

            // Answers requests for about `wait` and returns false once the client has closed. The
            // body runs at least once, even when the time is already over.
            const auto serveRequests = [&](std::chrono::milliseconds wait) {
                const auto until = Clock::now() + wait;
                do {
                    const auto left =
                        std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
                    if (closedByClient(connection)) return false;
                    const auto request =
                        connection.readRequest(std::max(left, std::chrono::milliseconds(1)));
                    if (request) {
                        log->add(*request);
                        connection.send(answerOf(*request));
                    }
                } while (Clock::now() < until);
                return true;
            };

            for (const auto& chunk : script.media) {
                connection.send(chunk);
                // Without a pace the chunks go out back to back, and requests are not read until
                // the media is done.
                if (script.pace.count() > 0 && !serveRequests(script.pace)) return;
            }
            const auto end = Clock::now() + script.keepOpen;
            while (Clock::now() < end) {
                if (script.pump) connection.send(rtcpFrame());
                // The time is checked between rounds of about 100 ms, so a keepOpen of 250 ms
                // lasts three rounds.
                if (!serveRequests(std::chrono::milliseconds(100))) return;
            }
            connection.close();
        } catch (const std::runtime_error&) {
            // The client went away while the camera was still sending: the end of its part.
        }
    };
}

} // namespace kestrin::test
