/*
 * Carries a TCP connection to a camera: it finds the host's addresses, takes the first one that
 * connects and then reads through a buffer whose unread bytes lie between m_start and m_end.
 * Blocking reads go through ensure(), which waits on the socket and an eventfd together, so that
 * interrupt() can wake the reader from another thread. waitReadable() and readSome() serve a
 * caller that polls instead. Views handed out point into the buffer and hold only until the next
 * read. Writes bypass the buffer and take turns under their own lock.
 */
#include "streaming/TCPConnection.h"

#include "base/Dispatch.h"
#include "base/RTSPError.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <new>

namespace kestrin::streaming {

namespace {

// The first text is for a silence as long as the per-read limit, the second for a deadline that
// ran out, even if bytes kept trickling in.
constexpr const char* kNoData = "No data from the camera (timeout)";
constexpr const char* kTooSlow = "No complete answer from the camera (timeout)";

struct AddrInfoDeleter {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

std::string errorText(int code)
{
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not live in `buffer`.
    return strerror_r(code, buffer, sizeof buffer);
}

void setOption(int fd, int level, int name, const void* value, socklen_t length)
{
    // A refused option only degrades the connection (latency, buffering), never breaks it.
    (void)setsockopt(fd, level, name, value, length);
}

// Waits for a non-blocking connect to finish. Returns poll's result; EINTR restarts the wait
// with the time that is left.
int waitWritable(int fd, double timeoutSeconds)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(std::max(0.0, timeoutSeconds)));
    while (true) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd entry{fd, POLLOUT, 0};
        // Clamped at 0 because poll takes a negative time-out as waiting forever; with 0 it still
        // looks once.
        const int result = poll(&entry, 1, static_cast<int>(std::max<long long>(0, left.count())));
        if (result < 0 && errno == EINTR) continue;
        return result;
    }
}

// getaddrinfo with `flags`; no addresses when it fails.
std::vector<TCPConnection::Address> lookUp(const std::string& host, int port, int flags)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo would list each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    addrinfo* raw = nullptr;
    const std::string service = std::to_string(port);
    // c_str() ends at the first NUL for getaddrinfo, so a host with one inside would be looked up
    // under a shortened name. It is treated as unknown instead.
    const int status = host.find('\0') == std::string::npos
                           ? getaddrinfo(host.c_str(), service.c_str(), &hints, &raw)
                           : EAI_NONAME;
    const std::unique_ptr<addrinfo, AddrInfoDeleter> list(status == 0 ? raw : nullptr);
    std::vector<TCPConnection::Address> addresses;
    for (auto* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
        // An address larger than the storage would overrun the copy below.
        if (entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
        TCPConnection::Address address;
        std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
        address.length = entry->ai_addrlen;
        address.family = entry->ai_family;
        address.type = entry->ai_socktype;
        address.protocol = entry->ai_protocol;
        addresses.push_back(address);
    }
    return addresses;
}

} // namespace

std::vector<TCPConnection::Address> TCPConnection::systemLookup(const std::string& host, int port)
{
    return lookUp(host, port, 0);
}

// Tries the host as a literal address first and only then runs `lookup` on a background thread.
// getaddrinfo takes no time-out of its own, so the waiting is limited here rather than in the
// lookup. Both a lookup that finds nothing and one that throws a standard exception end in the
// "Can't find" error; running out of time has its own message.
std::vector<TCPConnection::Address> TCPConnection::resolve(const std::string& host, int port,
                                                           std::chrono::milliseconds limit,
                                                           const Lookup& lookup)
{
    // Most cameras are known by their address, which needs no name server and no waiting.
    auto addresses = lookUp(host, port, AI_NUMERICHOST);
    if (addresses.empty()) {
        // Shared with the lookup, which may outlive this call.
        struct Pending {
            std::mutex lock; // guards found and done
            std::condition_variable finished;
            std::vector<Address> found;
            bool done = false;
        };
        auto pending = std::make_shared<Pending>();
        // Everything is captured by value: after a time-out this call's arguments may be gone
        // while the lookup still runs. The last holder of `pending` frees it, and a late result
        // goes with it.
        Dispatch::background(Priority::userInitiated, [pending, lookup, host, port] {
            std::vector<Address> found;
            try {
                found = lookup(host, port);
            } catch (const std::exception&) {
                found.clear(); // a lookup that broke (out of memory) found nothing
            }
            {
                std::lock_guard guard(pending->lock);
                pending->found = std::move(found);
                pending->done = true;
            }
            pending->finished.notify_all();
        });
        std::unique_lock guard(pending->lock);
        // The predicate covers a lookup that finished before the wait began, as well as spurious
        // wake-ups.
        if (!pending->finished.wait_for(guard, limit, [&] { return pending->done; })) {
            throw RTSPError("No answer from the name server for \u201C" + host +
                                "\u201D \u2013 check the address and the DNS settings",
                            true);
        }
        addresses = std::move(pending->found);
    }
    if (addresses.empty()) {
        throw RTSPError("Can't find \u201C" + host + "\u201D \u2013 check the address", true);
    }
    return addresses;
}

TCPConnection::MappedBytes::MappedBytes(std::size_t size) : m_size(size)
{
    void* mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap reports failure as MAP_FAILED, not as null. A size of 0 fails as well and ends in
    // bad_alloc.
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    m_data = static_cast<std::uint8_t*>(mapped);
}

TCPConnection::MappedBytes::~MappedBytes()
{
    if (m_data != nullptr) munmap(m_data, m_size);
}

TCPConnection::TCPConnection(const std::string& host, int port, double timeoutSeconds,
                             std::chrono::milliseconds lookupLimit)
    : m_buf(kInitialBufferSize)
{
    // The temporary list lives until open() returns, and open() keeps no view of it.
    open(resolve(host, port, lookupLimit), host, port, timeoutSeconds);
}

TCPConnection::TCPConnection(std::span<const Address> addresses, const std::string& host, int port,
                             double timeoutSeconds)
    : m_buf(kInitialBufferSize)
{
    open(addresses, host, port, timeoutSeconds);
}

// Tries the addresses in order and keeps the first that connects. A constructor that throws does
// not run the destructor, so each failed attempt closes its own socket and m_fd is set only on
// success. The time-out applies to each address: two silent ones at 5 seconds take about 10.
void TCPConnection::open(std::span<const Address> addresses, const std::string& host, int port,
                         double timeoutSeconds)
{
    const std::string where = host + ":" + std::to_string(port);
    // Holds the most recent failure worth telling. If the first address refuses and the second
    // fails at once in connect(), the refusal is still what gets thrown.
    std::string pending = "Can't connect to " + where;
    for (const auto& address : addresses) {
        const int fd = socket(address.family, address.type | SOCK_CLOEXEC, address.protocol);
        if (fd < 0) continue;
        const int one = 1;
        setOption(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Set before connecting, because TCP agrees on its window scaling during the handshake.
        setOption(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBufferSize, sizeof kReceiveBufferSize);
        const int oldFlags = fcntl(fd, F_GETFL, 0);
        // Non-blocking for the connect alone, so that waitWritable can limit it; the old flags are
        // restored once connected.
        if (oldFlags < 0 || fcntl(fd, F_SETFL, oldFlags | O_NONBLOCK) < 0) {
            close(fd);
            continue;
        }

        bool connected = false;
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) == 0) {
            connected = true;
        } else if (errno == EINPROGRESS) {
            if (waitWritable(fd, timeoutSeconds) != 1) {
                pending = "No answer from " + where +
                          " \u2013 check the address, port and port forwarding";
            } else {
                // Writable only means that the attempt has ended. SO_ERROR tells how, with 0 for
                // success.
                int error = 0;
                socklen_t length = sizeof error;
                if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
                if (error == 0) {
                    connected = true;
                } else if (error == ECONNREFUSED) {
                    pending = host + " refused the connection on port " + std::to_string(port) +
                              " \u2013 check the RTSP port";
                } else {
                    pending = "Can't connect to " + where + " (" + errorText(error) + ")";
                }
            }
        }
        if (!connected) {
            close(fd);
            continue;
        }

        (void)fcntl(fd, F_SETFL, oldFlags);
        const timeval timeout{kIOTimeoutSeconds, 0};
        // These bound the blocking calls: a send to a peer that stops reading fails after this
        // time instead of holding the write lock for good.
        setOption(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        setOption(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        m_fd = fd;
        // May be -1 when no eventfd can be had; the poll calls then leave it out and interrupt()
        // falls back to shutdown().
        m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        return;
    }
    throw RTSPError(pending, true);
}

TCPConnection::~TCPConnection()
{
    if (m_fd >= 0) close(m_fd);
    if (m_wakeFd >= 0) close(m_wakeFd);
}

// Returns once at least `count` unread bytes lie in one piece at m_start, or throws. Bytes
// received beyond the request stay for later reads.
void TCPConnection::ensure(std::size_t count)
{
    while (m_end - m_start < count) {
        // With a 65536-byte buffer, m_start at 65000 and 100 bytes unread, a request for 1000 does
        // not fit in the 536 bytes left, so the 100 unread bytes move to the front.
        if (m_buf.size() - m_start < count) {
            // Compact only when the request would not fit behind `start`, so the common
            // small reads never move bytes.
            const std::size_t unread = m_end - m_start;
            if (m_buf.size() < count) {
                MappedBytes larger(count);
                std::memcpy(larger.data(), m_buf.data() + m_start, unread);
                m_buf.swap(larger);
            } else if (unread > 0 && m_start > 0) {
                // memmove, since the old and new places may overlap.
                std::memmove(m_buf.data(), m_buf.data() + m_start, unread);
            }
            m_start = 0;
            m_end = unread;
        }
        waitForBytesBeforeDeadline();
        // The space passed is at least one byte here: the buffer holds `count` bytes from m_start
        // and fewer are filled. A length of 0 would make recv return 0 and look like a closed
        // connection.
        const ssize_t received = recv(m_fd, m_buf.data() + m_end, m_buf.size() - m_end, 0);
        if (received == 0) throw RTSPError("The camera closed the connection", true);
        if (received < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                throw RTSPError(kNoData, true);
            }
            throw RTSPError("Connection lost", true);
        }
        m_end += static_cast<std::size_t>(received);
    }
}

// Waits until bytes, the end or an error can be received, for no longer than the deadline (when
// one is set) or the per-read time-out allows, whichever ends first. An interrupt fails the read.
void TCPConnection::waitForBytesBeforeDeadline()
{
    using namespace std::chrono;
    constexpr milliseconds idleLimit = seconds(kIOTimeoutSeconds);
    while (true) {
        milliseconds wait = idleLimit;
        bool deadlineFirst = false;
        if (m_deadline) {
            // Rounded up, so that a remaining 0.4 ms still waits 1 ms instead of counting as
            // expired.
            const auto left = ceil<milliseconds>(*m_deadline - steady_clock::now());
            if (left <= milliseconds::zero()) throw RTSPError(kTooSlow, true);
            // Remembers which limit is the nearer one, because a time-out from poll does not say
            // which message fits.
            deadlineFirst = left <= idleLimit;
            if (deadlineFirst) wait = left;
        }
        pollfd entries[2] = {{m_fd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
        const int ready = poll(entries, m_wakeFd >= 0 ? 2 : 1, static_cast<int>(wait.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) throw RTSPError(deadlineFirst ? kTooSlow : kNoData, true);
        // Looked at before the data, so an interrupt wins even if bytes arrived at the same
        // moment.
        if (ready > 0 && (entries[1].revents & POLLIN) != 0 && takeInterrupt()) {
            throw RTSPError("Connection lost", true);
        }
        return; // recv tells what is there, a poll failure included
    }
}

// Reading an eventfd resets its counter, so several interrupts before this point count as one. The
// descriptor is non-blocking: with nothing pending the read fails and the answer is false.
bool TCPConnection::takeInterrupt()
{
    std::uint64_t count = 0;
    return m_wakeFd >= 0 && ::read(m_wakeFd, &count, sizeof count) == sizeof count;
}

TCPConnection::Wait TCPConnection::waitReadable(std::chrono::milliseconds limit)
{
    // Buffered bytes must be reported without polling, because the socket itself may stay silent
    // while they wait. An interrupt then stays pending for a later wait.
    if (m_end > m_start) return Wait::readable;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd entries[2] = {{m_fd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
        const int ready = poll(entries, m_wakeFd >= 0 ? 2 : 1,
                               static_cast<int>(std::max<long long>(0, left.count())));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) return Wait::timedOut;
        if (ready > 0 && (entries[1].revents & POLLIN) != 0 && takeInterrupt()) {
            return Wait::interrupted;
        }
        // A poll failure is left to the read, which reports it.
        return Wait::readable;
    }
}

void TCPConnection::interrupt()
{
    // Without its eventfd (none could be made) the reader can only be woken the hard way.
    const std::uint64_t one = 1;
    // An interrupt sent while nobody waits is kept in the counter and ends the next wait that
    // polls.
    if (m_wakeFd < 0 || ::write(m_wakeFd, &one, sizeof one) != sizeof one) shutdown();
}

void TCPConnection::setDeadline(std::optional<std::chrono::steady_clock::time_point> deadline)
{
    // Stays in force across reads until replaced or cleared. It is checked only where ensure() has
    // to wait, so a read served from the buffer succeeds even after it has passed.
    m_deadline = deadline;
}

std::uint8_t TCPConnection::peekByte()
{
    ensure(1);
    return m_buf.data()[m_start];
}

std::uint8_t TCPConnection::readByte()
{
    ensure(1);
    return m_buf.data()[m_start++];
}

std::span<const std::uint8_t> TCPConnection::readView(std::size_t count)
{
    ensure(count);
    // Taken after ensure(), which may move the bytes or replace the buffer. For the same reason
    // the view must be used up before the next read.
    const std::span<const std::uint8_t> view(m_buf.data() + m_start, count);
    m_start += count;
    return view;
}

// Hands over everything unread, or whatever the socket has right now. An empty view means nothing
// has arrived yet; the end of the stream and errors throw.
std::span<const std::uint8_t> TCPConnection::readSome()
{
    if (m_end == m_start) {
        // Nothing is unread, so both positions can go back to the front and the whole buffer is
        // free.
        m_start = 0;
        m_end = 0;
        while (true) {
            // The socket is in blocking mode after open(), so this call has to ask for an
            // immediate return itself.
            const ssize_t received = recv(m_fd, m_buf.data(), m_buf.size(), MSG_DONTWAIT);
            if (received == 0) throw RTSPError("The camera closed the connection", true);
            if (received > 0) {
                m_end = static_cast<std::size_t>(received);
                break;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
            throw RTSPError("Connection lost", true);
        }
    }
    const std::span<const std::uint8_t> view(m_buf.data() + m_start, m_end - m_start);
    m_start = m_end;
    return view;
}

// The lock is held for the whole message, so messages from several threads do not mix. A send may
// take only part of the bytes, hence the loop. After false, some of the message may already have
// gone out.
bool TCPConnection::write(std::span<const std::uint8_t> bytes)
{
    std::lock_guard lock(m_writeLock);
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL: a peer that has gone must give an error here, not kill the process.
        const ssize_t count = send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR) continue;
        if (count < 1) return false;
        sent += static_cast<std::size_t>(count);
    }
    return true;
}

bool TCPConnection::write(const std::string& text)
{
    return write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                               text.size()));
}

void TCPConnection::shutdown()
{
    // The descriptor stays open until the destructor: a reader blocked on it wakes up, and its
    // number cannot be reused for another file meanwhile.
    if (m_fd >= 0) ::shutdown(m_fd, SHUT_RDWR);
}

} // namespace kestrin::streaming
