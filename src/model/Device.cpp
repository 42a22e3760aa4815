/*
 * Holds the logic of the device record: the brand texts, the stream address for each brand, the
 * names shown for channels, and the JSON form. fromJSON fills a default record through readField,
 * which leaves a field alone when its key is missing, and then cuts overlong texts. Whether the
 * numbers are usable is a separate question that the caller must put to rangeProblem. Channel
 * names pass isGenericName and isFactoryChannelName before they are shown, so a name that says
 * nothing gives way to "Camera N".
 */
#include "model/Device.h"

#include "base/Crypto.h"
#include "base/Text.h"
#include "base/URL.h"
#include "model/ChannelList.h"

#include <nlohmann/json.hpp>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace kestrin::model {

namespace {

struct BrandInfo {
    Brand brand;
    std::string_view raw;
    std::string_view display;
};

// The raw texts are what toJSON stores, so changing one makes records already saved under it read
// back as onvif. The entry at index 4 must stay onvif, because info falls back to it by position.
constexpr BrandInfo kBrands[] = {
    {Brand::dahua, "dahua", "Dahua / Amcrest / Lorex / Imou"},
    {Brand::hikvision, "hikvision", "Hikvision / HiLook / Annke"},
    {Brand::uniview, "uniview", "Uniview (UNV)"},
    {Brand::reolink, "reolink", "Reolink"},
    {Brand::onvif, "onvif", "Other brand (ONVIF, automatic)"},
    {Brand::custom, "custom", "Custom RTSP address"},
};

const BrandInfo& info(Brand brand)
{
    for (const auto& entry : kBrands) {
        if (entry.brand == brand) return entry;
    }
    return kBrands[4];
}

// Pads to at least two digits: 3 gives "03", 12 stays "12" and 100 keeps its three digits.
std::string twoDigits(int channel)
{
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%02d", channel);
    return buffer;
}

// Names that say nothing about the place: "IPC", "Channel 01", "cam", "Main stream", ONVIF
// profile and token names. A plain scan, linear in the name: a device may report a name of any
// length, and a backtracking matcher recurses once per character.
bool isGenericName(std::string_view name)
{
    const std::string lower = text::toLowerASCII(name);
    for (std::string_view word : {"config", "source", "profile", "src", "token", "default", "stream", "media"}) {
        if (lower.find(word) != std::string::npos) return true;
    }
    // An optional generic word, then an optional number, with blanks around.
    const std::string_view body = text::trim(lower, text::kWhitespace);
    // Each prefix that fits is tried until what follows is blank or digits. "channel 2" matches at
    // "channel", where "ch" would leave "annel 2". The empty prefix at the end catches a bare
    // number and the empty name.
    for (std::string_view prefix : {"ipc", "ip camera", "ipcamera", "camera", "cam", "channel", "ch", "d", ""}) {
        if (!body.starts_with(prefix)) continue;
        const std::string_view number = text::trim(body.substr(prefix.size()), text::kWhitespace);
        if (std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return true;
        }
    }
    return false;
}

// Code points of a UTF-8 text; ill-formed bytes become U+FFFD.
std::vector<UChar32> codePoints(std::string_view text)
{
    std::vector<UChar32> out;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    while (i < length) {
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        out.push_back(c < 0 ? 0xFFFD : c);
    }
    return out;
}

// Wider than the ASCII digits: "²" counts too. isFactoryChannelName finds the whole trailing run
// with this and then refuses a run that is not plain decimal.
bool isNumeric(UChar32 c)
{
    const auto type = u_charType(c);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool isCombiningMark(UChar32 c)
{
    const auto type = u_charType(c);
    return type == U_NON_SPACING_MARK || type == U_COMBINING_SPACING_MARK || type == U_ENCLOSING_MARK;
}

bool isSpaceOrTab(UChar32 c) { return c == ' ' || c == '\t'; }

// Reads one optional key. A missing key returns true and leaves the field at its present value;
// false means a wrong type or a number that does not fit, and the field is unchanged then too. The
// general template has no body, so each field type needs its own specialization.
template <typename T>
bool readField(const nlohmann::json& object, const char* key, T& field);

template <>
bool readField(const nlohmann::json& object, const char* key, std::string& field)
{
    const auto it = object.find(key);
    if (it == object.end()) return true;
    if (!it->is_string()) return false;
    field = it->get<std::string>();
    return true;
}

template <>
bool readField(const nlohmann::json& object, const char* key, int& field)
{
    const auto it = object.find(key);
    if (it == object.end()) return true;
    if (it->is_number_integer()) {
        // An unsigned value beyond long long would wrap here: 18446744073709551615 becomes -1 and
        // would pass the range check below. The unsigned test therefore looks at the unconverted
        // number.
        const auto value = it->get<long long>();
        if (it->is_number_unsigned() && it->get<unsigned long long>() >
                                            static_cast<unsigned long long>(std::numeric_limits<int>::max())) {
            return false;
        }
        if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
            return false;
        }
        field = static_cast<int>(value);
        return true;
    }
    // 554.0 is an integer written by some JSON tools; 554.5 is not.
    if (it->is_number_float()) {
        const double value = it->get<double>();
        if (std::trunc(value) != value || value < std::numeric_limits<int>::min() ||
            value > std::numeric_limits<int>::max()) {
            return false;
        }
        field = static_cast<int>(value);
        return true;
    }
    return false;
}

template <>
bool readField(const nlohmann::json& object, const char* key, bool& field)
{
    const auto it = object.find(key);
    if (it == object.end()) return true;
    if (!it->is_boolean()) return false;
    field = it->get<bool>();
    return true;
}

template <>
bool readField(const nlohmann::json& object, const char* key, std::vector<std::string>& field)
{
    const auto it = object.find(key);
    if (it == object.end()) return true;
    if (!it->is_array()) return false;
    std::vector<std::string> values;
    for (const auto& element : *it) {
        if (!element.is_string()) return false;
        values.push_back(element.get<std::string>());
    }
    field = std::move(values);
    return true;
}

} // namespace

std::string_view rawText(Brand brand) { return info(brand).raw; }

std::optional<Brand> brandFromRawText(std::string_view text)
{
    for (const auto& entry : kBrands) {
        if (entry.raw == text) return entry.brand;
    }
    return std::nullopt;
}

std::string_view displayName(Brand brand) { return info(brand).display; }

std::string discoveryLabel(Brand brand)
{
    if (brand == Brand::onvif) return "Other (ONVIF)";
    const auto display = displayName(brand);
    // Keeps the first maker: "Dahua / Amcrest / Lorex / Imou" is cut at position 5 to "Dahua".
    // Without " /" find returns npos and substr keeps the whole text, as with "Reolink".
    return std::string(display.substr(0, display.find(" /")));
}

std::string_view rawText(VideoCodec codec)
{
    return codec == VideoCodec::h264 ? "H.264" : "H.265";
}

Device::Device() : id(crypto::uuidV4()) {}

std::optional<std::string> Device::streamURL(int channel, StreamQuality quality) const
{
    const std::string c = std::to_string(channel);
    const bool isMain = quality == StreamQuality::main;
    const std::string q = isMain ? "0" : "1";
    const std::string base = "rtsp://" + bracketedHost(host) + ":" + std::to_string(rtspPort);

    switch (brand) {
    case Brand::dahua:
        return base + "/cam/realmonitor?channel=" + c + "&subtype=" + q;
    case Brand::hikvision:
        // The channel number is followed by a two-digit stream number: channel 1 gives 101 for
        // main and 102 for sub, channel 12 gives 1201 and 1202.
        return base + "/Streaming/Channels/" + c + "0" + (isMain ? "1" : "2");
    case Brand::uniview:
        return base + "/unicast/c" + c + "/s" + q + "/live";
    case Brand::reolink:
        return base + "/h264Preview_" + twoDigits(channel) + "_" + (isMain ? "main" : "sub");
    case Brand::onvif: {
        if (channel < 1) return std::nullopt;
        const auto index = static_cast<std::size_t>(channel - 1);
        // A channel with an address in only one list is played from that one: with two main
        // addresses and no sub address, sub quality of channel 2 returns onvifMain[1]. The stored
        // text is returned without base, so host and rtspPort play no part.
        const auto& preferred = isMain ? onvifMain : onvifSub;
        const auto& other = isMain ? onvifSub : onvifMain;
        if (index < preferred.size()) return preferred[index];
        if (index < other.size()) return other[index];
        return std::nullopt;
    }
    case Brand::custom: {
        std::string path = text::trimmed(customPath);
        // The closing brace keeps {ch} from matching inside {ch2}. For channel 3 in sub quality,
        // "live/{ch2}/{stream}" becomes "live/03/sub" and gets its leading slash below. A complete
        // RTSP address is returned without the record's host and port.
        path = text::replaceAll(path, "{ch}", c);
        path = text::replaceAll(path, "{ch2}", twoDigits(channel));
        path = text::replaceAll(path, "{sub}", q);
        path = text::replaceAll(path, "{stream}", isMain ? "main" : "sub");
        if (text::startsWithIgnoringCase(path, "rtsp://")) return path;
        if (!path.starts_with('/')) path.insert(path.begin(), '/');
        return base + path;
    }
    }
    return std::nullopt;
}

std::string Device::channelName(int channel) const
{
    const std::string c = std::to_string(channel);
    std::string raw;
    // A channel outside the list, or one with a blank name, leaves raw empty, which isGenericName
    // counts as generic, so it is shown by its number.
    if (channel >= 1 && static_cast<std::size_t>(channel - 1) < channelNames.size()) {
        raw = text::trimmed(channelNames[static_cast<std::size_t>(channel - 1)], text::kSpacesAndTabs);
    }
    if (isGenericName(raw)) return "Camera " + c;
    // Catches words that isGenericName does not list: "Kamera 3" on channel 3 becomes "Camera 3",
    // but on channel 4 it stays as it is.
    if (isFactoryChannelName(raw, channel)) return "Camera " + c;
    // The count includes this channel's own entry, so a shared name reaches 2. "Garden" on
    // channels 2 and 5 is shown as "Garden 2" and "Garden 5".
    int equal = 0;
    for (const auto& other : channelNames) {
        if (text::trim(other, text::kSpacesAndTabs) == raw) ++equal;
    }
    if (equal >= 2) return raw + " " + c;
    return raw;
}

std::string Device::channelTitle(int channel) const
{
    const std::string label = name.empty() ? host : name;
    if (channelCount < 2) return label;
    return label + " \u2013 " + channelName(channel);
}

void Device::capDeviceTexts()
{
    name = text::truncatedUTF8(name, kMaximumDeviceText);
    serial = text::truncatedUTF8(serial, kMaximumDeviceText);
    if (channelNames.size() > static_cast<std::size_t>(kMaximumChannels)) {
        channelNames.resize(static_cast<std::size_t>(kMaximumChannels));
    }
    for (auto& channel : channelNames)
        channel = text::truncatedUTF8(channel, kMaximumDeviceText);
}

std::optional<std::string> Device::rangeProblem() const
{
    if (channelCount < 1 || channelCount > kMaximumChannels) {
        return "channel count " + std::to_string(channelCount);
    }
    if (rtspPort < 1 || rtspPort > 65535) return "RTSP port " + std::to_string(rtspPort);
    if (httpPort < 1 || httpPort > 65535) return "web port " + std::to_string(httpPort);
    return std::nullopt;
}

bool isFactoryChannelName(std::string_view name, int channel)
{
    const auto trimmedName = text::trim(name, text::kSpacesAndTabs);
    if (trimmedName.empty()) return true;
    const auto points = codePoints(trimmedName);

    // Steps back over the trailing number: in "Channel01" the run starts at index 7 of 9. A name
    // without one, such as "Garage", is no factory name.
    std::size_t runStart = points.size();
    while (runStart > 0 && isNumeric(points[runStart - 1])) --runStart;
    if (runStart == points.size()) return false;

    // The run must read as a plain decimal number equal to the channel.
    long long number = 0;
    for (std::size_t i = runStart; i < points.size(); ++i) {
        const UChar32 c = points[i];
        if (c < '0' || c > '9') return false;
        number = number * 10 + (c - '0');
        // Checked after each digit, so number cannot overflow long long however many digits the
        // name has. Leading zeros don't matter: "001" equals channel 1.
        if (number > std::numeric_limits<int>::max()) return false;
    }
    if (number != channel) return false;

    std::size_t begin = 0;
    std::size_t end = runStart;
    while (begin < end && isSpaceOrTab(points[begin])) ++begin;
    while (end > begin && isSpaceOrTab(points[end - 1])) --end;
    // What stands before the number must be letters alone once the blanks at its ends are gone. On
    // channel 2, "Gate 2" passes, while "Back gate 2" fails at its inner blank and "Gate-2" at the
    // hyphen. A bare "2" leaves nothing to check and passes.
    for (std::size_t i = begin; i < end; ++i) {
        const UChar32 c = points[i];
        // A combining mark belongs to the letter before it ("é" written as e + accent).
        const bool letter = u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || (i > begin && isCombiningMark(c));
        if (!letter) return false;
    }
    return true;
}

nlohmann::ordered_json Device::toJSON() const
{
    nlohmann::ordered_json object;
    object["id"] = id;
    object["name"] = name;
    object["brand"] = rawText(brand);
    object["host"] = host;
    object["rtspPort"] = rtspPort;
    object["httpPort"] = httpPort;
    object["username"] = username;
    object["channelCount"] = channelCount;
    object["customPath"] = customPath;
    object["onvifMain"] = onvifMain;
    object["onvifSub"] = onvifSub;
    object["serial"] = serial;
    object["channelNames"] = channelNames;
    object["isDoorStation"] = isDoorStation;
    object["notifyEvents"] = notifyEvents;
    return object;
}

std::optional<Device> Device::fromJSON(const nlohmann::json& object)
{
    if (!object.is_object()) return std::nullopt;
    Device device;
    // The constructor's defaults suit a new record: a stored one without a brand or username must
    // not turn into a Dahua device with the user "admin". Other missing keys keep their defaults,
    // such as port 554, and a missing id keeps the fresh UUID.
    device.brand = Brand::onvif;
    device.username.clear();
    if (const auto it = object.find("brand"); it != object.end() && it->is_string()) {
        device.brand = brandFromRawText(it->get<std::string>()).value_or(Brand::onvif);
    }
    // The chain stops at the first unreadable field and the half-filled record is discarded. A
    // channelCount of 0 is read and left to rangeProblem, while 3000000000 does not fit an int and
    // makes the whole record absent.
    const bool ok = readField(object, "id", device.id) && readField(object, "name", device.name) &&
                    readField(object, "host", device.host) &&
                    readField(object, "rtspPort", device.rtspPort) &&
                    readField(object, "httpPort", device.httpPort) &&
                    readField(object, "username", device.username) &&
                    readField(object, "channelCount", device.channelCount) &&
                    readField(object, "customPath", device.customPath) &&
                    readField(object, "onvifMain", device.onvifMain) &&
                    readField(object, "onvifSub", device.onvifSub) &&
                    readField(object, "serial", device.serial) &&
                    readField(object, "channelNames", device.channelNames) &&
                    readField(object, "isDoorStation", device.isDoorStation) &&
                    readField(object, "notifyEvents", device.notifyEvents);
    if (!ok) return std::nullopt;
    device.capDeviceTexts();
    return device;
}

} // namespace kestrin::model
