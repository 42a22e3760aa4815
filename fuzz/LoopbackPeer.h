// A scripted RTSP peer on a loopback connection for the targets that drive a real RTSPClient
// session: one listener for the whole run, the client's connection, and a peer that plays a
// script to it while reading what it sends.
#pragma once

#include "streaming/RTSPClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace kestrin::fuzzing {

// A session that neither ends nor fails this long after its peer closed is stuck.
inline constexpr std::chrono::seconds kSessionLimit{20};

[[noreturn]] inline void fail(const char* what)
{
    std::fprintf(stderr, "fuzz target: %s\n", what);
    std::abort();
}

// One loopback listener for the whole run: a fresh one per input would only cost time.
inline int listener(int& port)
{
    static int fd = -1;
    static int boundPort = 0;
    if (fd < 0) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            listen(fd, 4) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            fail("no loopback listener");
        }
        boundPort = ntohs(address.sin_port);
    }
    port = boundPort;
    return fd;
}

// "RTSP/1.0 200 OK" with the CSeq, the headers (each ending in CRLF) and the body.
inline std::string answer(int cseq, const std::string& headers, const std::string& body = "")
{
    std::string text = "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(cseq) + "\r\n" + headers;
    if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return text + "\r\n" + body;
}

// The answers both kinds of session start with: OPTIONS (listing GET_PARAMETER or not),
// DESCRIBE with `sdp` under `base`, and the SETUP of the first track on channels 0 and 1.
inline std::string firstAnswers(bool getParameter, const std::string& base, const std::string& sdp)
{
    return answer(1, getParameter ? "Public: OPTIONS, DESCRIBE, SETUP, PLAY, GET_PARAMETER\r\n"
                                  : "Public: OPTIONS, DESCRIBE, SETUP, PLAY\r\n") +
           answer(2, "Content-Type: application/sdp\r\nContent-Base: " + base + "\r\n", sdp) +
           answer(3, "Session: 4711;timeout=60\r\n"
                     "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
}

// A client of the loopback peer at `path`, with or without credentials.
inline std::shared_ptr<streaming::RTSPClient> loopbackClient(int port, const std::string& path,
                                                             bool credentials)
{
    return std::make_shared<streaming::RTSPClient>(
        "rtsp://127.0.0.1:" + std::to_string(port) + path, credentials ? "admin" : "",
        credentials ? "secret" : "");
}

// The failure of a session whose peer closed the connection.
inline const std::string kPeerClosed = "The camera closed the connection";

// What a session reported, in order, and how it failed. Filled on the session thread.
struct SessionRecord {
    using Kind = streaming::RTSPClient::Event::Kind;

    std::mutex lock; // guards every field, a derived record's too
    std::vector<Kind> kinds;
    bool retryableFailure = false;
    std::string failure;

    // Takes one event, with `lock` held; nothing may follow a failure.
    void add(const streaming::RTSPClient::Event& event)
    {
        if (failed()) fail("an event after the failure");
        kinds.push_back(event.kind);
        if (event.kind == Kind::failed) {
            retryableFailure = event.error->retryable;
            failure = event.error->message;
            // A closed connection is worth a new attempt.
            if (!retryableFailure && failure == kPeerClosed) {
                fail("a closed connection reported as final");
            }
        }
    }

    bool failed() const { return !kinds.empty() && kinds.back() == Kind::failed; }
};

// The client's connection. libFuzzer's time-out alarm interrupts the waits.
inline int acceptClient(int listenFd)
{
    const auto deadline = std::chrono::steady_clock::now() + kSessionLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd waiting{listenFd, POLLIN, 0};
        if (poll(&waiting, 1, 100) != 1) continue;
        const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return fd;
    }
    fail("the client did not connect");
}

// What the peer does besides sending: `received` gets what the client sends (read so that its
// requests never fill the socket), `tick` runs once a millisecond or so with whether the whole
// script is out. The peer closes its side once the script is out unless told to hold it open.
struct PeerHooks {
    std::function<void(const char* bytes, std::size_t size)> received;
    std::function<void(bool scriptSent)> tick;
    bool holdOpen = false;
};

// Plays `script` to the client on `fd` until the session has ended, then reads what the client
// still sent. False when that takes longer than the limit. The session's end is watched rather
// than the client's closing: the closing waits behind the client's last request, which Nagle's
// algorithm holds for the peer's delayed ACK.
inline bool playPeer(int fd, const std::string& script, streaming::RTSPClient& client,
                     const PeerHooks& hooks = {})
{
    const auto deadline = std::chrono::steady_clock::now() + kSessionLimit;
    std::size_t sent = 0;
    char sink[4096];
    const auto drain = [&] {
        ssize_t n = 0;
        while ((n = recv(fd, sink, sizeof sink, MSG_DONTWAIT)) > 0) {
            if (hooks.received) hooks.received(sink, static_cast<std::size_t>(n));
        }
    };
    while (std::chrono::steady_clock::now() < deadline) {
        const bool sending = sent < script.size();
        pollfd entry{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
        if (poll(&entry, 1, 1) > 0) {
            if ((entry.revents & POLLOUT) != 0) {
                const ssize_t n = send(fd, script.data() + sent,
                                       std::min<std::size_t>(script.size() - sent, 65536),
                                       MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) sent += static_cast<std::size_t>(n);
                if (n < 0 && errno != EAGAIN && errno != EINTR) sent = script.size();
                if (sent == script.size() && !hooks.holdOpen) shutdown(fd, SHUT_WR);
            }
            if ((entry.revents & POLLIN) != 0) drain();
        }
        if (hooks.tick) hooks.tick(!sending);
        if (!sending && client.waitUntilEnded(std::chrono::milliseconds(0))) {
            drain();
            return true;
        }
    }
    return false;
}

// Walks a stream the way a client's play loop reads it: whole interleaved frames ('$', channel,
// two bytes of length) go to `frame`, and other bytes are noise skipped one at a time, except a
// capital letter, which may begin an answer or a server's request. Returns where the walk
// stopped: at such a letter, at a frame cut short, or at the end.
inline std::size_t
walkFrames(std::span<const std::uint8_t> stream,
           const std::function<void(std::uint8_t channel, std::span<const std::uint8_t>)>& frame)
{
    std::size_t i = 0;
    while (i < stream.size()) {
        if (stream[i] == '$') {
            if (stream.size() - i < 4) break;
            const std::size_t length = static_cast<std::size_t>(stream[i + 2]) << 8 | stream[i + 3];
            if (stream.size() - i - 4 < length) break;
            frame(stream[i + 1], stream.subspan(i + 4, length));
            i += 4 + length;
        } else if (stream[i] >= 'A' && stream[i] <= 'Z') {
            break;
        } else {
            ++i;
        }
    }
    return i;
}

} // namespace kestrin::fuzzing
