// The socket side of Discovery::scan: one UDP socket per usable interface address, the probe
// passes, the unicast sweep and the listening loop.
#include "discovery/Discovery.h"

#include "discovery/DiscoveryProbes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

namespace kestrin::discovery {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kMulticastTTL = 4;
constexpr auto kPollSlice = 100ms;
constexpr std::size_t kReceiveBufferSize = 65536;
// A probe waiting for address resolution occupies about 2.3 KB of a socket's send buffer
// (default 208 KB on Linux); 64 of them leave ample room.
constexpr std::size_t kSweepTargetsPerSocket = 64;
// Nobody waits a day for a scan; the cap keeps the deadline arithmetic far from overflow.
constexpr std::chrono::duration<double> kLongestTimeout = 24h;

class Socket
{
public:
    explicit Socket(int fd) : m_fd(fd) {}
    ~Socket()
    {
        if (m_fd >= 0) ::close(m_fd);
    }
    Socket(Socket&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Socket& operator=(Socket&&) = delete;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd;
};

struct IfAddrsDeleter {
    void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

std::vector<probes::Interface> usableInterfaces()
{
    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) != 0) return {};
    const std::unique_ptr<ifaddrs, IfAddrsDeleter> list(raw);
    return probes::selectInterfaces(list.get());
}

sockaddr_in socketAddress(std::uint32_t hostOrderAddress, std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(hostOrderAddress);
    return address;
}

std::uint32_t hostOrder(std::string_view dotted)
{
    in_addr address{};
    const std::string text(dotted);
    inet_pton(AF_INET, text.c_str(), &address);
    return ntohl(address.s_addr);
}

// Ties the socket to the interface so that multicast and broadcast leave through it. The
// device-bind options need CAP_NET_RAW; without it, binding to the interface's own address
// gives the same source address and keeps the answers on this socket.
void bindToInterface(int fd, const probes::Interface& entry)
{
#ifdef SO_BINDTOIFINDEX
    const int index = static_cast<int>(entry.index);
    if (entry.index != 0 &&
        setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &index, sizeof index) == 0) {
        return;
    }
#endif
    char name[IF_NAMESIZE] = {};
    if (entry.index != 0 && if_indextoname(entry.index, name) != nullptr &&
        setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name,
                   static_cast<socklen_t>(std::strlen(name))) == 0) {
        return;
    }
    sockaddr_in own{};
    own.sin_family = AF_INET;
    own.sin_addr.s_addr = entry.address;
    // Should this fail too, the socket still works through the routing table.
    (void)::bind(fd, reinterpret_cast<const sockaddr*>(&own), sizeof own);
}

std::optional<Socket> openSocket(const probes::Interface& entry)
{
    Socket socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (socket.fd() < 0) return std::nullopt;
    const int fd = socket.fd();
    bindToInterface(fd, entry);
    // Option failures only cost answers (a probe that leaves by another route, or not at
    // all); the scan reports devices, not errors.
    in_addr multicastInterface{};
    multicastInterface.s_addr = entry.address;
    (void)setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &multicastInterface,
                     sizeof multicastInterface);
    const int ttl = kMulticastTTL;
    (void)setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    const int enable = 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &enable, sizeof enable);
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return std::nullopt;
    return socket;
}

void sendTo(int fd, std::string_view message, std::uint32_t hostOrderAddress, std::uint16_t port)
{
    const sockaddr_in destination = socketAddress(hostOrderAddress, port);
    // A full send buffer or a missing route loses this probe only; the others still go.
    (void)::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&destination), sizeof destination);
}

void sendProbes(int fd, const probes::Interface& entry, const std::string& dhipSearch)
{
    const std::uint32_t multicast = hostOrder(probes::kMulticastGroup);
    const std::uint32_t dhipGroup = hostOrder(probes::kDHIPGroup);
    const std::uint32_t broadcast = probes::broadcastAddress(entry);
    for (int pass = 0; pass < 2; ++pass) {
        sendTo(fd, probes::wsDiscoveryProbe(probes::kNetworkVideoTransmitter), multicast,
               probes::kWSDiscoveryPort);
        sendTo(fd, probes::wsDiscoveryProbe(probes::kDevice), multicast, probes::kWSDiscoveryPort);
        sendTo(fd, dhipSearch, dhipGroup, probes::kDHIPPort);
        sendTo(fd, dhipSearch, broadcast, probes::kDHIPPort);
        sendTo(fd, probes::sadpInquiry(), multicast, probes::kSADPPort);
    }
}

// The unicast sweep. Linux charges a datagram that waits for address resolution to its
// socket's send buffer until resolution ends, which takes seconds for an address nobody uses;
// with the default buffer a single socket stops accepting probes after about ninety, and the
// rest of the subnet would silently go unprobed. So the sweep is spread over extra sockets of
// the same interface, each carrying a share that fits its buffer; answers come back to the
// socket that sent the probe, and all of them are watched.
void sweep(const probes::Interface& entry, int mainSocket, std::vector<Socket>& sockets)
{
    const auto targets = probes::sweepTargets(entry);
    if (targets.empty()) return;
    const std::string probe = probes::wsDiscoveryProbe(probes::kNetworkVideoTransmitter);
    for (std::size_t start = 0; start < targets.size(); start += kSweepTargetsPerSocket) {
        const std::size_t end = std::min(targets.size(), start + kSweepTargetsPerSocket);
        auto extra = openSocket(entry);
        const int fd = extra ? extra->fd() : mainSocket;
        for (std::size_t i = start; i < end; ++i) {
            sendTo(fd, probe, targets[i], probes::kWSDiscoveryPort);
        }
        if (extra) sockets.push_back(std::move(*extra));
    }
}

void receiveOne(int fd, std::vector<std::uint8_t>& buffer, Discovery::Results& results)
{
    sockaddr_storage sender{};
    socklen_t senderLength = sizeof sender;
    const ssize_t received = ::recvfrom(fd, buffer.data(), buffer.size(), 0,
                                        reinterpret_cast<sockaddr*>(&sender), &senderLength);
    // Errors (a pending ICMP report, a datagram gone meanwhile) just mean nothing to read.
    if (received <= 0 || sender.ss_family != AF_INET) return;
    const auto* from = reinterpret_cast<const sockaddr_in*>(&sender);
    const std::string source = Discovery::ipString(ntohl(from->sin_addr.s_addr));
    const std::span<const std::uint8_t> datagram(buffer.data(), static_cast<std::size_t>(received));
    for (auto& record : Discovery::parse(datagram, source))
        results.add(std::move(record));
}

} // namespace

std::vector<Discovery::Found> Discovery::scan(std::chrono::duration<double> timeout)
{
    if (!(timeout > timeout.zero())) timeout = timeout.zero(); // also catches NaN
    if (timeout > kLongestTimeout) timeout = kLongestTimeout;

    std::vector<Socket> sockets;
    const std::string dhip = probes::dhipSearch();
    for (const auto& entry : usableInterfaces()) {
        auto socket = openSocket(entry);
        if (!socket) continue;
        const int fd = socket->fd();
        sockets.push_back(std::move(*socket));
        sendProbes(fd, entry, dhip);
        sweep(entry, fd, sockets);
    }
    if (sockets.empty()) return {};

    std::vector<pollfd> watched;
    for (const auto& socket : sockets)
        watched.push_back(pollfd{socket.fd(), POLLIN, 0});
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
    Results results;
    std::vector<std::uint8_t> buffer(kReceiveBufferSize);
    for (auto now = Clock::now(); now < deadline; now = Clock::now()) {
        const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        const auto wait = std::min<std::chrono::milliseconds>(remaining, kPollSlice);
        const int ready = ::poll(watched.data(), watched.size(), static_cast<int>(wait.count()));
        if (ready <= 0) continue; // time-out slice, or EINTR: check the deadline again
        for (auto& item : watched) {
            if ((item.revents & (POLLIN | POLLERR)) != 0) receiveOne(item.fd, buffer, results);
            item.revents = 0;
        }
    }
    return results.ordered();
}

} // namespace kestrin::discovery
