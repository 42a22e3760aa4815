/*
 * Turns received discovery datagrams into device records and merges the records of one scan.
 * Discovery::parse tries the DHIP form first, JSON behind a fixed header, and hands what is not
 * DHIP to the XML branch, which tells SADP replies from WS-Discovery matches. The scan loop passes
 * each parsed record to Results::add, which bounds its fields and folds answers for the same host
 * into one, and finally calls ordered() for the sorted list. Parsing keeps no state between
 * datagrams; the map inside Results has no lock, so one thread at a time may use it.
 */
#include "discovery/Discovery.h"

#include "base/Text.h"
#include "base/URL.h"
#include "deviceapi/XNode.h"
#include "discovery/DiscoveryProbes.h"
#include "model/ChannelList.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>
#include <optional>

namespace kestrin::discovery {

namespace {

using Found = Discovery::Found;
using model::Brand;

constexpr std::string_view kRecorder = "Recorder";
constexpr std::string_view kCamera = "Camera";
constexpr std::string_view kDoorStation = "Door station";
constexpr std::string_view kThermalCamera = "Thermal camera";

// The search for the JSON text starts at this offset, so a '{' byte inside the binary header is
// not taken for its beginning.
constexpr std::size_t kDHIPHeaderSize = 32;

// The pieces are views into `text`, so the caller must keep that string alive while using them.
// "10..0.1" gives "10", "0" and "1".
std::vector<std::string_view> splitDropEmpty(std::string_view text, char separator)
{
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    // After a trailing separator `start` equals the size; substr is still valid there and yields
    // an empty piece, which is dropped.
    while (start <= text.size()) {
        const auto end = text.find(separator, start);
        const auto piece = text.substr(start, end == std::string_view::npos ? end : end - start);
        if (!piece.empty()) pieces.push_back(piece);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return pieces;
}

// A whole decimal number 0…255 (digits only, leading zeros allowed).
std::optional<std::uint32_t> octet(std::string_view piece)
{
    if (piece.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : piece) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit, so `value` is at most 255 before the next multiplication and a
        // long run of digits cannot overflow.
        if (value > 255) return std::nullopt;
    }
    return value;
}

// ---- DHIP -------------------------------------------------------------------------------

std::optional<int> jsonInt(const nlohmann::json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    // The library also reports unsigned numbers as integers, so this test must come first: a value
    // above the signed 64-bit range would change when read as int64_t. Strings and fractions fall
    // through and count as absent.
    if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<int>::max()))
            return std::nullopt;
        return static_cast<int>(value);
    }
    if (it->is_number_integer()) {
        const auto value = it->get<std::int64_t>();
        if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
            return std::nullopt;
        }
        return static_cast<int>(value);
    }
    return std::nullopt;
}

// A value of another type is treated like a missing key; without the type check,
// get<std::string>() would throw.
std::optional<std::string> jsonString(const nlohmann::json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Sum of two reported channel counts; devices are not trusted to keep it within an int.
int addChannels(int a, int b)
{
    // Adding in a wider type avoids signed overflow: 2147483647 + 1 becomes 2147483648 and is then
    // clamped back to 2147483647.
    const long long sum = static_cast<long long>(a) + b;
    return static_cast<int>(std::clamp<long long>(sum, std::numeric_limits<int>::min(),
                                                  std::numeric_limits<int>::max()));
}

// Separates "try another format" (notDHIP) from "understood, but unwanted" (skipped), so that a
// skipped device does not go on to the XML parser.
enum class DHIPOutcome { notDHIP, skipped, record };

// Fills `out` only when it returns `record`; with the other outcomes `out` is untouched.
DHIPOutcome parseDHIP(std::string_view datagram, std::string_view source, Found& out)
{
    // The size test comes first because substr(4, 4) throws when the datagram is shorter than four
    // bytes.
    if (datagram.size() <= kDHIPHeaderSize || datagram.substr(4, 4) != "DHIP") {
        return DHIPOutcome::notDHIP;
    }
    // The text runs from the first '{' after the header to the last '}', so padding or line ends
    // around the JSON do not make the parse fail.
    const auto open = datagram.find('{', kDHIPHeaderSize);
    const auto close = datagram.rfind('}');
    if (open == std::string_view::npos || close == std::string_view::npos || open >= close) {
        return DHIPOutcome::notDHIP;
    }
    // The final `false` turns exceptions off: broken JSON comes back as a discarded value, tested
    // next.
    const auto document =
        nlohmann::json::parse(datagram.substr(open, close - open + 1), nullptr, false);
    if (document.is_discarded() || !document.is_object()) return DHIPOutcome::notDHIP;
    const auto params = document.find("params");
    if (params == document.end() || !params->is_object()) return DHIPOutcome::notDHIP;
    const auto infoIt = params->find("deviceInfo");
    if (infoIt == params->end() || !infoIt->is_object()) return DHIPOutcome::notDHIP;
    const nlohmann::json& info = *infoIt;

    const std::string deviceClass =
        text::toUpperASCII(jsonString(info, "DeviceClass").value_or(""));
    // Indoor monitors answer the search too, but they are screens, not video sources.
    if (deviceClass.starts_with("VTH")) return DHIPOutcome::skipped;

    Found record;
    // The sender's address is the fallback; the reported one replaces it only when it reads as
    // dotted IPv4, as the host is the merge key.
    record.host = std::string(source);
    if (const auto ipv4 = info.find("IPv4Address"); ipv4 != info.end() && ipv4->is_object()) {
        const auto address = jsonString(*ipv4, "IPAddress");
        if (address && Discovery::isIPv4(*address)) record.host = *address;
    }
    record.httpPort = jsonInt(info, "HttpPort").value_or(80);
    record.model = jsonString(info, "DeviceType").value_or("");
    record.serial = jsonString(info, "SerialNo").value_or("");
    record.name = jsonString(info, "MachineName").value_or("");
    // Unnamed Dahua devices report their serial number as machine name.
    if (record.name == record.serial) record.name.clear();

    const int remote = jsonInt(info, "RemoteVideoInputChannels").value_or(0);
    const int video = jsonInt(info, "VideoInputChannels").value_or(0);
    record.channels = addChannels(remote, video);

    constexpr std::array<std::string_view, 5> kRecorderClasses = {"NVR", "DVR", "XVR", "HCVR",
                                                                  "EVS"};
    // The class name may contain the keyword anywhere, not just at its start.
    const bool recorderClass =
        std::any_of(kRecorderClasses.begin(), kRecorderClasses.end(),
                    [&](std::string_view c) { return deviceClass.find(c) != std::string::npos; });
    if (recorderClass) {
        record.isRecorder = true;
        record.kind = kRecorder;
    } else {
        // Remote channels are tested before the VTO and TPC prefixes, so they make a recorder of a
        // device in any other class. With remote 4 and video 1 it is a recorder with 5 channels;
        // with remote 0 and video 1, a "VTO" class stays a door station.
        record.isRecorder = remote > 0;
        if (remote > 0) {
            record.kind = kRecorder;
        } else if (deviceClass.starts_with("VTO")) {
            record.kind = kDoorStation;
        } else if (deviceClass.starts_with("TPC")) {
            record.kind = kThermalCamera;
        } else {
            record.kind = kCamera;
        }
    }
    record.brand = Brand::dahua;
    record.native = true;
    out = std::move(record);
    return DHIPOutcome::record;
}

// Declared here because Discovery::parse calls it, while the definition follows further down with
// the XML helpers.
std::vector<Found> parseXML(std::string_view datagram, std::string_view source);

} // namespace

// ---- Discovery --------------------------------------------------------------------------

std::vector<Found> Discovery::parse(std::span<const std::uint8_t> datagram, std::string_view source)
{
    return parse(std::string_view(reinterpret_cast<const char*>(datagram.data()), datagram.size()),
                 source);
}

std::vector<Found> Discovery::parse(std::string_view datagram, std::string_view source)
{
    Found record;
    switch (parseDHIP(datagram, source, record)) {
    case DHIPOutcome::record:
        return {std::move(record)};
    case DHIPOutcome::skipped:
        return {};
    case DHIPOutcome::notDHIP:
        break;
    }
    return parseXML(datagram, source);
}

bool Discovery::isIPv4(std::string_view text)
{
    const auto pieces = splitDropEmpty(text, '.');
    if (pieces.size() != 4) return false;
    return std::all_of(pieces.begin(), pieces.end(),
                       [](std::string_view piece) { return octet(piece).has_value(); });
}

std::uint32_t Discovery::ipKey(std::string_view text)
{
    std::uint32_t key = 0;
    for (const auto piece : splitDropEmpty(text, '.')) {
        key = (key << 8) + octet(piece).value_or(0);
    }
    return key;
}

std::string Discovery::ipString(std::uint32_t value)
{
    return std::to_string(value >> 24) + "." + std::to_string((value >> 16) & 0xFFu) + "." +
           std::to_string((value >> 8) & 0xFFu) + "." + std::to_string(value & 0xFFu);
}

void Discovery::Results::add(Found record)
{
    // Answers come from anyone on the network: each field is kept to what a device's own text
    // needs, and the list to what a network of such devices holds.
    record.name = text::truncatedUTF8(record.name, model::kMaximumDeviceText);
    record.model = text::truncatedUTF8(record.model, model::kMaximumDeviceText);
    record.serial = text::truncatedUTF8(record.serial, model::kMaximumDeviceText);
    record.kind = text::truncatedUTF8(record.kind, model::kMaximumDeviceText);
    // A negative count becomes 0, which means "not reported", so a later answer for the host can
    // still fill it in.
    record.channels = std::clamp(record.channels, 0, model::kMaximumChannels);
    const auto it = m_byHost.find(record.host);
    if (it == m_byHost.end()) {
        // The limit applies to new hosts only; answers for hosts already stored are still merged
        // when the map is full.
        if (m_byHost.size() >= kMaximumRecords) return;
        // The key is copied before the record is moved into the map, so the key and the stored
        // host are equal.
        auto host = record.host;
        m_byHost.emplace(std::move(host), std::move(record));
        return;
    }
    Found& stored = it->second;
    // Only a vendor record meeting a WS-Discovery one takes over. Between two records of the same
    // sort the stored one stays the base, so the earlier answer keeps its fields.
    const bool newWins = record.native && !stored.native;
    // `base` is a separate object because `other` may refer to `stored`, which must stay intact
    // until the gaps are filled and the last line overwrites it. The port, kind and native flag
    // are the base's.
    Found base = newWins ? std::move(record) : stored;
    const Found& other = newWins ? stored : record;
    if (base.name.empty()) base.name = other.name;
    if (base.model.empty()) base.model = other.model;
    if (base.serial.empty()) base.serial = other.serial;
    // onvif doubles as "brand unknown" here, so it counts as a gap like an empty text.
    if (base.brand == Brand::onvif) base.brand = other.brand;
    base.isRecorder = base.isRecorder || other.isRecorder;
    if (base.channels == 0) base.channels = other.channels;
    stored = std::move(base);
}

std::vector<Found> Discovery::Results::ordered() const
{
    std::vector<Found> list;
    list.reserve(m_byHost.size());
    for (const auto& [host, record] : m_byHost)
        list.push_back(record);
    std::stable_sort(list.begin(), list.end(), [](const Found& a, const Found& b) {
        if (a.isRecorder != b.isRecorder) return a.isRecorder;
        return ipKey(a.host) < ipKey(b.host);
    });
    return list;
}

// Looks for the needles as plain substrings of the lower-cased text, so every needle in the table
// must be lower case.
model::Brand guessBrand(std::string_view text)
{
    struct Row {
        Brand brand;
        std::initializer_list<std::string_view> needles;
    };
    // Row order decides when several brands match: a text with both "xvr" and "ds-7" gives dahua,
    // because that row is searched first.
    static const Row kRows[] = {
        {Brand::dahua,
         {"dahua", "amcrest", "lorex", "imou", "dh-", "ipc-h", "xvr", "nvr4", "nvr5", "nvr2"}},
        {Brand::hikvision, {"hikvision", "hilook", "annke", "ds-2", "ds-7", "ds-9", "hikcentral"}},
        {Brand::uniview, {"uniview", "unv", "ipc32", "ipc36"}},
        {Brand::reolink, {"reolink"}},
    };
    const std::string lower = text::toLowerASCII(text);
    for (const auto& row : kRows) {
        for (const auto needle : row.needles) {
            if (lower.find(needle) != std::string::npos) return row.brand;
        }
    }
    return Brand::onvif;
}

namespace {

using deviceapi::XNode;

// Accepts null, so the result of first() can be passed straight in and a missing element reads as
// empty text.
std::string textOf(const XNode* node)
{
    return node != nullptr ? node->text : std::string();
}

// A missing element, text that is not a number and a number outside int all give nullopt, which
// lets callers apply one default for every case.
std::optional<int> intOf(const XNode* node)
{
    long long value = 0;
    if (node == nullptr || !text::parseInt(node->text, value)) return std::nullopt;
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
        return std::nullopt;
    }
    return static_cast<int>(value);
}

Found sadpRecord(const XNode& root, const XNode& address, std::string_view source)
{
    Found record;
    record.host = Discovery::isIPv4(address.text) ? address.text : std::string(source);
    record.httpPort = intOf(root.first("HttpPort")).value_or(80);
    // The description wins whenever the element is present, even if its text is empty; DeviceType
    // is read only when it is absent.
    if (const XNode* description = root.first("DeviceDescription")) {
        record.model = description->text;
    } else {
        record.model = textOf(root.first("DeviceType"));
    }
    record.serial = textOf(root.first("DeviceSN"));
    // Both counts are added: 8 digital and 0 analog make 8, hence a recorder, while 0 and 1 make
    // 1, which leaves the decision to the model prefix below.
    record.channels = addChannels(intOf(root.first("DigitalChannelNum")).value_or(0),
                                  intOf(root.first("AnalogChannelNum")).value_or(0));
    const std::string upperModel = text::toUpperASCII(record.model);
    // DS-7… and DS-9… are Hikvision's recorder series; a recorder without cameras yet reports
    // no channels.
    record.isRecorder =
        record.channels > 1 || upperModel.starts_with("DS-7") || upperModel.starts_with("DS-9");
    record.kind = record.isRecorder ? kRecorder : kCamera;
    record.brand = Brand::hikvision;
    record.native = true;
    return record;
}

// Percent-decoding that fails (empty result) on a malformed escape or on bytes that do not
// form UTF-8, as a scope value is only usable as text.
std::string strictPercentDecode(std::string_view text)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') continue;
        // Both digits must lie inside the text: "%4" fails since 0 + 2 reaches its size of 2,
        // while "%41" passes. The casts are needed because isxdigit is undefined for negative char
        // values.
        if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            return {};
        }
        i += 2;
    }
    std::string decoded = text::percentDecode(text);
    return text::isValidUTF8(decoded) ? decoded : std::string();
}

// Real cameras write scope keywords in any case ("/Name/IPCAM"); the value stays as sent.
std::optional<std::string> afterMarker(std::string_view scope, std::string_view marker)
{
    // The position found in the lower-cased copy is used on the original, so lower-casing must not
    // change the length. `marker` itself must be lower case.
    const auto at = text::toLowerASCII(scope).find(marker);
    if (at == std::string::npos) return std::nullopt;
    // A value that cannot be decoded comes back as an empty string, not as nullopt; nullopt means
    // only that the marker is absent. "/Name/Front%20Door" gives "Front Door".
    return strictPercentDecode(scope.substr(at + marker.size()));
}

// Compares the whole name, so "Camera" is generic but "Camera 2" is kept.
bool isGenericName(const std::string& name)
{
    static constexpr std::array<std::string_view, 11> kGeneric = {
        "dahua",    "hikvision", "onvif",  "ipc",     "nvr",    "dvr",
        "ipcamera", "ip camera", "camera", "uniview", "reolink"};
    const std::string lower = text::toLowerASCII(name);
    return std::find(kGeneric.begin(), kGeneric.end(), lower) != kGeneric.end();
}

// Yields nothing when the match lists no usable address, since a record without a host could not
// be merged.
std::optional<Found> probeMatchRecord(const XNode& match, std::string_view source)
{
    std::vector<URL> addresses;
    const std::string xaddrs = textOf(match.first("XAddrs"));
    // The pieces are views into `xaddrs`, which is why the text is held in a named variable.
    // Pieces that do not parse are passed over.
    for (const auto piece : splitDropEmpty(xaddrs, ' ')) {
        auto address = URL::parse(piece);
        if (!address) continue;
        // Some cameras announce their service on the unspecified address; it can only mean
        // the address they answered from.
        if (address->host == "0.0.0.0") address->host = std::string(source);
        addresses.push_back(std::move(*address));
    }
    auto chosen = std::find_if(addresses.begin(), addresses.end(),
                               [&](const URL& address) { return address.host == source; });
    if (chosen == addresses.end()) {
        chosen = std::find_if(addresses.begin(), addresses.end(),
                              [](const URL& address) { return Discovery::isIPv4(address.host); });
    }
    if (chosen == addresses.end() || chosen->host.empty()) return std::nullopt;

    Found record;
    record.host = chosen->host;
    record.httpPort = chosen->port.value_or(80);

    const std::string scopes = textOf(match.first("Scopes"));
    std::string name;
    std::string hardware;
    // When a keyword occurs in several scopes, the last one wins, even if its value decodes to
    // nothing.
    for (const auto scope : splitDropEmpty(scopes, ' ')) {
        if (auto value = afterMarker(scope, "/name/")) name = std::move(*value);
        if (auto value = afterMarker(scope, "/hardware/")) hardware = std::move(*value);
    }
    // The decoded name and hardware are searched along with the raw scopes, where escapes could
    // hide a needle. The spaces keep a needle from forming across two joined texts.
    record.brand = guessBrand(name + " " + hardware + " " + scopes);
    const std::string upperHardware = text::toUpperASCII(hardware);
    record.isRecorder = upperHardware.find("NVR") != std::string::npos ||
                        upperHardware.find("DVR") != std::string::npos ||
                        upperHardware.find("XVR") != std::string::npos;
    record.kind = record.isRecorder ? kRecorder : kCamera;
    // A name that only repeats the hardware or is generic is cleared, so that Results::add can
    // take a better one from another answer for this host.
    record.name = (name == hardware || isGenericName(name)) ? std::string() : name;
    record.model = hardware;
    // Marks the record as the weaker source, so a DHIP or SADP answer for the same host becomes
    // the base in a merge.
    record.native = false;
    return record;
}

std::vector<Found> parseXML(std::string_view datagram, std::string_view source)
{
    const auto root = XNode::parse(datagram);
    if (!root) return {};
    if (const XNode* address = root->first("IPv4Address")) {
        // An IPv4Address element alone does not prove a SADP reply; a serial number or description
        // must be there too, otherwise the document is searched for probe matches.
        if (root->first("DeviceSN") != nullptr || root->first("DeviceDescription") != nullptr) {
            return {sadpRecord(*root, *address, source)};
        }
    }
    std::vector<Found> records;
    // One reply may hold several matches, and each is judged alone, so an unusable one does not
    // cost the others. The pointers refer into `root`, which must outlive the loop.
    for (const XNode* match : root->all("ProbeMatch")) {
        if (auto record = probeMatchRecord(*match, source)) records.push_back(std::move(*record));
    }
    return records;
}

} // namespace

} // namespace kestrin::discovery
