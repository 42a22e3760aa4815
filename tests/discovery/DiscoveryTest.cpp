/*
 * Checks the parts of discovery that need no network: turning one received datagram into device
 * records, merging and ordering the records of many answers, reading dotted addresses and guessing
 * a brand from text. No scan is started; datagrams come from fixture files or from small builders
 * that wrap a few fields in the framing of a protocol. The parser tests hand tables of cases to
 * one shared checker, which compares whole records in order. The merge and order tests build
 * records directly and pass them through Discovery::Results, adding first and then reading the
 * ordered list.
 */
#include "discovery/Discovery.h"
#include "model/ChannelList.h"

#include "support/Fixtures.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace kestrin::discovery {

// Found is compared whole; show every field when it differs.
void PrintTo(const Discovery::Found& f, std::ostream* os)
{
    *os << "{" << f.host << ":" << f.httpPort << " name=\"" << f.name << "\" model=\"" << f.model
        << "\" serial=\"" << f.serial << "\" brand=" << model::rawText(f.brand)
        << " recorder=" << f.isRecorder << " channels=" << f.channels << " kind=\"" << f.kind
        << "\" native=" << f.native << "}";
}

namespace {

using Found = Discovery::Found;
using model::Brand;

// A DHIP answer: the 32-byte header the devices send, then `json`.
std::string dhip(const std::string& json)
{
    // The header starts out all zero, so only the bytes set below carry a value: the header size
    // in byte 0, the magic in bytes 4 to 7, and the JSON length twice.
    std::string header(32, '\0');
    header[0] = 32;
    header.replace(4, 4, "DHIP");
    const auto length = static_cast<std::uint32_t>(json.size());
    // Writes the length low byte first at offsets 16 and 24. For 300 bytes of JSON (0x12C), bytes
    // 16 and 24 become 0x2C, bytes 17 and 25 become 0x01, and the rest stay 0. An empty payload
    // gives a length of 0, which is the "header only" case.
    for (int i = 0; i < 4; ++i) {
        header[static_cast<std::size_t>(16 + i)] = static_cast<char>((length >> (8 * i)) & 0xFF);
        header[static_cast<std::size_t>(24 + i)] = static_cast<char>((length >> (8 * i)) & 0xFF);
    }
    return header + json;
}

// Puts raw JSON members inside params.deviceInfo. The caller supplies the quotes and the commas
// between members, with no comma at the end; an empty string gives an empty deviceInfo object,
// which is still valid JSON.
std::string deviceInfo(const std::string& fields)
{
    // The opening text leaves three objects open (root, params, deviceInfo), and the three braces
    // at the end close them.
    return R"({"method":"client.notifyDevInfo","params":{"deviceInfo":{)" + fields + "}}}";
}

// A WS-Discovery ProbeMatches envelope, shaped like the ones cameras send, holding one
// ProbeMatch per (XAddrs, Scopes) pair.
std::string probeMatches(const std::vector<std::pair<std::string, std::string>>& matches)
{
    std::string body;
    // The strings go in unescaped, so a caller must not pass a bare ampersand or angle bracket
    // unless it wants broken XML. Either string may hold several entries separated by spaces. The
    // endpoint address is the same in every match, so the case with two matches also shows that a
    // shared endpoint address does not collapse them into one record.
    for (const auto& [xaddrs, scopes] : matches) {
        body += "<d:ProbeMatch><a:EndpointReference><a:Address>urn:uuid:1</a:Address>"
                "</a:EndpointReference><d:Types>dn:NetworkVideoTransmitter</d:Types>"
                "<d:Scopes>" +
                scopes + "</d:Scopes><d:XAddrs>" + xaddrs +
                "</d:XAddrs><d:MetadataVersion>1</d:MetadataVersion></d:ProbeMatch>";
    }
    // The envelope binds the s, a and d prefixes that the elements use; without these declarations
    // a namespace-aware parser would reject the text.
    return R"(<?xml version="1.0" encoding="UTF-8"?>)"
           R"(<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope")"
           R"( xmlns:a="http://schemas.xmlsoap.org/ws/2004/08/addressing")"
           R"( xmlns:d="http://schemas.xmlsoap.org/ws/2005/04/discovery">)"
           "<s:Header><a:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches"
           "</a:Action></s:Header><s:Body><d:ProbeMatches>" +
           body + "</d:ProbeMatches></s:Body></s:Envelope>";
}

// Builds an expected record from positional arguments. Name, model and serial are neighbouring
// strings, and recorder and channels convert into each other silently, so a swapped pair still
// compiles and shows up only as a failing comparison.
Found make(std::string host, int port, std::string name, std::string model, std::string serial,
           Brand brand, bool recorder, int channels, std::string kind, bool native)
{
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
}

// One row of a parser table. The datagram is a std::string because a DHIP header contains zero
// bytes, which a C string would end at. The source is the sender's address, and an empty expected
// list means that the datagram must give no record at all.
struct ParseCase {
    const char* name;
    std::string datagram;
    std::string source;
    std::vector<Found> expected;
};

// Runs each case through Discovery::parse and names the failing one in the trace. A wrong record
// count ends this function, so later cases of that table are not tried, while the calling test
// itself carries on after the call.
void checkParseCases(const std::vector<ParseCase>& cases)
{
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto found = Discovery::parse(c.datagram, c.source);
        // Must stay a fatal check: the loop below indexes the expected list by the position in the
        // found list and would read past its end if the sizes differed.
        ASSERT_EQ(found.size(), c.expected.size());
        for (std::size_t i = 0; i < found.size(); ++i) {
            // Relies on the equality operator of Found, so the order of records matters as well as
            // their fields. The printer is found through the namespace of Discovery, which is why
            // PrintTo stands outside the unnamed namespace.
            EXPECT_EQ(found[i], c.expected[i]) << testing::PrintToString(found[i]);
        }
    }
}

// Pins the DHIP rules. A recorder class in either letter case, or a remote channel count above
// zero, makes a recorder, and remote and local channels are added: 4 remote and 1 local give 5.
// Two counts of 2147483647 stop at 2147483647 instead of wrapping. A missing or wrong-typed port
// becomes 80, and a missing or unusable address becomes the sender's.
TEST(DiscoveryTest, ParsesDahuaSearchAnswers)
{
    const std::string camera = test::readFixture("dahua/dhip_notifyDevInfo_ipc-b54ir-z4e-s3.json");
    const std::string accessController =
        test::readFixture("dahua/dhip_notifyDevInfo_intelbras_ss3530_access_controller.json");
    // Differs from the addresses inside the payloads, so the host of a record tells whether it
    // came from the payload or from the sender.
    const std::string source = "10.0.0.5";
    // The malformed rows each break one thing. The header with a brace in byte 0 has the magic in
    // place and a closing brace after 32 bytes, so a parser that looked for the first brace
    // anywhere would start inside the header; the explicit length of 8 keeps its zero bytes. The
    // row without the magic carries well-formed JSON behind blanks, so only the missing magic can
    // cause the refusal.
    checkParseCases({
        {"real camera: machine name is only the serial",
         dhip(camera),
         source,
         {make("192.168.1.108", 80, "", "IPC-B54IR-Z4E-S3", "CC10BD8PAGCF779", Brand::dahua, false,
               1, "Camera", true)}},
        {"real access controller (Intelbras OEM)",
         dhip(accessController),
         source,
         {make("192.168.3.175", 80, "", "SS 3530 MF FACE W", "K3LJ3400209RH", Brand::dahua, false,
               1, "Camera", true)}},
        {"recorder class with remote channels",
         dhip(deviceInfo(R"("DeviceClass":"NVR","DeviceType":"DHI-NVR4108HS","HttpPort":8080,)"
                         R"("MachineName":"Yard","SerialNo":"X1","RemoteVideoInputChannels":8,)"
                         R"("IPv4Address":{"IPAddress":"192.168.1.20"})")),
         source,
         {make("192.168.1.20", 8080, "Yard", "DHI-NVR4108HS", "X1", Brand::dahua, true, 8,
               "Recorder", true)}},
        {"recorder class in lower case, no channels",
         dhip(deviceInfo(R"("DeviceClass":"hcvr")")),
         source,
         {make(source, 80, "", "", "", Brand::dahua, true, 0, "Recorder", true)}},
        {"camera class with remote channels counts as recorder",
         dhip(deviceInfo(R"("DeviceClass":"IPC","RemoteVideoInputChannels":4,)"
                         R"("VideoInputChannels":1)")),
         source,
         {make(source, 80, "", "", "", Brand::dahua, true, 5, "Recorder", true)}},
        {"door station",
         dhip(deviceInfo(R"("DeviceClass":"VTO2000A","DeviceType":"DHI-VTO2000A",)"
                         R"("VideoInputChannels":1)")),
         source,
         {make(source, 80, "", "DHI-VTO2000A", "", Brand::dahua, false, 1, "Door station", true)}},
        {"thermal camera",
         dhip(deviceInfo(R"("DeviceClass":"TPC-BF5421")")),
         source,
         {make(source, 80, "", "", "", Brand::dahua, false, 0, "Thermal camera", true)}},
        {"indoor monitor gives no record",
         dhip(deviceInfo(R"("DeviceClass":"vth5221d","IPv4Address":{"IPAddress":"1.2.3.4"})")),
         source,
         {}},
        {"address that is not IPv4 falls back to the sender",
         dhip(deviceInfo(R"("IPv4Address":{"IPAddress":"fe80::1"})")),
         source,
         {make(source, 80, "", "", "", Brand::dahua, false, 0, "Camera", true)}},
        {"wrong-typed values count as missing",
         dhip(deviceInfo(R"("HttpPort":"8080","SerialNo":5,"MachineName":"Hall",)"
                         R"("VideoInputChannels":"2","IPv4Address":"192.168.1.9")")),
         source,
         {make(source, 80, "Hall", "", "", Brand::dahua, false, 0, "Camera", true)}},
        {"channel counts beyond int do not overflow",
         dhip(deviceInfo(
             R"("RemoteVideoInputChannels":2147483647,"VideoInputChannels":2147483647)")),
         source,
         {make(source, 80, "", "", "", Brand::dahua, true, 2147483647, "Recorder", true)}},
        {"JSON must start after the header",
         std::string("{\0\0\0DHIP", 8) + std::string(24, '\0') + "}",
         source,
         {}},
        {"no deviceInfo", dhip(R"({"method":"x","params":{"mac":"1"}})"), source, {}},
        {"not JSON", dhip("{nonsense}"), source, {}},
        {"header only", dhip(""), source, {}},
        {"JSON without the DHIP magic",
         "                                " + deviceInfo(""),
         source,
         {}},
    });
}

// Pins the SADP rules. A serial or a description is enough to accept an answer, but an address
// alone is not. The model comes from DeviceDescription, or from DeviceType when that is absent.
// Captures cut off before their end must still give a full record.
TEST(DiscoveryTest, ParsesHikvisionSADPAnswers)
{
    const std::string source = "10.0.0.7";
    // Wraps the given elements in a minimal answer, so each case shows only the fields it is
    // about. The result is well-formed, unlike the truncated captures.
    const auto sadp = [](const std::string& inner) {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ProbeMatch><Uuid>A</Uuid>"
               "<Types>inquiry</Types>" +
               inner + "</ProbeMatch>";
    };
    // The model prefix decides some recorders without help from the channel counts: a DS-7 or DS-9
    // model is a recorder even with 0 channels, in lower case too, while a DS-2 model with one
    // analog channel stays a camera. The address 0.0.0.0.0 has five pieces, so it is not IPv4 and
    // the sender's address is used; a port that is not a number becomes 80.
    checkParseCases({
        {"real camera (truncated capture)",
         test::readFixture("hikvision/sadp_ds-2cd5026efwd-a_probematch_truncated.xml"),
         source,
         {make("192.168.66.24", 80, "", "DS-2CD5026EFWD-A", "DS-2CD5026EFWD-A20171214AACH147955970",
               Brand::hikvision, false, 1, "Camera", true)}},
        {"real DVR with analog and digital channels",
         test::readFixture("hikvision/sadp_dvr_ds-7804hqh-k1_probematch_truncated.xml"),
         source,
         {make("192.168.1.227", 80, "", "DS-7804HQH-K1", "DS-7804HQH-K10420190822CCCHD53257168WCVU",
               Brand::hikvision, true, 9, "Recorder", true)}},
        {"real EZVIZ camera",
         test::readFixture("hikvision/sadp_ezviz_cs-c6tc-32wfr_probematch.xml"),
         source,
         {make("172.20.20.100", 80, "", "CS-C6TC-32WFR", "CS-C6TC-32WFR0120170327CCCH738231995",
               Brand::hikvision, false, 1, "Camera", true)}},
        {"DS-2 camera with one analog channel",
         sadp("<DeviceDescription>DS-2CD2146G2-ISU</DeviceDescription><HttpPort>8081</HttpPort>"
              "<IPv4Address>192.168.1.64</IPv4Address><AnalogChannelNum>1</AnalogChannelNum>"),
         source,
         {make("192.168.1.64", 8081, "", "DS-2CD2146G2-ISU", "", Brand::hikvision, false, 1,
               "Camera", true)}},
        {"DS-7 recorder without channels is still a recorder",
         sadp("<DeviceDescription>ds-7608NXI-I2</DeviceDescription><DeviceSN>S1</DeviceSN>"
              "<IPv4Address>192.168.1.65</IPv4Address><DigitalChannelNum>0</DigitalChannelNum>"),
         source,
         {make("192.168.1.65", 80, "", "ds-7608NXI-I2", "S1", Brand::hikvision, true, 0, "Recorder",
               true)}},
        {"DS-9 recorder",
         sadp("<DeviceSN>S2</DeviceSN><DeviceType>DS-9632NI-I8</DeviceType>"
              "<IPv4Address>192.168.1.66</IPv4Address>"),
         source,
         {make("192.168.1.66", 80, "", "DS-9632NI-I8", "S2", Brand::hikvision, true, 0, "Recorder",
               true)}},
        {"address that is not IPv4, port that is not a number",
         sadp("<DeviceSN>S3</DeviceSN><IPv4Address>0.0.0.0.0</IPv4Address>"
              "<HttpPort>eighty</HttpPort>"),
         source,
         {make(source, 80, "", "", "S3", Brand::hikvision, false, 0, "Camera", true)}},
        {"address without serial or description is not SADP",
         sadp("<IPv4Address>192.168.1.67</IPv4Address>"),
         source,
         {}},
    });
}

TEST(DiscoveryTest, ParsesWSDiscoveryProbeMatches)
{
    const std::string source = "192.168.1.50";
    // Ends in a space so that a case can append further scopes directly; without it the next scope
    // would run into this one.
    const std::string nvt = "onvif://www.onvif.org/type/NetworkVideoTransmitter ";
    checkParseCases({
        {"real camera: capitalised scope keywords still give the name, as sent",
         test::readFixture("onvif/wsd_probematch_ipcam_631ga_no_types.xml"),
         "192.168.1.104",
         {make("192.168.1.104", 80, "IPCAM", "", "", Brand::onvif, false, 0, "Camera", false)}},
        {"hardware keyword in capitals",
         probeMatches({{"http://192.168.1.52/onvif/device_service",
                        nvt + "onvif://www.onvif.org/NAME/Hall%20Door "
                              "onvif://www.onvif.org/Hardware/DH-NVR4104"}}),
         "192.168.1.52",
         {make("192.168.1.52", 80, "Hall Door", "DH-NVR4104", "", Brand::dahua, true, 0,
               "Recorder", false)}},
        {"IPv6 address first, IPv4 second",
         probeMatches({{"http://[fe80::1]/onvif/device_service "
                        "http://192.168.1.51:8000/onvif/device_service",
                        nvt + "onvif://www.onvif.org/name/Garage"}}),
         source,
         {make("192.168.1.51", 8000, "Garage", "", "", Brand::onvif, false, 0, "Camera", false)}},
        {"the sender's own address wins over an earlier one",
         probeMatches({{"http://10.1.1.1/a  http://192.168.1.50:81/b", nvt}}),
         source,
         {make(source, 81, "", "", "", Brand::onvif, false, 0, "Camera", false)}},
        {"only an IPv6 address: no record",
         probeMatches({{"http://[fe80::1]/onvif/device_service", nvt}}),
         source,
         {}},
        {"unusable address: no record", probeMatches({{"not-an-address", nvt}}), source, {}},
        {"unspecified address means the sender",
         probeMatches({{"http://0.0.0.0:8080/onvif/device_service", nvt}}),
         source,
         {make(source, 8080, "", "", "", Brand::onvif, false, 0, "Camera", false)}},
        {"percent-encoded name, recorder hardware, brand from hardware",
         probeMatches({{"http://192.168.1.50/onvif/device_service",
                        nvt + "onvif://www.onvif.org/name/Front%20Door "
                              "onvif://www.onvif.org/hardware/DHI-NVR5216-4KS2"}}),
         source,
         {make(source, 80, "Front Door", "DHI-NVR5216-4KS2", "", Brand::dahua, true, 0, "Recorder",
               false)}},
        {"generic name in capitals is dropped",
         probeMatches({{"http://192.168.1.50/", "onvif://www.onvif.org/name/IPC "
                                                "onvif://www.onvif.org/hardware/DS-2CD2143G0-I"}}),
         source,
         {make(source, 80, "", "DS-2CD2143G0-I", "", Brand::hikvision, false, 0, "Camera", false)}},
        {"name equal to the hardware is dropped, later scopes override earlier ones",
         probeMatches({{"http://192.168.1.50/", "onvif://www.onvif.org/name/Old "
                                                "onvif://www.onvif.org/hardware/IPC6322 "
                                                "onvif://www.onvif.org/name/IPC6322"}}),
         source,
         {make(source, 80, "", "IPC6322", "", Brand::onvif, false, 0, "Camera", false)}},
        {"malformed escape or bytes that are not UTF-8 give an empty name",
         probeMatches({{"http://192.168.1.50/", "onvif://www.onvif.org/name/Bad%2 "
                                                "onvif://www.onvif.org/hardware/%FF%FE"}}),
         source,
         {make(source, 80, "", "", "", Brand::onvif, false, 0, "Camera", false)}},
        {"brand from the scopes text",
         probeMatches({{"http://192.168.1.50/",
                        "onvif://www.onvif.org/name/Drive onvif://www.onvif.org/MAC/reolink"}}),
         source,
         {make(source, 80, "Drive", "", "", Brand::reolink, false, 0, "Camera", false)}},
        {"two matches in one answer",
         probeMatches({{"http://192.168.1.52/", "onvif://www.onvif.org/name/One"},
                       {"http://192.168.1.53/", "onvif://www.onvif.org/name/Two"}}),
         source,
         {make("192.168.1.52", 80, "One", "", "", Brand::onvif, false, 0, "Camera", false),
          make("192.168.1.53", 80, "Two", "", "", Brand::onvif, false, 0, "Camera", false)}},
        {"not XML", "<a><b></a>", source, {}},
        {"empty datagram", "", source, {}},
    });
}

// Pins how Results folds several answers for one host into one record. A native answer is the base
// whichever order the answers arrive in; between two answers of the same standing the first is the
// base. The other answer fills empty text fields, and a recorder flag on either side is kept.
TEST(DiscoveryTest, MergesAnswersForOneHostPreferringTheVendorProtocol)
{
    // This record and the next differ in port, model spelling, brand, channels and kind, so the
    // merged result shows which answer supplied each field.
    const Found dhipNVR = make("192.168.1.10", 80, "", "DHI-NVR4108HS", "S1", Brand::dahua, true, 8,
                               "Recorder", true);
    const Found wsdNVR = make("192.168.1.10", 8080, "Yard", "NVR4108HS", "", Brand::onvif, false, 0,
                              "Camera", false);
    const Found sadpCamera = make("192.168.1.20", 80, "", "DS-2CD2146G2-ISU", "S2",
                                  Brand::hikvision, false, 1, "Camera", true);
    // Has a name but no serial or channel count, the reverse of the SADP record above, so the
    // merged record needs both answers.
    const Found wsdCamera = make("192.168.1.20", 80, "Porch", "DS-2CD2146G2-ISU", "",
                                 Brand::hikvision, false, 0, "Camera", false);
    struct Case {
        const char* name;
        std::vector<Found> answers;
        Found expected;
    };
    // In the last two cases the kind stays "Camera" although the recorder flag becomes true, since
    // the kind is taken from the base record and not worked out again. In the last case port 80,
    // model A and 1 channel stay, while the empty name and serial are filled with B and S. An
    // onvif brand counts as a gap: the second WS-Discovery answer replaces it with a specific one.
    const Case cases[] = {
        {"DHIP then WS-Discovery: DHIP data, WS-Discovery name",
         {dhipNVR, wsdNVR},
         make("192.168.1.10", 80, "Yard", "DHI-NVR4108HS", "S1", Brand::dahua, true, 8, "Recorder",
              true)},
        {"WS-Discovery then DHIP: same result",
         {wsdNVR, dhipNVR},
         make("192.168.1.10", 80, "Yard", "DHI-NVR4108HS", "S1", Brand::dahua, true, 8, "Recorder",
              true)},
        {"a name from DHIP is kept",
         {[&] {
              // Changes a copy, because the other cases share dhipNVR and need its name to stay
              // empty.
              Found named = dhipNVR;
              named.name = "Main";
              return named;
          }(),
          wsdNVR},
         make("192.168.1.10", 80, "Main", "DHI-NVR4108HS", "S1", Brand::dahua, true, 8, "Recorder",
              true)},
        {"SADP camera gains the WS-Discovery name",
         {wsdCamera, sadpCamera},
         make("192.168.1.20", 80, "Porch", "DS-2CD2146G2-ISU", "S2", Brand::hikvision, false, 1,
              "Camera", true)},
        {"two WS-Discovery answers: the first stays, the second fills gaps",
         {make("192.168.1.30", 80, "", "", "", Brand::onvif, false, 0, "Camera", false),
          make("192.168.1.30", 81, "Gate", "M1", "", Brand::reolink, true, 0, "Recorder", false)},
         make("192.168.1.30", 80, "Gate", "M1", "", Brand::reolink, true, 0, "Camera", false)},
        {"a later vendor answer does not replace an earlier one",
         {make("192.168.1.40", 80, "", "A", "", Brand::dahua, false, 1, "Camera", true),
          make("192.168.1.40", 81, "B", "B", "S", Brand::hikvision, true, 4, "Recorder", true)},
         make("192.168.1.40", 80, "B", "A", "S", Brand::dahua, true, 1, "Camera", true)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Discovery::Results results;
        for (const auto& answer : c.answers)
            results.add(answer);
        const auto list = results.ordered();
        // Proves that the answers became one record, and guards the index below against an empty
        // list.
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0], c.expected) << testing::PrintToString(list[0]);
    }
}

TEST(DiscoveryTest, OrdersRecordersFirstThenByNumericAddress)
{
    Discovery::Results results;
    const auto add = [&](const char* host, bool recorder) {
        results.add(make(host, 80, "", "", "", Brand::onvif, recorder, 0,
                         recorder ? "Recorder" : "Camera", false));
    };
    add("192.168.1.10", false);
    add("192.168.1.9", false);
    add("192.168.1.200", true);
    add("10.0.0.2", false);
    add("192.168.1.30", true);
    add("9.255.255.255", false);
    std::vector<std::string> hosts;
    for (const auto& record : results.ordered())
        hosts.push_back(record.host);
    EXPECT_EQ(hosts, (std::vector<std::string>{"192.168.1.30", "192.168.1.200", "9.255.255.255",
                                               "10.0.0.2", "192.168.1.9", "192.168.1.10"}));
}

// Anyone on the network can answer a scan, as often and as verbosely as they like.
TEST(DiscoveryTest, ResultsAreBoundedInCountAndFieldSize)
{
    Discovery::Results results;
    // Has to be longer than kMaximumDeviceText, or the size checks below would pass without any
    // shortening.
    const std::string huge(40'000, 'x');
    for (std::uint32_t i = 0; i < 3000; ++i) {
        results.add(make(Discovery::ipString(0x0A000000 + i), 80, huge, huge, huge, Brand::onvif, true,
                         2'000'000'000, huge, false));
    }
    const auto list = results.ordered();
    ASSERT_EQ(list.size(), Discovery::Results::kMaximumRecords);
    for (const auto& record : list) {
        EXPECT_LE(record.name.size(), model::kMaximumDeviceText);
        EXPECT_LE(record.model.size(), model::kMaximumDeviceText);
        EXPECT_LE(record.serial.size(), model::kMaximumDeviceText);
        EXPECT_LE(record.kind.size(), model::kMaximumDeviceText);
        // Compared for equality, unlike the text sizes: 2,000,000,000 still fits in an int and
        // must come down to exactly the maximum.
        EXPECT_EQ(record.channels, model::kMaximumChannels);
    }
}

TEST(DiscoveryTest, ReadsDottedAddresses)
{
    struct Case {
        const char* text;
        bool isIPv4;
        std::uint32_t key;
    };
    const Case cases[] = {
        {"192.168.1.9", true, 0xC0A80109u},
        {"0.0.0.0", true, 0},
        {"255.255.255.255", true, 0xFFFFFFFFu},
        {"192..168.1.9", true, 0xC0A80109u}, // empty pieces are dropped
        {".10.0.0.1.", true, 0x0A000001u},
        {"192.168.001.0009", true, 0xC0A80109u},
        {"192.168.1", false, 0xC0A801u},
        {"192.168.1.9.7", false, 0xA8010907u}, // the key keeps the last four pieces
        {"192.168.1.256", false, 0xC0A80100u},
        {"192.168.1.x", false, 0xC0A80100u},
        {"192.168.1.-1", false, 0xC0A80100u},
        {"192.168.1.+1", false, 0xC0A80100u},
        {"192.168.1. 9", false, 0xC0A80100u},
        {"fe80::1", false, 0},
        {"", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Discovery::isIPv4(c.text), c.isIPv4);
        EXPECT_EQ(Discovery::ipKey(c.text), c.key);
    }
    // The reverse direction, including both ends of the range: the highest byte of the key is the
    // first piece.
    EXPECT_EQ(Discovery::ipString(0xC0A80109u), "192.168.1.9");
    EXPECT_EQ(Discovery::ipString(0), "0.0.0.0");
    EXPECT_EQ(Discovery::ipString(0xFFFFFFFFu), "255.255.255.255");
}

// Pins the keyword matching, which ignores letter case and falls back to Brand::onvif for unknown
// or empty text.
TEST(DiscoveryTest, GuessesTheBrandFromFreeText)
{
    struct Case {
        const char* text;
        Brand brand;
    };
    // Some texts contain keywords of more than one brand, so the order in which guessBrand tries
    // them is part of the result. The two HiLook rows show this: the same first word leads to
    // different brands depending on the model that follows.
    const Case cases[] = {
        {"Amcrest IP2M-841", Brand::dahua},
        {"DH-IPC-HDW2431T", Brand::dahua},
        {"LOREX N841", Brand::dahua},
        {"XVR5108C-X", Brand::dahua},
        {"HiLook IPC-HFW1230", Brand::dahua}, // "ipc-h" comes before the Hikvision row
        {"HiLook THC-B120", Brand::hikvision},
        {"ANNKE C500", Brand::hikvision},
        {"ds-7608nxi-i2", Brand::hikvision},
        {"IPC3614SR3-ADPF28", Brand::uniview},
        {"UNV IPC2122", Brand::uniview},
        {"Reolink RLC-810A", Brand::reolink},
        {"Axis P3245", Brand::onvif},
        {"custom", Brand::onvif},
        {"", Brand::onvif},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(guessBrand(c.text), c.brand);
    }
}

} // namespace
} // namespace kestrin::discovery
