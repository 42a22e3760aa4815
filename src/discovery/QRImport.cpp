/*
 * Reads QR codes out of a grey picture and turns one code's text into a device draft plus password
 * and notice. The two entry points share no state; parse() takes a single text such as codes()
 * returns. It tries the most specific reading first: a stream URL, then a web URL, then named
 * fields from JSON or loose pairs. If those give no host it searches for a bare dotted address,
 * and then for a bare serial number. The order matters, because each fallback runs only while the
 * fields it would fill are still empty.
 */
#include "discovery/QRImport.h"

#include "base/Text.h"
#include "base/URL.h"
#include "discovery/Discovery.h"

#include <ZXing/ReadBarcode.h>
#include <nlohmann/json.hpp>

#include <array>
#include <map>
#include <regex>

namespace kestrin::discovery {

namespace {

using Fields = std::map<std::string, std::string>;

// Counting in code points keeps a cut from splitting a UTF-8 sequence.
bool startsCodePoint(char byte)
{
    // UTF-8 continuation bytes have the form 10xxxxxx, so any other byte begins a code point.
    return (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
}

std::string firstCodePoints(std::string_view text, std::size_t count)
{
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The cut falls where code point number count + 1 begins: with count 2, "aéb" is cut at
        // byte 3, after both bytes of "é".
        if (startsCodePoint(text[i]) && seen++ == count) return std::string(text.substr(0, i));
    }
    return std::string(text);
}

std::string lastCodePoints(std::string_view text, std::size_t count)
{
    std::size_t seen = 0;
    // Walks backwards and tests i before decrementing it, so the unsigned index ends the loop at
    // zero instead of wrapping.
    for (std::size_t i = text.size(); i-- > 0;) {
        if (startsCodePoint(text[i]) && ++seen == count) return std::string(text.substr(i));
    }
    return std::string(text);
}

// Members of a JSON object as text. Null, arrays and objects are not values a field can
// take, so `{"ip":null,"ddns":"x"}` falls through to the next synonym.
std::optional<Fields> jsonFields(std::string_view text)
{
    // With exceptions switched off, malformed text gives a discarded value, which leads to the
    // pair reader. A valid object without usable members still returns an empty map, and the pair
    // reader's result is then not used.
    const auto object = nlohmann::json::parse(text, nullptr, false);
    if (object.is_discarded() || !object.is_object()) return std::nullopt;
    Fields fields;
    for (const auto& [key, value] : object.items()) {
        std::string written;
        if (value.is_string()) {
            written = value.get<std::string>();
        } else if (value.is_number() || value.is_boolean()) {
            written = value.dump();
        } else {
            continue;
        }
        // Keys are lowercased because pick() looks up lowercase synonyms, so "IP" and "ip" land in
        // the same entry and the one stored later wins.
        fields[text::toLowerASCII(key)] = std::move(written);
    }
    return fields;
}

Fields pairFields(std::string_view text)
{
    Fields fields;
    std::size_t start = 0;
    // The last piece ends at text.size(), which sets start to size + 1 and ends the loop; an empty
    // text makes one harmless pass.
    while (start <= text.size()) {
        std::size_t end = text.find_first_of(",;&\n\r|", start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view piece = text.substr(start, end - start);
        // Only the first ':' or '=' splits, so "pass=a=b" keeps "a=b" as its value.
        const std::size_t split = piece.find_first_of(":=");
        if (split != std::string_view::npos && split > 0 && split + 1 < piece.size()) {
            fields[text::toLowerASCII(text::trim(piece.substr(0, split), text::kSpacesAndTabs))] =
                text::trimmed(piece.substr(split + 1), text::kSpacesAndTabs);
        }
        start = end + 1;
    }
    return fields;
}

// The value of the first synonym that has a non-empty one.
std::optional<std::string> pick(const Fields& fields, std::initializer_list<const char*> keys)
{
    for (const char* key : keys) {
        const auto it = fields.find(key);
        if (it != fields.end() && !it->second.empty()) return it->second;
    }
    return std::nullopt;
}

std::optional<int> decimal(const std::string& value)
{
    const auto number = text::readDecimal(value);
    // The range is checked before narrowing, so an oversized number is rejected rather than
    // wrapped into a plausible port or channel count.
    if (!number || *number < INT32_MIN || *number > INT32_MAX) return std::nullopt;
    return static_cast<int>(*number);
}

bool isSerialLine(std::string_view line)
{
    // The length limits and the ASCII-only test keep ordinary sentences, URLs and very short words
    // from being taken for a serial number.
    if (line.size() < 8 || line.size() > 32) return false;
    for (const char c : line) {
        const bool alphanumeric =
            (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (!alphanumeric) return false;
    }
    return true;
}

// The text a notice quotes: a password in it (a login, or a Wi-Fi key read as "p") is masked,
// since the notice is shown on screen.
std::string quoted(std::string_view text, const std::string& password)
{
    std::string shown = password.empty() ? std::string(text)
                                         : text::replaceAll(text, password, "\u2022\u2022\u2022");
    // Cutting comes after masking: a password lying across the 120th code point would otherwise no
    // longer match and its beginning would be shown.
    return firstCodePoints(shown, 120);
}

} // namespace

std::vector<std::string> QRImport::codes(const std::uint8_t* grey, int width, int height,
                                         std::size_t stride)
{
    // The signs are tested before width is cast to an unsigned type, where a negative value would
    // look huge.
    if (grey == nullptr || width <= 0 || height <= 0 || stride < std::size_t(width)) return {};
    std::vector<std::string> texts;
    try {
        const ZXing::ImageView image(grey, width, height, ZXing::ImageFormat::Lum,
                                     static_cast<int>(stride));
        ZXing::DecodeHints hints;
        hints.setFormats(ZXing::BarcodeFormat::QRCode);
        hints.setTryHarder(true);
        hints.setTryRotate(true);
        for (const ZXing::Result& result : ZXing::ReadBarcodes(image, hints)) {
            if (result.isValid()) texts.push_back(result.text());
        }
    } catch (const std::exception&) {
        return {};
    }
    return texts;
}

QRImport::Result QRImport::parse(std::string_view text)
{
    Result result;
    model::Device& device = result.device;
    const std::string_view trimmedText = text::trimWhitespaceAndNewlines(text);
    const std::string lower = text::toLowerASCII(trimmedText);

    if (lower.starts_with("rtsp://")) {
        // A URL that does not parse falls through to the field readers below instead of ending the
        // import.
        if (const auto url = URL::parse(trimmedText)) {
            device.host = url->bareHost();
            device.rtspPort = url->port.value_or(554);
            device.username = url->user;
            result.password = url->password;
            const std::string path = url->pathAndQuery();
            // For the two known path shapes only the brand is recorded; any other path is kept
            // whole, query included, as the custom path.
            if (path.find("/cam/realmonitor") != std::string::npos) {
                device.brand = model::Brand::dahua;
            } else if (path.find("/Streaming/Channels") != std::string::npos) {
                device.brand = model::Brand::hikvision;
            } else {
                device.brand = model::Brand::custom;
                device.customPath = path;
            }
            device.name = device.host;
            return result;
        }
    }
    if (lower.starts_with("http://") || lower.starts_with("https://")) {
        if (const auto url = URL::parse(trimmedText); url && !url->bareHost().empty()) {
            device.host = url->bareHost();
            device.name = device.host;
            // A notice is set although the host is known, because a web address tells neither the
            // brand nor the login.
            result.notice = "Address read from the QR code. Choose the brand and enter the login.";
            return result;
        }
    }

    // The synonym lists below are in order of priority: with both "ip" and "ddns" filled, "ip"
    // becomes the host.
    const Fields fields = jsonFields(trimmedText).value_or(pairFields(trimmedText));
    if (auto host = pick(fields, {"ip", "host", "address", "addr", "domain", "ddns"})) {
        device.host = *host;
    }
    if (auto port = pick(fields, {"port", "rtspport", "rtsp_port"})) {
        // An unreadable number leaves the default port in place.
        if (auto number = decimal(*port)) device.rtspPort = *number;
    }
    if (auto user = pick(fields, {"user", "username", "usr", "u"})) device.username = *user;
    if (auto password = pick(fields, {"password", "pass", "pwd", "psw", "p"})) {
        result.password = *password;
    }
    const auto name = pick(fields, {"name", "devname", "devicename"});
    if (auto channels = pick(fields, {"channels", "channel", "chn", "channelnum"})) {
        if (auto number = decimal(*channels); number && *number >= 1) device.channelCount = *number;
    }
    if (auto brand = pick(fields, {"brand", "manufacturer", "vendor", "dt", "type", "model"})) {
        device.brand = guessBrand(*brand);
    }
    if (auto serial =
            pick(fields, {"sn", "serial", "serialno", "serialnumber", "deviceid", "devid", "id"})) {
        device.serial = *serial;
    }

    if (device.host.empty()) {
        static const std::regex kDottedAddress(R"(\b(\d{1,3}\.){3}\d{1,3}\b)");
        std::match_results<std::string_view::const_iterator> match;
        if (std::regex_search(trimmedText.begin(), trimmedText.end(), match, kDottedAddress)) {
            device.host = match.str();
        }
    }
    if (device.host.empty() && device.serial.empty()) {
        // Only the first line is tested, so further lines after the serial do not spoil the match.
        // Without a line break, substr takes the whole text.
        const std::string_view line = trimmedText.substr(0, trimmedText.find_first_of("\r\n"));
        if (isSerialLine(line)) {
            device.serial = std::string(line);
            // The length serves as a brand hint only for an unlabelled serial; with other lengths
            // the brand stays as it was.
            if (line.size() == 9) device.brand = model::Brand::hikvision;
            if (line.size() == 15) device.brand = model::Brand::dahua;
        }
    }
    if (name) {
        device.name = *name;
    } else if (!device.serial.empty()) {
        // A serial "ABC123456" gives the name "Device 123456".
        device.name = "Device " + lastCodePoints(device.serial, 6);
    } else {
        device.name = device.host;
    }

    // A serial found beside a host needs no explanation, so the notices below are for drafts
    // without an address.
    if (!device.host.empty()) return result;
    if (!device.serial.empty()) {
        result.notice = "This QR code contains the serial number " + device.serial +
                        ". Serial numbers only work with the manufacturer's cloud (P2P) service, "
                        "which this app doesn't use. Enter the device's IP address, or its DDNS "
                        "name if you watch it from outside.";
    } else {
        result.notice = "The QR code says: \u201C" + quoted(trimmedText, result.password) +
                        "\u201D. No address was found in it. Enter the device's IP address or "
                        "DDNS name.";
    }
    return result;
}

} // namespace kestrin::discovery
