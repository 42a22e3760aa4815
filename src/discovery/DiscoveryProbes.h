#pragma once

// The pieces of a scan that do no I/O: which interfaces to probe, the probe messages and the
// addresses of the unicast sweep. Kept apart from the socket code so that they can be tested.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct ifaddrs;

namespace kestrin::discovery::probes {

inline constexpr std::string_view kMulticastGroup = "239.255.255.250"; // WS-Discovery, SADP
inline constexpr std::string_view kDHIPGroup = "239.255.255.251";
inline constexpr std::uint16_t kWSDiscoveryPort = 3702;
inline constexpr std::uint16_t kDHIPPort = 37810;
inline constexpr std::uint16_t kSADPPort = 37020;

inline constexpr std::string_view kNetworkVideoTransmitter = "dn:NetworkVideoTransmitter";
inline constexpr std::string_view kDevice = "tds:Device";

// One IPv4 address of a usable interface.
struct Interface {
    std::string name;
    std::uint32_t index = 0;
    std::uint32_t address = 0; // network byte order, as in a sockaddr_in
    std::uint32_t netmask = 0; // host byte order

    bool operator==(const Interface&) const = default;
};

// The entries of a getifaddrs list worth probing: IPv4 with a netmask, up and running, neither
// loopback nor point-to-point, not link-local (169.254/16). One entry per address.
std::vector<Interface> selectInterfaces(const ifaddrs* list);

// Host-order subnet broadcast address of the entry.
std::uint32_t broadcastAddress(const Interface& entry);

// Host-order addresses the unicast WS-Discovery sweep visits: every host address of a /22 to
// /30 subnet except our own; nothing for larger subnets or /31, /32.
std::vector<std::uint32_t> sweepTargets(const Interface& entry);

// A WS-Discovery (April 2005) Probe for `type` with a fresh lower-case uuid MessageID.
std::string wsDiscoveryProbe(std::string_view type);
// The Dahua "DHDiscover.search" datagram: 32-byte header and the JSON request.
std::string dhipSearch();
// A SADP inquiry with a fresh upper-case UUID.
std::string sadpInquiry();

} // namespace kestrin::discovery::probes
