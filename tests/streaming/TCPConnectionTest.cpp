/*
 * Drives TCPConnection over real sockets, mostly on loopback, and checks what a caller sees:
 * connect errors, bounded name lookup, socket options, line and block reads, shutdown from another
 * thread and concurrent writes. Failures pass through errorOf, which turns a thrown RTSPError into
 * its message so that tests compare the exact text. The refusing and the silent host come from
 * closedPort and SilentListener, a live one from ScriptedPeer, whose callback plays the remote
 * end. Variables a callback captures are declared before the peer, so that they outlive it.
 */
#include "streaming/TCPConnection.h"

#include "base/RTSPError.h"
#include "support/ScriptedPeer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace kestrin::streaming {
namespace {

using namespace std::chrono_literals;
using test::PeerConnection;
using test::ScriptedPeer;

// An RTSPError's message (and that it is retryable) from whatever `action` throws.
template <typename Action> std::string errorOf(Action&& action)
{
    try {
        action();
    } catch (const RTSPError& error) {
        EXPECT_TRUE(error.retryable) << error.message;
        return error.message;
    }
    // Reached only when the action returns normally, since another exception type passes through.
    ADD_FAILURE() << "no error";
    return "";
}

// Builds by hand the resolved address that the span constructor takes. Storage, length and family
// are set separately, so a test can spoil one and keep the others valid. Port 0 is for binding,
// where it leaves the choice to the kernel.
TCPConnection::Address loopback(int port)
{
    TCPConnection::Address address;
    auto* ipv4 = reinterpret_cast<sockaddr_in*>(&address.storage);
    ipv4->sin_family = AF_INET;
    ipv4->sin_port = htons(static_cast<std::uint16_t>(port));
    ipv4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.length = sizeof(sockaddr_in);
    address.family = AF_INET;
    return address;
}

// A loopback port with nothing listening on it.
int closedPort()
{
    // Binding to port 0 reserves a free port and getsockname reads its number. The socket never
    // listens and is closed at once, so a later connect to that number is refused.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    auto address = loopback(0);
    bind(fd, reinterpret_cast<sockaddr*>(&address.storage), address.length);
    socklen_t length = sizeof address.storage;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address.storage), &length);
    close(fd);
    return ntohs(reinterpret_cast<sockaddr_in*>(&address.storage)->sin_port);
}

// A listener whose accept queue is full, so that further connection attempts get no answer
// (the kernel drops their SYNs) — a silent host without leaving loopback.
class SilentListener
{
public:
    SilentListener()
    {
        m_listener = socket(AF_INET, SOCK_STREAM, 0);
        auto address = loopback(0);
        bind(m_listener, reinterpret_cast<sockaddr*>(&address.storage), address.length);
        // On Linux a backlog of 0 still leaves room for one connection, so the port falls silent
        // only once a filler has taken that place.
        listen(m_listener, 0);
        socklen_t length = sizeof address.storage;
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&address.storage), &length);
        m_port = ntohs(reinterpret_cast<sockaddr_in*>(&address.storage)->sin_port);
        // Fill the queue; these connections are never accepted.
        for (auto& filler : m_fillers) {
            // Non-blocking, because the filler that finds the queue full gets no answer, and a
            // blocking connect would hold the constructor until the kernel gave up.
            filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            auto target = loopback(m_port);
            connect(filler, reinterpret_cast<sockaddr*>(&target.storage), target.length);
        }
        // The connects only start the handshakes; the pause lets them finish, so that the queue is
        // full before a test uses port().
        std::this_thread::sleep_for(100ms);
    }
    ~SilentListener()
    {
        for (const int filler : m_fillers)
            close(filler);
        close(m_listener);
    }
    int port() const { return m_port; }

private:
    int m_listener = -1;
    int m_fillers[2] = {-1, -1};
    int m_port = 0;
};

TEST(TCPConnectionTest, ConnectFailures)
{
    EXPECT_EQ(errorOf([] { TCPConnection("nothing.invalid", 554, 1); }),
              "Can't find \u201Cnothing.invalid\u201D \u2013 check the address");

    const int refused = closedPort();
    EXPECT_EQ(errorOf([&] { TCPConnection("127.0.0.1", refused, 1); }),
              "127.0.0.1 refused the connection on port " + std::to_string(refused) +
                  " \u2013 check the RTSP port");

    const SilentListener silent;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(errorOf([&] { TCPConnection("127.0.0.1", silent.port(), 0.3); }),
              "No answer from 127.0.0.1:" + std::to_string(silent.port()) +
                  " \u2013 check the address, port and port forwarding");
    // The limit was 0.3 seconds. The lower bound leaves 50 ms of slack and shows that the
    // constructor waited for an answer instead of failing at once.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);

    // A socket that cannot be created, and a connect that fails at once.
    TCPConnection::Address noFamily = loopback(refused);
    noFamily.family = 12345;
    TCPConnection::Address badLength = loopback(refused);
    badLength.length = 1;
    for (const auto& address : {noFamily, badLength}) {
        // The host and port given here serve the messages: the text must say cam:554 although the
        // address is on loopback.
        EXPECT_EQ(errorOf([&] { TCPConnection(std::span(&address, 1), "cam", 554, 1); }),
                  "Can't connect to cam:554");
    }
}

// A socket error other than a refusal, reported after the wait: inside a network namespace of
// the test's own, an on-link address that nobody answers ARP for gives "No route to host"
// once neighbour resolution gives up (about 3 seconds).
TEST(TCPConnectionTest, SocketErrorAfterTheWait)
{
    std::string message;
    // Written by the thread and read after join(), which orders the accesses, so no lock is
    // needed. It separates a skipped test from a failed one: once the namespace exists, a set-up
    // error lands in message and fails the comparison.
    bool isolated = false;
    // A namespace is a property of the thread (and of processes it starts), so the rest of
    // the test process keeps the real network.
    std::thread([&] {
        if (unshare(CLONE_NEWNET) != 0) return;
        isolated = true;
        const int status = std::system(
            "ip link set lo up && ip link add kst0 type veth peer name kst1 && "
            "ip addr add 10.231.0.1/24 dev kst0 && ip link set kst0 up && ip link set kst1 up");
        if (status != 0) {
            message = "network set-up failed";
            return;
        }
        // Eight seconds leave room for the roughly three of neighbour resolution, so the socket
        // error comes before the connect limit.
        message = errorOf([] { TCPConnection("10.231.0.2", 554, 8); });
    }).join();
    if (!isolated) GTEST_SKIP() << "no permission to create a network namespace";
    EXPECT_EQ(message, "Can't connect to 10.231.0.2:554 (No route to host)");
}

// A name server that does not answer holds getaddrinfo for far longer than anyone waits at a
// tile; the lookup is given up at its limit. Addresses never go to the name server at all.
TEST(TCPConnectionTest, NameLookupEndsAtItsLimit)
{
    const auto answers = [](const std::string&, int port) {
        return std::vector<TCPConnection::Address>{loopback(port)};
    };
    const auto knowsNothing = [](const std::string&, int) {
        return std::vector<TCPConnection::Address>{};
    };
    // The answer after two seconds is valid, so a resolve() that waited for it would return an
    // address and fail the case through its empty error text.
    const auto hangs = [](const std::string&, int port) {
        std::this_thread::sleep_for(2s);
        return std::vector<TCPConnection::Address>{loopback(port)};
    };
    struct Case {
        const char* name;
        std::string host;
        TCPConnection::Lookup lookup;
        std::string error; // "" when the address is found
    };
    const Case cases[] = {
        {"a name the lookup knows", "cam.example", answers, ""},
        {"a name without an address", "cam.example", knowsNothing,
         "Can't find \u201Ccam.example\u201D \u2013 check the address"},
        {"a silent name server", "cam.example", hangs,
         "No answer from the name server for \u201Ccam.example\u201D \u2013 check the address "
         "and the DNS settings"},
        {"an address, while name servers are silent", "127.0.0.1", hangs, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto started = std::chrono::steady_clock::now();
        std::vector<TCPConnection::Address> found;
        std::string error;
        try {
            found = TCPConnection::resolve(c.host, 8554, 300ms, c.lookup);
        } catch (const RTSPError& failure) {
            error = failure.message;
            EXPECT_TRUE(failure.retryable);
        }
        // 1.5 seconds lies between the 300 ms limit and the two seconds of the hanging lookup, so
        // an overrun is caught while a slow machine still passes.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
        EXPECT_EQ(error, c.error);
        if (!error.empty()) continue;
        ASSERT_EQ(found.size(), 1u);
        const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(&found[0].storage);
        EXPECT_EQ(ntohl(ipv4->sin_addr.s_addr), INADDR_LOOPBACK);
        EXPECT_EQ(ntohs(ipv4->sin_port), 8554);
    }
}

TEST(TCPConnectionTest, LastFailureWins)
{
    const SilentListener silent;
    const int refused = closedPort();
    // The addresses are tried in order and the error of the last one is thrown, so the same two
    // hosts give a different message when swapped.
    const TCPConnection::Address timesOutThenRefuses[] = {loopback(silent.port()),
                                                          loopback(refused)};
    EXPECT_EQ(errorOf([&] { TCPConnection(timesOutThenRefuses, "cam", 554, 0.3); }),
              "cam refused the connection on port 554 \u2013 check the RTSP port");
    const TCPConnection::Address refusesThenTimesOut[] = {loopback(refused),
                                                          loopback(silent.port())};
    EXPECT_EQ(errorOf([&] { TCPConnection(refusesThenTimesOut, "cam", 554, 0.3); }),
              "No answer from cam:554 \u2013 check the address, port and port forwarding");

    // A later address that answers wins over earlier failures.
    ScriptedPeer peer([](PeerConnection& connection) { connection.waitForClose(); });
    const TCPConnection::Address refusedThenOpen[] = {loopback(refused), loopback(peer.port())};
    EXPECT_NO_THROW(TCPConnection(refusedThenOpen, "cam", 554, 1));
}

TEST(TCPConnectionTest, SocketOptions)
{
    ScriptedPeer peer([](PeerConnection& connection) { connection.waitForClose(); });
    TCPConnection connection("127.0.0.1", peer.port(), 1);
    int noDelay = 0;
    socklen_t length = sizeof noDelay;
    ASSERT_EQ(getsockopt(connection.fd(), IPPROTO_TCP, TCP_NODELAY, &noDelay, &length), 0);
    EXPECT_NE(noDelay, 0);
    timeval timeout{};
    // getsockopt overwrites length with the size of its answer, so it is set again for the larger
    // timeval. The send query below reuses it, the type being the same.
    length = sizeof timeout;
    ASSERT_EQ(getsockopt(connection.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, &length), 0);
    EXPECT_EQ(timeout.tv_sec, 10);
    ASSERT_EQ(getsockopt(connection.fd(), SOL_SOCKET, SO_SNDTIMEO, &timeout, &length), 0);
    EXPECT_EQ(timeout.tv_sec, 10);
    // Back in blocking mode after the non-blocking connect.
    EXPECT_EQ(fcntl(connection.fd(), F_GETFL, 0) & O_NONBLOCK, 0);
}

TEST(TCPConnectionTest, ConnectsOverIPv6Loopback)
{
    ScriptedPeer peer(
        [](PeerConnection& connection) {
            connection.send("hello\r\n");
            connection.waitForClose();
        },
        true);
    TCPConnection connection("::1", peer.port(), 1);
    EXPECT_EQ(connection.readLine(), "hello");
}

TEST(TCPConnectionTest, LinesUpToTheLimit)
{
    const std::string longest(kMaxLineLength, 'a');
    ScriptedPeer peer([&](PeerConnection& connection) {
        // One send holds all the cases, so each readLine must leave the rest for the next. A bare
        // LF ends a line as CRLF does, and a CR inside a line is dropped. The terminator does not
        // count towards kMaxLineLength; one byte more, the final b, is an error.
        connection.send("bare\ncrlf\r\n\r\nin\rside\r\n" + longest + "\r\n" + longest + "b\r\n");
        connection.waitForClose();
    });
    TCPConnection connection("127.0.0.1", peer.port(), 1);
    EXPECT_EQ(connection.readLine(), "bare");
    EXPECT_EQ(connection.readLine(), "crlf");
    EXPECT_EQ(connection.readLine(), "");
    EXPECT_EQ(connection.readLine(), "inside");
    EXPECT_EQ(connection.readLine(), longest);
    EXPECT_EQ(errorOf([&] { connection.readLine(); }), "Invalid reply from the camera");
}

TEST(TCPConnectionTest, ReadsLargerThanTheBufferGrowIt)
{
    const std::size_t size = TCPConnection::kInitialBufferSize + 75000;
    std::string pattern(size, '\0');
    // The factor 7 and the modulus 251 share no divisor, so the bytes repeat only every 251
    // positions, out of step with power-of-two block sizes: index 35 gives 245 and index 36 gives
    // 1. Misplaced or repeated blocks therefore show up.
    for (std::size_t i = 0; i < size; ++i)
        pattern[i] = static_cast<char>(i * 7 % 251);
    ScriptedPeer peer([&](PeerConnection& connection) {
        connection.send("head\r\n");
        connection.send(pattern.substr(0, 1000));
        std::this_thread::sleep_for(20ms);
        connection.send(pattern.substr(1000));
        connection.waitForClose();
    });
    TCPConnection connection("127.0.0.1", peer.port(), 1);
    EXPECT_EQ(connection.bufferSize(), TCPConnection::kInitialBufferSize);
    EXPECT_EQ(connection.readLine(), "head");
    EXPECT_EQ(connection.peekByte(), static_cast<std::uint8_t>(pattern[0]));
    const auto bytes = connection.read(size);
    // The buffer grows to exactly the requested size; the head line, already consumed, takes no
    // room in it.
    EXPECT_EQ(connection.bufferSize(), size);
    EXPECT_TRUE(
        std::equal(bytes.begin(), bytes.end(), pattern.begin(), pattern.end(),
                   [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }));
}

TEST(TCPConnectionTest, ReadFailures)
{
    {
        auto peer = std::make_unique<ScriptedPeer>(
            [](PeerConnection& connection) { connection.send("part"); });
        TCPConnection connection("127.0.0.1", peer->port(), 1);
        peer.reset(); // closes the peer's side with a FIN after "part"
        // Four of the ten bytes arrived. A read is all or nothing, so the partial data ends in an
        // error.
        EXPECT_EQ(errorOf([&] { connection.read(10); }), "The camera closed the connection");
    }
    {
        ScriptedPeer peer([](PeerConnection& connection) {
            // Waiting for the request puts the reset after the write, so the loss surfaces in
            // readByte and not in write.
            connection.readRequest();
            connection.reset();
        });
        TCPConnection connection("127.0.0.1", peer.port(), 1);
        ASSERT_TRUE(connection.write("PING\r\n\r\n"));
        EXPECT_EQ(errorOf([&] { connection.readByte(); }), "Connection lost");
    }
    {
        ScriptedPeer peer([](PeerConnection& connection) { connection.waitForClose(); });
        TCPConnection connection("127.0.0.1", peer.port(), 1);
        // The same receive time-out path as the ten-second one, shortened for the test.
        const timeval shortTimeout{0, 200000};
        setsockopt(connection.fd(), SOL_SOCKET, SO_RCVTIMEO, &shortTimeout, sizeof shortTimeout);
        EXPECT_EQ(errorOf([&] { connection.readByte(); }), "No data from the camera (timeout)");
    }
}

TEST(TCPConnectionTest, ShutdownFromAnotherThreadWakesABlockedRead)
{
    ScriptedPeer peer([](PeerConnection& connection) { connection.waitForClose(); });
    TCPConnection connection("127.0.0.1", peer.port(), 1);
    std::thread stopper([&] {
        std::this_thread::sleep_for(100ms);
        connection.shutdown();
    });
    const auto started = std::chrono::steady_clock::now();
    const auto message = errorOf([&] { connection.readByte(); });
    // No fatal assertion may come before this join: returning with a joinable std::thread ends the
    // process.
    stopper.join();
    // Five seconds is half the receive time-out, so passing means that shutdown woke the read and
    // not the time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_TRUE(message == "The camera closed the connection" || message == "Connection lost")
        << message;
    EXPECT_FALSE(connection.write("late"));
}

TEST(TCPConnectionTest, ConcurrentWritesStayWhole)
{
    constexpr int kWriters = 2;
    constexpr int kMessages = 200;
    constexpr std::size_t kSize = 3000;
    std::string received;
    ScriptedPeer peer([&](PeerConnection& connection) {
        char buffer[65536];
        // Stops after 2 × 200 × 3000 = 1,200,000 bytes, or earlier when recv reports an end or an
        // error.
        while (received.size() < kWriters * kMessages * kSize) {
            const auto count = recv(connection.fd(), buffer, sizeof buffer, 0);
            if (count <= 0) break;
            received.append(buffer, static_cast<std::size_t>(count));
        }
    });
    TCPConnection connection("127.0.0.1", peer.port(), 1);
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            for (int m = 0; m < kMessages; ++m) {
                // Each message repeats one letter: a to j for the first writer, k to t for the
                // second. Bytes of the other writer inside a message are therefore visible.
                const std::string message(kSize, static_cast<char>('a' + w * 10 + m % 10));
                EXPECT_TRUE(connection.write(message));
            }
        });
    }
    for (auto& writer : writers)
        writer.join();
    // This comes before received is read, because the peer's callback fills that string.
    EXPECT_EQ(peer.finish(), "");
    ASSERT_EQ(received.size(), kWriters * kMessages * kSize);
    // Messages may arrive in any order, but each 3000-byte slice must consist of a single letter.
    // The size check above keeps message[0] valid.
    for (std::size_t i = 0; i < received.size(); i += kSize) {
        const auto message = std::string_view(received).substr(i, kSize);
        ASSERT_EQ(message.find_first_not_of(message[0]), std::string_view::npos)
            << "message at " << i << " was split";
    }
}

} // namespace
} // namespace kestrin::streaming
