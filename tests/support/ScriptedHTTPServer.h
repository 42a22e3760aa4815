#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrin::test {

// A scripted HTTP/1.1 peer on 127.0.0.1 (or ::1) for cases no real server produces on demand:
// odd bodies, stalls, endless streams. Each connection runs on its own thread; the handler
// writes the raw response itself.
class ScriptedHTTPServer {
public:
    struct Request {
        std::string method;
        std::string target;
        std::map<std::string, std::string> headers; // names lower-cased
        std::string body;
    };

    class Connection {
    public:
        // False once the peer has gone or the server is stopping.
        bool send(std::string_view bytes);
        // Sleeps for `duration`, or less when the server stops; false when it stopped.
        bool pause(std::chrono::milliseconds duration);

    private:
        friend class ScriptedHTTPServer;
        Connection(ScriptedHTTPServer& server, int fd) : m_server(server), m_fd(fd) {}
        ScriptedHTTPServer& m_server;
        int m_fd;
    };

    // Returns true to keep the connection open for another request.
    using Handler = std::function<bool(const Request&, Connection&)>;

    explicit ScriptedHTTPServer(Handler handler, bool ipv6 = false);
    ~ScriptedHTTPServer();
    ScriptedHTTPServer(const ScriptedHTTPServer&) = delete;
    ScriptedHTTPServer& operator=(const ScriptedHTTPServer&) = delete;

    int port() const { return m_port; }
    std::string base() const;
    std::vector<Request> requests() const;
    int connections() const { return m_connections.load(); }
    // Waits until a connection has closed on the peer's side (or `patience` passes).
    bool waitForPeerClose(std::chrono::milliseconds patience);

    // A complete response with Content-Length.
    static std::string response(int status, std::string_view body,
                                std::string_view extraHeaders = "");

private:
    void acceptLoop();
    void serve(int fd);

    Handler m_handler;
    bool m_ipv6;
    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_connections{0};
    mutable std::mutex m_lock; // guards m_requests, m_threads, m_fds, m_peerClosed
    std::condition_variable m_changed;
    std::vector<Request> m_requests;
    std::vector<std::thread> m_threads;
    std::vector<int> m_fds;
    int m_peerClosed = 0;
    std::thread m_acceptor;
};

} // namespace kestrin::test
