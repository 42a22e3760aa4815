#pragma once

#include "streaming/ByteStream.h"

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace kestrin::streaming {

// One blocking TCP connection to a camera: opened with a bounded wait, read by one thread
// (the session thread) through a large reusable buffer, written under a lock so that the
// session and the talk-back audio can share it. Every failure throws a retryable RTSPError
// whose message names the likely cause.
class TCPConnection final : public ByteStream
{
public:
    // One resolved address, as `getaddrinfo` gives it.
    struct Address {
        sockaddr_storage storage{};
        socklen_t length = 0;
        int family = 0;
        int type = SOCK_STREAM;
        int protocol = 0;
    };

    static constexpr std::size_t kInitialBufferSize = 524288;
    static constexpr int kReceiveBufferSize = 2097152;
    static constexpr int kIOTimeoutSeconds = 10;
    static constexpr std::chrono::milliseconds kLookupLimit{5000};

    // A blocking name lookup as getaddrinfo does it: the addresses of `host` for `port`, none
    // when it has none.
    using Lookup = std::function<std::vector<Address>(const std::string& host, int port)>;

    // The addresses of `host` (IPv4, IPv6 literal without brackets, or DNS name). A literal is
    // read at once; a name is looked up by `lookup` on the worker pool, waited for at most
    // `limit`, since a silent name server holds getaddrinfo far longer (a lookup given up on
    // finishes by itself). Throws a retryable RTSPError naming the host when it has no address
    // or the limit passes first.
    static std::vector<Address> resolve(const std::string& host, int port,
                                        std::chrono::milliseconds limit,
                                        const Lookup& lookup = systemLookup);
    static std::vector<Address> systemLookup(const std::string& host, int port);

    // Resolves `host` within `lookupLimit` and connects to the first address that answers
    // within `timeoutSeconds` each; on failure the message is that of the last address tried.
    TCPConnection(const std::string& host, int port, double timeoutSeconds,
                  std::chrono::milliseconds lookupLimit = kLookupLimit);
    // The same over addresses already resolved, tried in the given order.
    TCPConnection(std::span<const Address> addresses, const std::string& host, int port,
                  double timeoutSeconds);
    ~TCPConnection() override;
    TCPConnection(const TCPConnection&) = delete;
    TCPConnection& operator=(const TCPConnection&) = delete;

    // Reads: session thread only.
    std::uint8_t peekByte() override;
    std::uint8_t readByte() override;
    std::span<const std::uint8_t> readView(std::size_t count) override;
    // Whatever has arrived, without waiting: the bytes already buffered, else what one receive
    // gets; empty when nothing was there after all. The view stays valid until the next read.
    // Throws like the other reads when the peer closed the connection or it failed.
    std::span<const std::uint8_t> readSome();

    // Sends all bytes under the write lock; false when the socket refused part of them.
    // Any thread.
    bool write(std::span<const std::uint8_t> bytes);
    bool write(const std::string& text);

    // While a deadline is set, a read that needs bytes after it has passed fails with "No
    // complete answer from the camera (timeout)", however steadily bytes trickle in; the
    // per-read time-out still applies. Absent: the per-read time-out alone. Session thread only,
    // like the reads.
    void setDeadline(std::optional<std::chrono::steady_clock::time_point> deadline);

    // Sets a deadline for as long as it lives and clears it however the scope is left.
    class Deadline
    {
    public:
        Deadline(TCPConnection& connection, std::chrono::steady_clock::time_point at)
            : m_connection(connection)
        {
            connection.setDeadline(at);
        }
        ~Deadline() { m_connection.setDeadline(std::nullopt); }
        Deadline(const Deadline&) = delete;
        Deadline& operator=(const Deadline&) = delete;

    private:
        TCPConnection& m_connection;
    };

    // Wakes a blocked reader from any thread; the read then fails. The socket stays open
    // until the connection is destroyed, so the caller must keep the object alive meanwhile.
    void shutdown();

    // What `waitReadable` saw.
    enum class Wait { readable, interrupted, timedOut };
    // Waits at most `limit` until a byte can be read (buffered bytes count, and so do the end
    // of the stream and an error, which the next read reports), or `interrupt` was called.
    // Session thread only.
    Wait waitReadable(std::chrono::milliseconds limit);
    // Wakes the reader from any thread without touching the socket, so that the session can
    // still say goodbye to the peer: a pending or the next `waitReadable` returns
    // `interrupted`, a read blocked meanwhile fails with "Connection lost". Each call wakes
    // once. Falls back to `shutdown` when the wake-up descriptor could not be made.
    void interrupt();

    int fd() const { return m_fd; }
    // Size of the receive buffer (it grows for a single large read and never shrinks).
    std::size_t bufferSize() const { return m_buf.size(); }

private:
    void open(std::span<const Address> addresses, const std::string& host, int port,
              double timeoutSeconds);
    void ensure(std::size_t count);
    void waitForBytesBeforeDeadline();
    bool takeInterrupt();

    // Receive buffers are mapped from the kernel, not taken from the allocator: only the pages
    // a receive writes become resident (tens of KiB for a sub stream rather than the whole
    // buffer), and all of them go back when the connection ends, where the allocator would keep
    // them in its arenas as a wall pages through its cameras.
    class MappedBytes
    {
    public:
        explicit MappedBytes(std::size_t size); // throws std::bad_alloc
        ~MappedBytes();
        MappedBytes(const MappedBytes&) = delete;
        MappedBytes& operator=(const MappedBytes&) = delete;
        std::uint8_t* data() const { return m_data; }
        std::size_t size() const { return m_size; }
        void swap(MappedBytes& other) noexcept
        {
            std::swap(m_data, other.m_data);
            std::swap(m_size, other.m_size);
        }

    private:
        std::uint8_t* m_data = nullptr;
        std::size_t m_size = 0;
    };

    int m_fd = -1;
    int m_wakeFd = -1; // eventfd that `interrupt` signals
    MappedBytes m_buf;
    std::size_t m_start = 0; // first unread byte
    std::size_t m_end = 0;   // one past the last received byte
    std::optional<std::chrono::steady_clock::time_point> m_deadline; // session thread only
    std::mutex m_writeLock; // serialises write(); guards no field, only the socket's send side
};

} // namespace kestrin::streaming
