/*
 * Builds what a scan needs before it touches a socket: the interfaces to use, the addresses to
 * visit on each and the three request messages. Interface entries come first, and the broadcast
 * and sweep addresses are computed from them. An entry holds its address in network byte order but
 * its mask in host order, so the arithmetic converts the address first.
 */
#include "discovery/DiscoveryProbes.h"

#include "base/Crypto.h"
#include "base/Text.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace kestrin::discovery::probes {

namespace {

// 255.255.252.0 (/22, 1024 addresses) up to 255.255.255.252 (/30).
constexpr std::uint32_t kLargestSweptMask = 0xFFFFFC00u;
constexpr std::uint32_t kSmallestSweptMask = 0xFFFFFFFCu;

// Expects host byte order; 0xA9FE is 169.254, the upper half of the address.
bool isLinkLocal(std::uint32_t hostOrder)
{
    return (hostOrder & 0xFFFF0000u) == 0xA9FE0000u;
}

// Emits the low byte first whatever the machine's own byte order: 32 becomes the bytes 20 00 00 00
// in hex.
void appendLittleEndian32(std::string& out, std::uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<char>((value >> shift) & 0xFFu));
    }
}

} // namespace

std::vector<Interface> selectInterfaces(const ifaddrs* list)
{
    std::vector<Interface> result;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // getifaddrs may leave either pointer null, so this comes before any access; the family
        // test then has to precede the casts to `sockaddr_in`.
        if (entry->ifa_addr == nullptr || entry->ifa_netmask == nullptr) continue;
        if (entry->ifa_addr->sa_family != AF_INET) continue;
        const unsigned flags = entry->ifa_flags;
        if ((flags & IFF_UP) == 0 || (flags & IFF_RUNNING) == 0) continue;
        if ((flags & IFF_LOOPBACK) != 0 || (flags & IFF_POINTOPOINT) != 0) continue;
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        const auto* netmask = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask);
        if (isLinkLocal(ntohl(address->sin_addr.s_addr))) continue;
        Interface item;
        item.name = entry->ifa_name != nullptr ? entry->ifa_name : "";
        // Yields 0 when the system knows no interface of that name.
        item.index = if_nametoindex(item.name.c_str());
        item.address = address->sin_addr.s_addr;
        item.netmask = ntohl(netmask->sin_addr.s_addr);
        result.push_back(std::move(item));
    }
    return result;
}

std::uint32_t broadcastAddress(const Interface& entry)
{
    return ntohl(entry.address) | ~entry.netmask;
}

std::vector<std::uint32_t> sweepTargets(const Interface& entry)
{
    std::vector<std::uint32_t> targets;
    // Masks are contiguous in practice; comparing them as numbers orders them by prefix length.
    if (entry.netmask < kLargestSweptMask || entry.netmask > kSmallestSweptMask) return targets;
    const std::uint32_t own = ntohl(entry.address);
    const std::uint32_t network = own & entry.netmask;
    const std::uint32_t broadcast = network | ~entry.netmask;
    targets.reserve(broadcast - network);
    // Leaves out the network and broadcast addresses. A /24 gives 254 hosts, or 253 targets
    // without our own; a /30 leaves one.
    for (std::uint32_t host = network + 1; host < broadcast; ++host) {
        if (host != own) targets.push_back(host);
    }
    return targets;
}

// `type` is inserted without escaping and must use a prefix the envelope declares, such as `dn` or
// `tds`.
std::string wsDiscoveryProbe(std::string_view type)
{
    std::string probe;
    probe.reserve(700);
    probe += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    probe += "<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\""
             " xmlns:w=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\""
             " xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\""
             " xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\""
             " xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\">";
    probe += "<e:Header><w:MessageID>uuid:";
    probe += text::toLowerASCII(crypto::uuidV4());
    probe += "</w:MessageID>";
    probe += "<w:To e:mustUnderstand=\"true\">urn:schemas-xmlsoap-org:ws:2005:04:discovery</w:To>";
    probe += "<w:Action e:mustUnderstand=\"true\">"
             "http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</w:Action>";
    probe += "</e:Header><e:Body><d:Probe><d:Types>";
    probe += type;
    probe += "</d:Types></d:Probe></e:Body></e:Envelope>";
    return probe;
}

// The header is eight four-byte fields, with the "DHIP" mark at offset 4, where `parseDHIP`
// expects it in replies too. The payload length, 59 with its newline, is written twice, so the
// datagram has 91 bytes.
std::string dhipSearch()
{
    static constexpr std::string_view kPayload =
        "{\"method\":\"DHDiscover.search\",\"params\":{\"mac\":\"\",\"uni\":1}}\n";
    const auto length = static_cast<std::uint32_t>(kPayload.size());
    std::string datagram;
    datagram.reserve(32 + kPayload.size());
    appendLittleEndian32(datagram, 32);
    datagram += "DHIP";
    appendLittleEndian32(datagram, 0);
    appendLittleEndian32(datagram, 0);
    appendLittleEndian32(datagram, length);
    appendLittleEndian32(datagram, 0);
    appendLittleEndian32(datagram, length);
    appendLittleEndian32(datagram, 0);
    datagram += kPayload;
    return datagram;
}

// The UUID goes in as `uuidV4` returns it, without the lowering done in `wsDiscoveryProbe`.
std::string sadpInquiry()
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?><Probe><Uuid>" + crypto::uuidV4() +
           "</Uuid><Types>inquiry</Types></Probe>";
}

} // namespace kestrin::discovery::probes
