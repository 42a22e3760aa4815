/*
 * Checks the pure half of discovery, without sending a packet: which interfaces qualify, which
 * hosts a sweep covers, and the bytes of the probes. Interface lists are built in memory and
 * handed to `selectInterfaces`; single `Interface` records go straight to `sweepTargets` and
 * `broadcastAddress`. Byte order runs through it all: an interface's address is in network order,
 * while its netmask, the sweep targets and the broadcast address are in host order. Probes that
 * carry an ID are matched by pattern, since the ID changes with each call.
 */
#include "discovery/DiscoveryProbes.h"

#include "deviceapi/XNode.h"
#include "discovery/Discovery.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <deque>
#include <regex>

namespace kestrin::discovery::probes {
namespace {

std::uint32_t hostOrder(const char* dotted)
{
    return Discovery::ipKey(dotted);
}

// Mirrors the mixed byte order of the real records: only the address goes through `htonl`.
// Converting the mask too would shift the subnet bounds on a little-endian machine.
Interface entry(const char* address, const char* netmask)
{
    Interface item;
    item.name = "eth0";
    item.address = htonl(hostOrder(address));
    item.netmask = hostOrder(netmask);
    return item;
}

// A getifaddrs-style list built by hand, so that selection can be checked against every kind
// of entry a machine may have.
class FakeInterfaceList
{
public:
    void add(const char* name, unsigned flags, const char* address, const char* netmask,
             sa_family_t family = AF_INET)
    {
        // `emplace_back()` zero-initialises, so links and pointers not set below stay null, and
        // the last node ends the list.
        auto& node = m_nodes.emplace_back();
        auto& addr = m_addresses.emplace_back();
        auto& mask = m_addresses.emplace_back();
        // Only the family tag changes for an AF_INET6 entry; the bytes are still IPv4, so a
        // selection that ignored the tag would accept it.
        addr.sin_family = family;
        inet_pton(AF_INET, address, &addr.sin_addr);
        // The name is not copied, so it must outlive the list; string literals do.
        node.ifa_name = const_cast<char*>(name);
        node.ifa_flags = flags;
        node.ifa_addr = reinterpret_cast<sockaddr*>(&addr);
        if (netmask != nullptr) {
            mask.sin_family = AF_INET;
            inet_pton(AF_INET, netmask, &mask.sin_addr);
            node.ifa_netmask = reinterpret_cast<sockaddr*>(&mask);
        }
        if (m_nodes.size() > 1) m_nodes[m_nodes.size() - 2].ifa_next = &node;
    }
    // The nodes point into this object's own deques, so the result is valid only while the list
    // lives, and a copied list would still link to the original.
    const ifaddrs* head() const { return m_nodes.empty() ? nullptr : &m_nodes.front(); }

private:
    std::deque<ifaddrs> m_nodes; // deque: stable addresses for the links
    std::deque<sockaddr_in> m_addresses;
};

TEST(DiscoveryProbesTest, SelectsUsableIPv4InterfaceAddresses)
{
    constexpr unsigned kUp = IFF_UP | IFF_RUNNING | IFF_BROADCAST | IFF_MULTICAST;
    FakeInterfaceList list;
    list.add("lo", kUp | IFF_LOOPBACK, "127.0.0.1", "255.0.0.0");
    list.add("eth0", kUp, "192.168.1.7", "255.255.255.0");
    list.add("eth0", kUp, "10.1.2.3", "255.255.0.0"); // a second address: a second entry
    list.add("eth1", IFF_UP | IFF_BROADCAST, "192.168.5.2", "255.255.255.0"); // no carrier
    list.add("eth2", IFF_RUNNING, "192.168.6.2", "255.255.255.0");            // down
    list.add("tun0", IFF_UP | IFF_RUNNING | IFF_POINTOPOINT, "10.8.0.2", "255.255.255.255");
    list.add("eth3", kUp, "169.254.10.20", "255.255.0.0"); // link-local
    list.add("eth4", kUp, "192.168.7.2", nullptr);         // no netmask
    list.add("eth5", kUp, "192.168.8.2", "255.255.255.0", AF_INET6);
    list.add("wlan0", kUp, "172.16.4.9", "255.255.252.0");

    // The three survivors come back in list order, and "eth0" twice, because each address counts
    // separately.
    const auto selected = selectInterfaces(list.head());
    std::vector<std::string> seen;
    for (const auto& item : selected) {
        seen.push_back(item.name + " " + Discovery::ipString(ntohl(item.address)) + " " +
                       Discovery::ipString(item.netmask));
        // `if_nametoindex` gives 0 for a name the machine lacks, so the check needs no real "eth0"
        // or "wlan0".
        EXPECT_EQ(item.index, if_nametoindex(item.name.c_str()));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"eth0 192.168.1.7 255.255.255.0",
                                              "eth0 10.1.2.3 255.255.0.0",
                                              "wlan0 172.16.4.9 255.255.252.0"}));
    EXPECT_TRUE(selectInterfaces(nullptr).empty());
}

TEST(DiscoveryProbesTest, SweepsSmallSubnetsOnlySkippingOurOwnAddress)
{
    struct Case {
        const char* name;
        const char* address;
        const char* netmask;
        std::size_t count;
        const char* first;
        const char* last;
    };
    const Case cases[] = {
        {"/24", "192.168.1.7", "255.255.255.0", 253, "192.168.1.1", "192.168.1.254"},
        {"/24, own address first", "192.168.1.1", "255.255.255.0", 253, "192.168.1.2",
         "192.168.1.254"},
        {"/22", "10.0.5.9", "255.255.252.0", 1021, "10.0.4.1", "10.0.7.254"},
        {"/30", "10.0.0.1", "255.255.255.252", 1, "10.0.0.2", "10.0.0.2"},
        {"/21 is too large", "10.0.5.9", "255.255.248.0", 0, "", ""},
        {"/16 is too large", "10.0.5.9", "255.255.0.0", 0, "", ""},
        {"/31", "10.0.0.1", "255.255.255.254", 0, "", ""},
        {"/32", "10.0.0.1", "255.255.255.255", 0, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto item = entry(c.address, c.netmask);
        const auto targets = sweepTargets(item);
        ASSERT_EQ(targets.size(), c.count);
        // An empty result has no front or back to read.
        if (c.count == 0) continue;
        EXPECT_EQ(Discovery::ipString(targets.front()), c.first);
        EXPECT_EQ(Discovery::ipString(targets.back()), c.last);
        EXPECT_EQ(std::count(targets.begin(), targets.end(), hostOrder(c.address)), 0);
    }
    EXPECT_EQ(Discovery::ipString(broadcastAddress(entry("192.168.1.7", "255.255.255.0"))),
              "192.168.1.255");
    EXPECT_EQ(Discovery::ipString(broadcastAddress(entry("10.0.5.9", "255.255.252.0"))),
              "10.0.7.255");
}

TEST(DiscoveryProbesTest, BuildsWSDiscoveryProbes)
{
    const std::string probe = wsDiscoveryProbe(kNetworkVideoTransmitter);
    const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    ASSERT_TRUE(probe.starts_with(declaration));
    const std::string body = probe.substr(declaration.size());
    // After the declaration's newline the envelope must be one unbroken run, with no blanks
    // between tags.
    EXPECT_EQ(body.find_first_of("\r\n\t"), std::string::npos);
    EXPECT_EQ(body.find("> "), std::string::npos);
    EXPECT_TRUE(body.starts_with(
        "<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\" "
        "xmlns:w=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
        "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\" "
        "xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\" "
        "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\"><e:Header><w:MessageID>uuid:"));
    // Together with the prefix check this pins everything but the UUID, which is checked by
    // pattern below.
    EXPECT_TRUE(body.ends_with(
        "</w:MessageID><w:To e:mustUnderstand=\"true\">urn:schemas-xmlsoap-org:ws:2005:04:discovery"
        "</w:To><w:Action e:mustUnderstand=\"true\">"
        "http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</w:Action></e:Header>"
        "<e:Body><d:Probe><d:Types>dn:NetworkVideoTransmitter</d:Types></d:Probe></e:Body>"
        "</e:Envelope>"));

    const auto tree = deviceapi::XNode::parse(probe);
    ASSERT_TRUE(tree.has_value());
    const auto* id = tree->first("MessageID");
    ASSERT_NE(id, nullptr);
    // Version 4 form: the third group starts with 4 and the fourth with 8, 9, a or b. Capitals are
    // refused.
    static const std::regex kLowerUUID(
        "uuid:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    EXPECT_TRUE(std::regex_match(id->text, kLowerUUID)) << id->text;

    const auto other = deviceapi::XNode::parse(wsDiscoveryProbe(kDevice));
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(other->first("Types")->text, "tds:Device");
    // `id` points into `tree`, which must therefore stay alive up to here.
    EXPECT_NE(other->first("MessageID")->text, id->text);
}

TEST(DiscoveryProbesTest, BuildsDHIPSearchAndSADPInquiry)
{
    const std::string payload =
        "{\"method\":\"DHDiscover.search\",\"params\":{\"mac\":\"\",\"uni\":1}}\n";
    // The explicit 32 is needed because the text holds zero bytes, at which a plain C string would
    // end. 0x3b is 59, the payload's size with its newline.
    const std::string expected = std::string("\x20\0\0\0DHIP\0\0\0\0\0\0\0\0\x3b\0\0\0\0\0\0\0"
                                             "\x3b\0\0\0\0\0\0\0",
                                             32) +
                                 payload;
    // Stops the test if the payload is edited without the hand-written length bytes above.
    ASSERT_EQ(payload.size(), 59u);
    EXPECT_EQ(dhipSearch(), expected);

    const std::string inquiry = sadpInquiry();
    // Here the UUID must be in capitals, unlike the WS-Discovery one.
    static const std::regex kInquiry(
        "<\\?xml version=\"1\\.0\" encoding=\"utf-8\"\\?><Probe><Uuid>"
        "[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}"
        "</Uuid><Types>inquiry</Types></Probe>");
    EXPECT_TRUE(std::regex_match(inquiry, kInquiry)) << inquiry;
    EXPECT_NE(sadpInquiry(), inquiry);
}

} // namespace
} // namespace kestrin::discovery::probes
