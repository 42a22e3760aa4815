/*
 * Listens on loopback, accepts a single client on a background thread and runs the test's script
 * against it. PeerConnection gives the script its view of the socket: requests split from
 * interleaved frames, sending, and several ways to end. Requests and the text of an exception are
 * stored under m_logLock for the test's thread to read. Call finish to wait for the script and
 * learn of its failure; the destructor does the same wait before it closes the sockets. The
 * request helpers at the end serve the scripts that build answers.
 */
#include "support/ScriptedPeer.h"

#include "base/Text.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace kestrin::test {

// Returns the next request head with its blank line, passing frames that come before it to
// onFrame. A timeout, a close and a socket error all give an empty result, and bytes of an
// unfinished request stay in m_pending for the next call. Buffered data is looked at before the
// clock, so a complete request is returned even with a zero timeout.
std::optional<std::string> PeerConnection::readRequest(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        while (m_pending.size() >= 4 && m_pending[0] == '$') {
            // The length comes high byte first: 0x01 0x2C means 300, so the whole frame takes 304
            // bytes.
            const std::size_t length = static_cast<std::uint8_t>(m_pending[2]) << 8 |
                                       static_cast<std::uint8_t>(m_pending[3]);
            if (m_pending.size() < 4 + length) break;
            auto packet = m_pending.substr(4, length);
            const auto channel = static_cast<std::uint8_t>(m_pending[1]);
            m_pending.erase(0, 4 + length);
            if (onFrame) onFrame(channel, std::move(packet));
        }
        // An unfinished frame may contain a blank line in its binary data, so no request is
        // searched for until the frame is complete.
        const auto end = m_pending.starts_with('$') ? std::string::npos : m_pending.find("\r\n\r\n");
        if (end != std::string::npos) {
            auto request = m_pending.substr(0, end + 4);
            m_pending.erase(0, end + 4);
            std::lock_guard lock(m_logLock);
            m_log.push_back(request);
            return request;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd entry{m_fd, POLLIN, 0};
        const int ready = poll(&entry, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        char buffer[4096];
        const auto count = recv(m_fd, buffer, sizeof buffer, 0);
        if (count <= 0) return std::nullopt;
        m_pending.append(buffer, static_cast<std::size_t>(count));
    }
}

// Sends all bytes or throws. An uncaught failure ends the script and becomes the text that finish
// returns.
void PeerConnection::send(std::string_view bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const auto count = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) throw std::runtime_error("peer: send failed");
        sent += static_cast<std::size_t>(count);
    }
}

// Ends both directions but keeps the descriptor, so its number cannot be reused while the script
// still holds it.
void PeerConnection::close()
{
    ::shutdown(m_fd, SHUT_RDWR);
}

void PeerConnection::reset()
{
    // Lingering for zero seconds makes the close drop unsent data and send a reset instead of an
    // orderly end.
    const linger hard{1, 0};
    setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    // The exchange leaves -1 behind, so a second call closes nothing.
    if (const int fd = m_owned.exchange(-1); fd >= 0) ::close(fd);
}

// Throws away whatever still arrives. The caller is not told whether the client closed or the time
// ran out.
void PeerConnection::waitForClose(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd entry{m_fd, POLLIN, 0};
        // Short waits of 50 ms bring the loop back to its deadline check.
        if (poll(&entry, 1, 50) <= 0) continue;
        if (recv(m_fd, buffer, sizeof buffer, 0) <= 0) return;
    }
}

ScriptedPeer::ScriptedPeer(Script script, bool ipv6) : m_ipv6(ipv6)
{
    m_listenFd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listenFd < 0) throw std::runtime_error("peer: no socket");
    int rc = 0;
    if (ipv6) {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        rc = bind(m_listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = bind(m_listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    if (rc != 0 || listen(m_listenFd, 4) != 0) throw std::runtime_error("peer: cannot listen");
    // Large enough for either address family. Binding to port 0 let the kernel choose, so the port
    // must be read back.
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&bound), &length);
    m_port = ipv6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                  : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);

    m_thread = std::thread([this, script = std::move(script)] {
        try {
            pollfd entry{m_listenFd, POLLIN, 0};
            // A client that does not connect within 10 seconds turns into an error, so finish
            // cannot wait forever for one.
            if (poll(&entry, 1, 10000) != 1) throw std::runtime_error("peer: no client came");
            const int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) throw std::runtime_error("peer: accept failed");
            m_connectionFd = fd;
            PeerConnection connection(m_connectionFd, m_log, m_logLock);
            script(connection);
        } catch (const std::exception& error) {
            std::lock_guard lock(m_logLock);
            m_error = error.what();
        }
    });
}

ScriptedPeer::~ScriptedPeer()
{
    // The script's thread must have ended before the descriptors it uses are closed.
    finish();
    if (const int fd = m_connectionFd.exchange(-1); fd >= 0) close(fd);
    if (m_listenFd >= 0) close(m_listenFd);
}

std::string ScriptedPeer::finish()
{
    // Can be called again, as the destructor does: a joined thread is no longer joinable.
    if (m_thread.joinable()) m_thread.join();
    std::lock_guard lock(m_logLock);
    return m_error;
}

ScriptedPeer::Script ScriptedPeer::replay(std::vector<std::string> answers)
{
    return [answers = std::move(answers)](PeerConnection& connection) {
        // A copy, because the CSeq is edited in place while the captured answers stay constant.
        for (auto answer : answers) {
            const auto request = connection.readRequest();
            // A client that stops early ends the replay without an error.
            if (!request) return;
            // Like a real server, the answer echoes the request's CSeq.
            const auto cseq = requestHeader(*request, "CSeq");
            // The position found in the lowered copy is used on the original, which works because
            // both have the same length.
            const auto at = text::toLowerASCII(answer).find("\r\ncseq:");
            if (cseq && at != std::string::npos) {
                // Skips the 7 characters of "\r\ncseq:". With request CSeq 5, "CSeq: 1" becomes
                // "CSeq: 5"; an answer without the header goes out as it is.
                const auto valueStart = at + 7;
                const auto valueEnd = answer.find("\r\n", valueStart);
                answer.replace(valueStart, valueEnd - valueStart, " " + *cseq);
            }
            connection.send(answer);
        }
        // Holds the connection open after the last answer, so the client can be the one to end it.
        connection.waitForClose();
    };
}

// The path is appended as it stands and needs its own leading slash.
std::string ScriptedPeer::url(std::string_view path) const
{
    return std::string("rtsp://") + (m_ipv6 ? "[::1]" : "127.0.0.1") + ":" +
           std::to_string(m_port) + std::string(path);
}

std::vector<std::string> ScriptedPeer::requests() const
{
    std::lock_guard lock(m_logLock);
    return m_log;
}

std::optional<std::string> requestHeader(const std::string& request, std::string_view name)
{
    // Starting at the first line break skips the request line, whose URL contains colons. The
    // first matching header wins.
    std::size_t position = request.find("\r\n");
    while (position != std::string::npos && position + 2 < request.size()) {
        const auto start = position + 2;
        const auto end = request.find("\r\n", start);
        const auto line = std::string_view(request).substr(start, end - start);
        const auto colon = line.find(':');
        if (colon != std::string_view::npos &&
            text::equalsIgnoringCase(line.substr(0, colon), name)) {
            return text::trimmed(line.substr(colon + 1));
        }
        position = end;
    }
    return std::nullopt;
}

std::string requestLine(const std::string& request)
{
    return request.substr(0, request.find("\r\n"));
}

} // namespace kestrin::test
