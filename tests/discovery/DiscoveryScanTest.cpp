// End-to-end scans. A scan sends multicast, broadcast and a unicast sweep, so every scan here
// runs inside a network namespace the test creates, facing simulated devices on the other end
// of a veth pair; `scanInside` refuses to scan anywhere else.
#include "discovery/Discovery.h"

#include "base/Crypto.h"
#include "base/Text.h"
#include "support/Fixtures.h"
#include "support/NetworkNamespace.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

namespace kestrin::discovery {
namespace {

using namespace std::chrono_literals;
using Found = Discovery::Found;
using model::Brand;
using test::NetworkNamespace;

nlohmann::json toJSON(const Found& record)
{
    return {{"host", record.host},
            {"httpPort", record.httpPort},
            {"name", record.name},
            {"model", record.model},
            {"serial", record.serial},
            {"brand", model::rawText(record.brand)},
            {"isRecorder", record.isRecorder},
            {"channels", record.channels},
            {"kind", record.kind},
            {"native", record.native}};
}

Found fromJSON(const nlohmann::json& object)
{
    Found record;
    record.host = object.at("host");
    record.httpPort = object.at("httpPort");
    record.name = object.at("name");
    record.model = object.at("model");
    record.serial = object.at("serial");
    record.brand = model::brandFromRawText(object.at("brand").get<std::string>()).value();
    record.isRecorder = object.at("isRecorder");
    record.channels = object.at("channels");
    record.kind = object.at("kind");
    record.native = object.at("native");
    return record;
}

struct ScanOutcome {
    std::vector<Found> found;
    std::chrono::duration<double> elapsed{};
};

// The only way these tests start a scan: in a child process that has entered `space` and
// proved it is no longer in the test's own namespace.
std::optional<ScanOutcome> scanInside(const NetworkNamespace& space,
                                      std::chrono::duration<double> timeout)
{
    std::string error;
    const auto out = space.runInside(
        [timeout] {
            const auto start = std::chrono::steady_clock::now();
            const auto found = Discovery::scan(timeout);
            const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
            nlohmann::json list = nlohmann::json::array();
            for (const auto& record : found)
                list.push_back(toJSON(record));
            return nlohmann::json{{"found", list}, {"elapsed", elapsed.count()}}.dump();
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(timeout) + 20s, error);
    if (!out) {
        ADD_FAILURE() << "scan inside " << space.name() << ": " << error;
        return std::nullopt;
    }
    const auto document = nlohmann::json::parse(*out);
    ScanOutcome outcome;
    for (const auto& item : document.at("found"))
        outcome.found.push_back(fromJSON(item));
    outcome.elapsed = std::chrono::duration<double>(document.at("elapsed").get<double>());
    return outcome;
}

std::string pythonProgram()
{
    return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "/bin/python3";
}

struct Datagram {
    int port = 0;
    std::string to;
    std::string from;
    std::string data;
};

std::vector<Datagram> readLog(const std::filesystem::path& path)
{
    std::vector<Datagram> datagrams;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const auto entry = nlohmann::json::parse(line);
        std::vector<std::uint8_t> bytes;
        EXPECT_TRUE(crypto::base64Decode(entry.at("data").get<std::string>(), bytes));
        datagrams.push_back({entry.at("port"), entry.at("to"), entry.at("from"),
                             std::string(bytes.begin(), bytes.end())});
    }
    return datagrams;
}

// A scanning namespace and a device namespace joined by a veth pair, the devices answering
// from their own addresses on the far side.
constexpr const char* kDeviceSideMAC = "02:00:5e:10:00:02";

class ScanLab
{
public:
    // `scanner` and `devices` are "address/prefix"; `anyAddress` lists prefixes that the device
    // side accepts as local (so that the sweep's probes to every address arrive there).
    ScanLab(const std::string& scanner, const std::string& devices, const std::string& broadcast,
            const std::vector<std::string>& deviceAddresses,
            const std::vector<std::string>& anyAddress)
        : m_scanner("scan"), m_devices("dev"), m_broadcast(broadcast),
          m_interface(devices.substr(0, devices.find('/')))
    {
        test::connectVeth(m_scanner, "kst0", m_devices, "kst1");
        m_scanner.ip({"link", "set", "lo", "up"});
        m_scanner.ip({"addr", "add", scanner, "brd", "+", "dev", "kst0"});
        m_devices.ip({"link", "set", "lo", "up"});
        m_devices.ip({"addr", "add", devices, "brd", "+", "dev", "kst1"});
        m_devices.ip({"link", "set", "kst1", "address", kDeviceSideMAC});
        const auto prefix = devices.substr(devices.find('/'));
        for (const auto& address : deviceAddresses) {
            m_devices.ip({"addr", "add", address + prefix, "dev", "kst1"});
        }
        for (const auto& range : anyAddress) {
            m_devices.ip({"route", "add", "local", range, "dev", "lo"});
        }
        m_scanner.ip({"link", "set", "kst0", "up"});
        m_devices.ip({"link", "set", "kst1", "up"});
    }

    const NetworkNamespace& scanner() const { return m_scanner; }

    // Makes the scanner side know the link address of every host from `first` to `last`
    // (dotted, same /24 or wider) without asking: probes to them leave at once instead of
    // waiting for address resolution, whose timing on a loaded machine is no part of a test.
    void knowNeighbours(const std::string& first, const std::string& last)
    {
        const auto batch = m_folder.path() / "neighbours";
        {
            std::ofstream out(batch);
            for (auto host = Discovery::ipKey(first); host <= Discovery::ipKey(last); ++host) {
                out << "neigh replace " << Discovery::ipString(host) << " lladdr " << kDeviceSideMAC
                    << " dev kst0 nud permanent\n";
            }
        }
        m_scanner.ip({"-batch", batch.string()});
    }

    // Starts the responders for `devices` (see responders.py) and waits until they listen.
    void startResponders(const nlohmann::json& devices)
    {
        const nlohmann::json config = {{"interface", m_interface},
                                       {"broadcast", m_broadcast},
                                       {"fixtures", KESTRIN_FIXTURES_DIR},
                                       {"log", (m_folder.path() / "log.jsonl").string()},
                                       {"devices", devices}};
        const auto configPath = m_folder.path() / "config.json";
        std::ofstream(configPath) << config.dump();
        m_responders = std::make_unique<test::BackgroundProcess>(m_devices.command(
            {pythonProgram(), std::string(KESTRIN_SOURCE_DIR) + "/tests/discovery/responders.py",
             configPath.string()}));
        ASSERT_TRUE(m_responders->waitForLine("ready", 10s)) << m_responders->output();
    }

    // Stops the responders, once their log has stopped growing, and returns every datagram
    // they received. Waiting for quiet keeps a busy machine's late delivery from looking like
    // a probe that was never sent.
    std::vector<Datagram> received()
    {
        const auto log = m_folder.path() / "log.jsonl";
        const auto giveUp = std::chrono::steady_clock::now() + 15s;
        std::uintmax_t size = std::filesystem::file_size(log);
        auto lastChange = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() < giveUp &&
               std::chrono::steady_clock::now() - lastChange < 1s) {
            std::this_thread::sleep_for(100ms);
            const auto now = std::filesystem::file_size(log);
            if (now != size) {
                size = now;
                lastChange = std::chrono::steady_clock::now();
            }
        }
        EXPECT_EQ(m_responders->stop(), 0) << "responders failed";
        return readLog(log);
    }

private:
    NetworkNamespace m_scanner;
    NetworkNamespace m_devices;
    std::string m_broadcast;
    std::string m_interface;
    test::TemporaryFolder m_folder;
    std::unique_ptr<test::BackgroundProcess> m_responders;
};

#define SKIP_WITHOUT_NAMESPACES()                                                                  \
    do {                                                                                           \
        if (const auto reason = test::networkNamespacesUnavailable()) {                            \
            GTEST_SKIP() << "SKIPPED: " << *reason;                                                \
        }                                                                                          \
    } while (false)

TEST(DiscoveryScanTest, GuardRefusesOutsideItsNamespace)
{
    SKIP_WITHOUT_NAMESPACES();
    NetworkNamespace space("guard");
    EXPECT_FALSE(space.contains());
    std::string error;
    const auto inside =
        space.runInside([&] { return space.contains() ? "in" : "out"; }, 10s, error);
    ASSERT_TRUE(inside.has_value()) << error;
    EXPECT_EQ(*inside, "in");

    // Once the namespace is gone the child cannot enter it, and must not run the body where
    // it stands (the test's own namespace).
    test::TemporaryFolder folder;
    const auto marker = folder.path() / "ran";
    space.remove();
    const auto refused = space.runInside(
        [&] {
            std::ofstream(marker) << "ran";
            return std::string("ran");
        },
        10s, error);
    EXPECT_FALSE(refused.has_value());
    EXPECT_NE(error.find("REFUSED"), std::string::npos) << error;
    EXPECT_FALSE(std::filesystem::exists(marker));
}

constexpr const char* kWSDFixture = "onvif/wsd_probematch_ipcam_631ga_no_types.xml";
constexpr const char* kDHIPFixture = "dahua/dhip_notifyDevInfo_ipc-b54ir-z4e-s3.json";
constexpr const char* kDVRFixture = "hikvision/sadp_dvr_ds-7804hqh-k1_probematch_truncated.xml";
constexpr const char* kCameraFixture = "hikvision/sadp_ds-2cd5026efwd-a_probematch_truncated.xml";

bool isMulticast(const std::string& address)
{
    return Discovery::ipKey(address) >> 28 == 0xE;
}

std::string between(const std::string& text, const std::string& open, const std::string& close)
{
    const auto start = text.find(open);
    if (start == std::string::npos) return {};
    const auto end = text.find(close, start + open.size());
    if (end == std::string::npos) return {};
    return text.substr(start + open.size(), end - start - open.size());
}

void expectFound(const std::vector<Found>& actual, const std::vector<Found>& expected)
{
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].host);
        EXPECT_EQ(actual[i].host, expected[i].host);
        EXPECT_EQ(actual[i].httpPort, expected[i].httpPort);
        EXPECT_EQ(actual[i].name, expected[i].name);
        EXPECT_EQ(actual[i].model, expected[i].model);
        EXPECT_EQ(actual[i].serial, expected[i].serial);
        EXPECT_EQ(actual[i].brand, expected[i].brand);
        EXPECT_EQ(actual[i].isRecorder, expected[i].isRecorder);
        EXPECT_EQ(actual[i].channels, expected[i].channels);
        EXPECT_EQ(actual[i].kind, expected[i].kind);
        EXPECT_EQ(actual[i].native, expected[i].native);
    }
}

TEST(DiscoveryScanTest, FindsAndMergesDevicesOfAllThreeProtocolsOnASlash24)
{
    SKIP_WITHOUT_NAMESPACES();
    // Everything from .2 up is local on the device side, .1 (the scanner) is not: so every
    // probe of the sweep lands at the responders and can be counted there.
    ScanLab lab("198.51.100.1/24", "198.51.100.2/24", "198.51.100.255",
                {"198.51.100.9", "198.51.100.10", "198.51.100.20", "198.51.100.30", "198.51.100.40",
                 "198.51.100.50"},
                {"198.51.100.2/31", "198.51.100.4/30", "198.51.100.8/29", "198.51.100.16/28",
                 "198.51.100.32/27", "198.51.100.64/26", "198.51.100.128/25"});
    const nlohmann::json devices = {
        {{"address", "198.51.100.9"}, {"sadp", {{"fixture", kDVRFixture}}}},
        // A Dahua recorder that also answers WS-Discovery; its DHIP machine name is just the
        // serial number, so the merged record takes the WS-Discovery name.
        {{"address", "198.51.100.10"},
         {"dhip",
          {{"fixture", kDHIPFixture},
           {"set",
            {{"DeviceClass", "NVR"},
             {"DeviceType", "DHI-NVR4108HS-8P-4KS2"},
             {"RemoteVideoInputChannels", 8},
             {"VideoInputChannels", 0}}}}},
         {"wsd",
          {{"fixture", kWSDFixture},
           {"scopes", "onvif://www.onvif.org/type/NetworkVideoTransmitter "
                      "onvif://www.onvif.org/name/Yard%20Recorder "
                      "onvif://www.onvif.org/hardware/DHI-NVR4108HS-8P-4KS2"}}}},
        {{"address", "198.51.100.20"}, {"sadp", {{"fixture", kCameraFixture}}}},
        {{"address", "198.51.100.30"},
         {"wsd",
          {{"fixture", kWSDFixture},
           {"scopes", "onvif://www.onvif.org/name/Porch%20Camera "
                      "onvif://www.onvif.org/hardware/631GA"}}}},
        // Announces its service on the unspecified address: listed under the sender.
        {{"address", "198.51.100.40"},
         {"wsd",
          {{"fixture", kWSDFixture}, {"xaddrs", "http://0.0.0.0:8080/onvif/device_service"}}}},
        // An indoor monitor: answers, but is no video source.
        {{"address", "198.51.100.50"},
         {"dhip", {{"fixture", kDHIPFixture}, {"set", {{"DeviceClass", "VTH5221D"}}}}}},
    };
    lab.knowNeighbours("198.51.100.2", "198.51.100.254");
    lab.startResponders(devices);
    const auto outcome = scanInside(lab.scanner(), 1.5s);
    const auto datagrams = lab.received();
    ASSERT_TRUE(outcome.has_value());

    const auto record = [](std::string host, int port, std::string name, std::string model,
                           std::string serial, Brand brand, bool recorder, int channels,
                           std::string kind, bool native) {
        Found found;
        found.host = std::move(host);
        found.httpPort = port;
        found.name = std::move(name);
        found.model = std::move(model);
        found.serial = std::move(serial);
        found.brand = brand;
        found.isRecorder = recorder;
        found.channels = channels;
        found.kind = std::move(kind);
        found.native = native;
        return found;
    };
    expectFound(
        outcome->found,
        {
            record("198.51.100.9", 80, "", "DS-7804HQH-K1",
                   "DS-7804HQH-K10420190822CCCHD53257168WCVU", Brand::hikvision, true, 9,
                   "Recorder", true),
            record("198.51.100.10", 80, "Yard Recorder", "DHI-NVR4108HS-8P-4KS2", "CC10BD8PAGCF779",
                   Brand::dahua, true, 8, "Recorder", true),
            record("198.51.100.20", 80, "", "DS-2CD5026EFWD-A",
                   "DS-2CD5026EFWD-A20171214AACH147955970", Brand::hikvision, false, 1, "Camera",
                   true),
            record("198.51.100.30", 80, "Porch Camera", "631GA", "", Brand::onvif, false, 0,
                   "Camera", false),
            record("198.51.100.40", 8080, "IPCAM", "", "", Brand::onvif, false, 0, "Camera", false),
        });

    // What went out: two passes of the five probes, then one unicast probe per other host.
    std::multiset<std::string> sweep;
    std::vector<std::string> wsdProbes;
    std::vector<std::string> dhip;
    std::vector<std::string> sadp;
    std::set<std::string> messageIDs;
    for (const auto& datagram : datagrams) {
        EXPECT_EQ(datagram.from, "198.51.100.1");
        if (datagram.port == 3702) {
            messageIDs.insert(between(datagram.data, "<w:MessageID>", "</w:MessageID>"));
            if (isMulticast(datagram.to)) {
                EXPECT_EQ(datagram.to, "239.255.255.250");
                wsdProbes.push_back(between(datagram.data, "<d:Types>", "</d:Types>"));
            } else {
                sweep.insert(datagram.to);
            }
        } else if (datagram.port == 37810) {
            dhip.push_back(datagram.to);
            EXPECT_EQ(datagram.data.size(), 91u);
        } else if (datagram.port == 37020) {
            EXPECT_EQ(datagram.to, "239.255.255.250");
            sadp.push_back(between(datagram.data, "<Uuid>", "</Uuid>"));
        }
    }
    EXPECT_EQ(sweep.size(), 253u);
    for (std::uint32_t host = 2; host <= 254; ++host) {
        EXPECT_EQ(sweep.count("198.51.100." + std::to_string(host)), 1u) << host;
    }
    EXPECT_EQ(wsdProbes, (std::vector<std::string>{"dn:NetworkVideoTransmitter", "tds:Device",
                                                   "dn:NetworkVideoTransmitter", "tds:Device"}));
    // Each multicast probe has its own MessageID; the sweep shares one.
    EXPECT_EQ(messageIDs.size(), 5u);
    for (const auto& id : messageIDs) {
        EXPECT_TRUE(id.starts_with("uuid:")) << id;
        EXPECT_EQ(id, text::toLowerASCII(id));
    }
    EXPECT_EQ(std::multiset<std::string>(dhip.begin(), dhip.end()),
              (std::multiset<std::string>{"239.255.255.251", "239.255.255.251", "198.51.100.255",
                                          "198.51.100.255"}));
    ASSERT_EQ(sadp.size(), 2u);
    EXPECT_NE(sadp[0], sadp[1]);
    EXPECT_EQ(sadp[0], text::toUpperASCII(sadp[0]));
}

TEST(DiscoveryScanTest, SendsNoSweepOnASlash16)
{
    SKIP_WITHOUT_NAMESPACES();
    ScanLab lab("198.18.0.1/16", "198.18.0.2/16", "198.18.255.255", {"198.18.7.9", "198.18.7.10"},
                {});
    lab.startResponders({
        {{"address", "198.18.7.9"}, {"sadp", {{"fixture", kCameraFixture}}}},
        {{"address", "198.18.7.10"}, {"wsd", {{"fixture", kWSDFixture}}}},
    });
    const auto outcome = scanInside(lab.scanner(), 1s);
    const auto datagrams = lab.received();
    ASSERT_TRUE(outcome.has_value());
    ASSERT_EQ(outcome->found.size(), 2u);
    EXPECT_EQ(outcome->found[0].host, "198.18.7.9");
    EXPECT_EQ(outcome->found[1].host, "198.18.7.10");
    std::size_t unicast = 0;
    std::size_t total = 0;
    for (const auto& datagram : datagrams) {
        ++total;
        if (datagram.port == 3702 && !isMulticast(datagram.to)) ++unicast;
    }
    EXPECT_EQ(unicast, 0u);
    EXPECT_EQ(total, 10u); // the two passes of five probes
}

TEST(DiscoveryScanTest, ReturnsAtOnceWithOnlyLoopbackAndLinkLocal)
{
    SKIP_WITHOUT_NAMESPACES();
    ScanLab lab("169.254.7.1/16", "169.254.7.2/16", "169.254.255.255", {}, {});
    lab.startResponders({{{"address", "169.254.7.2"}, {"wsd", {{"fixture", kWSDFixture}}}}});
    const auto outcome = scanInside(lab.scanner(), 5s);
    const auto datagrams = lab.received();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(outcome->found.empty());
    EXPECT_LT(outcome->elapsed, 1s);
    EXPECT_TRUE(datagrams.empty());
}

// Linux charges a datagram waiting for address resolution to its socket's send buffer, for
// as long as resolution takes (seconds for a silent address). Probes to the silent first half
// of the subnet must not crowd out those to the live second half.
TEST(DiscoveryScanTest, SilentAddressesDoNotStarveTheRestOfTheSweep)
{
    SKIP_WITHOUT_NAMESPACES();
    // .128 to .254 are live (and known to the scanner side); nobody answers address
    // resolution for .2 to .127, like the empty addresses of a real network.
    ScanLab lab("198.51.100.1/24", "198.51.100.200/24", "198.51.100.255", {},
                {"198.51.100.128/25"});
    lab.knowNeighbours("198.51.100.128", "198.51.100.254");
    lab.startResponders(nlohmann::json::array());
    const auto outcome = scanInside(lab.scanner(), 0.5s);
    const auto datagrams = lab.received();
    ASSERT_TRUE(outcome.has_value());
    std::multiset<std::string> swept;
    for (const auto& datagram : datagrams) {
        if (datagram.port == 3702 && !isMulticast(datagram.to)) swept.insert(datagram.to);
    }
    EXPECT_EQ(swept.size(), 127u);
    for (int host = 128; host <= 254; ++host) {
        EXPECT_EQ(swept.count("198.51.100." + std::to_string(host)), 1u) << host;
    }
}

// The largest swept subnet: 1021 probes leave a non-blocking socket back to back, and none may
// be lost to a full send buffer.
TEST(DiscoveryScanTest, SweepsEveryOtherAddressOfASlash22)
{
    SKIP_WITHOUT_NAMESPACES();
    ScanLab lab("198.51.100.1/22", "198.51.100.2/22", "198.51.103.255", {},
                {"198.51.100.2/31", "198.51.100.4/30", "198.51.100.8/29", "198.51.100.16/28",
                 "198.51.100.32/27", "198.51.100.64/26", "198.51.100.128/25", "198.51.101.0/24",
                 "198.51.102.0/23"});
    lab.knowNeighbours("198.51.100.2", "198.51.103.254");
    lab.startResponders(nlohmann::json::array());
    const auto outcome = scanInside(lab.scanner(), 0.5s);
    const auto datagrams = lab.received();
    ASSERT_TRUE(outcome.has_value());
    std::set<std::string> swept;
    std::size_t unicast = 0;
    for (const auto& datagram : datagrams) {
        if (datagram.port != 3702 || isMulticast(datagram.to)) continue;
        ++unicast;
        swept.insert(datagram.to);
    }
    EXPECT_EQ(unicast, 1021u);
    EXPECT_EQ(swept.size(), 1021u);
    EXPECT_EQ(swept.count("198.51.100.1"), 0u);
    EXPECT_EQ(swept.count("198.51.100.0"), 0u);
    EXPECT_EQ(swept.count("198.51.103.255"), 0u);
}

} // namespace
} // namespace kestrin::discovery
