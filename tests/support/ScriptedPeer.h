#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kestrin::test {

// The accepted side of a scripted peer's connection, as its script sees it.
class PeerConnection
{
public:
    PeerConnection(std::atomic<int>& fd, std::vector<std::string>& log, std::mutex& logLock)
        : m_fd(fd.load()), m_owned(fd), m_log(log), m_logLock(logLock)
    {
    }

    // The next request head (up to and including the empty line); absent when the client
    // closed the connection or nothing came within `timeout`. Every request is logged.
    // Interleaved frames the client sends in between ("$", channel, length, packet) go to
    // `onFrame` instead.
    std::optional<std::string>
    readRequest(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    void send(std::string_view bytes);
    // Ends the connection with an orderly FIN.
    void close();
    // Closes with a reset (RST) instead of an orderly FIN; nothing may be sent afterwards.
    void reset();
    // Waits (bounded) until the client closes its side.
    void waitForClose(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    int fd() const { return m_fd; }

    std::function<void(std::uint8_t channel, std::string packet)> onFrame;

private:
    int m_fd;
    std::atomic<int>& m_owned; // the peer's copy of the descriptor, cleared when closed here
    std::string m_pending;
    std::vector<std::string>& m_log;
    std::mutex& m_logLock;
};

// A TCP server on loopback that accepts one connection and plays a script on it from its own
// thread, for the exchanges no real peer produces on demand. The destructor wakes and joins
// the script; exceptions inside it are kept for `error()`.
class ScriptedPeer
{
public:
    using Script = std::function<void(PeerConnection&)>;

    explicit ScriptedPeer(Script script, bool ipv6 = false);
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    // Answers each request with the next of `answers`, in order (a "CSeq" header in an
    // answer gets the request's value), then waits for the client to close.
    static Script replay(std::vector<std::string> answers);

    int port() const { return m_port; }
    // "rtsp://127.0.0.1:<port>" + path.
    std::string url(std::string_view path = "/stream") const;
    // The request heads received so far.
    std::vector<std::string> requests() const;
    // Waits for the script to end and returns its failure ("" when none).
    std::string finish();

private:
    int m_listenFd = -1;
    std::atomic<int> m_connectionFd{-1};
    int m_port = 0;
    bool m_ipv6 = false;
    mutable std::mutex m_logLock; // guards m_log, m_error
    std::vector<std::string> m_log;
    std::string m_error;
    std::thread m_thread;
};

// The value of a header in a request head (name compared without letter case), or absent.
std::optional<std::string> requestHeader(const std::string& request, std::string_view name);
// The first line of a request head, without its line end.
std::string requestLine(const std::string& request);

} // namespace kestrin::test
