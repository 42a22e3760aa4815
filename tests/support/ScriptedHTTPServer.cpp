/*
 * Serves scripted HTTP over loopback: one thread accepts connections and starts a further thread
 * for each, which parses requests and passes them to the test's handler. The handler writes raw
 * bytes through Connection and decides whether the connection stays open. Requests, threads,
 * descriptors and the count of closed peers are shared under m_lock, and m_changed wakes those who
 * wait for a close or for the stop. The destructor sets m_stopping, shuts the sockets down to wake
 * blocked threads, and joins the threads before the object goes away.
 */
#include "support/ScriptedHTTPServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace kestrin::test {

namespace {

std::string lowered(std::string text)
{
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

} // namespace

// Loops because the kernel may take only part of the bytes. MSG_NOSIGNAL turns a write to a closed
// connection into an error instead of a SIGPIPE that would end the test program.
bool ScriptedHTTPServer::Connection::send(std::string_view bytes)
{
    while (!bytes.empty()) {
        if (m_server.m_stopping) return false;
        const auto sent = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

bool ScriptedHTTPServer::Connection::pause(std::chrono::milliseconds duration)
{
    std::unique_lock guard(m_server.m_lock);
    // The predicate matters: m_changed is also notified when another connection ends, which must
    // not cut the pause short.
    m_server.m_changed.wait_for(guard, duration, [&] { return m_server.m_stopping.load(); });
    return !m_server.m_stopping;
}

ScriptedHTTPServer::ScriptedHTTPServer(Handler handler, bool ipv6)
    : m_handler(std::move(handler)), m_ipv6(ipv6)
{
    m_listener = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (m_listener < 0) throw std::runtime_error("socket failed");
    int yes = 1;
    setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    int bound = -1;
    if (ipv6) {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        // The port is left at 0, so the kernel picks a free one and getsockname tells which.
        bound = bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin6_port);
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound = bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
    }
    if (bound != 0 || listen(m_listener, 16) != 0) {
        // The destructor does not run when the constructor throws, so the listener is closed here.
        close(m_listener);
        throw std::runtime_error("bind/listen failed");
    }
    // Started last, since the loop uses the listener at once.
    m_acceptor = std::thread([this] { acceptLoop(); });
}

// Waits for the running handlers, so a handler must return soon after send or pause gives false.
ScriptedHTTPServer::~ScriptedHTTPServer()
{
    {
        std::lock_guard guard(m_lock);
        m_stopping = true;
        // Only shut down, not closed: this wakes a blocked recv or send, while each serving thread
        // still closes its own descriptor.
        for (const int fd : m_fds) shutdown(fd, SHUT_RDWR);
    }
    m_changed.notify_all();
    shutdown(m_listener, SHUT_RDWR);
    // Once the acceptor has ended, no thread can be added to m_threads, so the swap below takes
    // them all.
    m_acceptor.join();
    close(m_listener);
    std::vector<std::thread> threads;
    {
        std::lock_guard guard(m_lock);
        threads.swap(m_threads);
    }
    // Joined without the lock, because serve takes m_lock on its way out.
    for (auto& thread : threads) thread.join();
}

std::string ScriptedHTTPServer::base() const
{
    return std::string("http://") + (m_ipv6 ? "[::1]" : "127.0.0.1") + ":" + std::to_string(m_port);
}

std::vector<ScriptedHTTPServer::Request> ScriptedHTTPServer::requests() const
{
    std::lock_guard guard(m_lock);
    return m_requests;
}

bool ScriptedHTTPServer::waitForPeerClose(std::chrono::milliseconds patience)
{
    std::unique_lock guard(m_lock);
    return m_changed.wait_for(guard, patience, [&] { return m_peerClosed > 0; });
}

// The extra headers must each end in CRLF, as the blank line follows them directly. For status 200
// and body "hi" the length is 2.
std::string ScriptedHTTPServer::response(int status, std::string_view body,
                                         std::string_view extraHeaders)
{
    return "HTTP/1.1 " + std::to_string(status) + " Scripted\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n" + std::string(extraHeaders) + "\r\n" +
           std::string(body);
}

void ScriptedHTTPServer::acceptLoop()
{
    while (!m_stopping) {
        pollfd watched{m_listener, POLLIN, 0};
        // The 100 ms limit lets the loop look at m_stopping even when no client comes.
        if (poll(&watched, 1, 100) <= 0) continue;
        const int fd = accept(m_listener, nullptr, nullptr);
        if (fd < 0) continue;
        ++m_connections;
        std::lock_guard guard(m_lock);
        // Checked again under the lock: the destructor has either not stopped yet and will find
        // this descriptor in m_fds, or has already passed the list, and the connection must be
        // closed here.
        if (m_stopping) {
            close(fd);
            break;
        }
        m_fds.push_back(fd);
        m_threads.emplace_back([this, fd] { serve(fd); });
    }
}

void ScriptedHTTPServer::serve(int fd)
{
    // Bytes read past the end of one request stay here and begin the next one.
    std::string buffer;
    bool peerClosed = false;
    auto readMore = [&]() {
        char chunk[4096];
        const auto got = recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0) {
            // Only an orderly close gives 0; an error such as a reset ends the connection without
            // being counted.
            peerClosed = got == 0;
            return false;
        }
        buffer.append(chunk, static_cast<std::size_t>(got));
        return true;
    };
    // Reads one whole request (head and Content-Length body); false when the peer went away.
    auto readRequest = [&](Request& request) {
        std::size_t headEnd;
        while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
            if (!readMore()) return false;
        }
        const std::string head = buffer.substr(0, headEnd);
        buffer.erase(0, headEnd + 4);
        std::size_t lineEnd = head.find("\r\n");
        const std::string requestLine = head.substr(0, lineEnd);
        const auto firstSpace = requestLine.find(' ');
        const auto secondSpace = requestLine.find(' ', firstSpace + 1);
        request.method = requestLine.substr(0, firstSpace);
        // In "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from
        // position 4.
        request.target = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
        while (lineEnd != std::string::npos) {
            const auto start = lineEnd + 2;
            lineEnd = head.find("\r\n", start);
            const std::string line = head.substr(
                start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
            const auto colon = line.find(':');
            // Lines without a colon are skipped. A repeated header keeps its last value, as the
            // map entry is overwritten.
            if (colon == std::string::npos) continue;
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            request.headers[lowered(line.substr(0, colon))] = value;
        }
        // Without a Content-Length the body is taken as empty.
        std::size_t length = 0;
        if (const auto found = request.headers.find("content-length");
            found != request.headers.end()) {
            length = std::stoul(found->second);
        }
        while (buffer.size() < length) {
            if (!readMore()) return false;
        }
        request.body = buffer.substr(0, length);
        buffer.erase(0, length);
        return true;
    };

    bool keepOpen = true;
    while (keepOpen && !m_stopping) {
        Request request;
        if (!readRequest(request)) break;
        {
            std::lock_guard guard(m_lock);
            // Recorded before the handler runs, so a client that has seen the response finds its
            // request in the list.
            m_requests.push_back(request);
        }
        Connection connection(*this, fd);
        keepOpen = m_handler(request, connection);
    }
    {
        std::lock_guard guard(m_lock);
        // A close is noticed only while reading a request; when the handler returns false, the
        // connection ends without being counted.
        if (peerClosed) ++m_peerClosed;
        // Removed before the close below: the system may reuse the number at once, and the
        // destructor would then shut down a foreign socket.
        m_fds.erase(std::remove(m_fds.begin(), m_fds.end(), fd), m_fds.end());
    }
    m_changed.notify_all();
    close(fd);
}

} // namespace kestrin::test
