// The text of a QR code comes from whatever label or screenshot the user points at. Any text
// gives a device; the notice is there exactly when no address was found (or only a web
// address), it never quotes the password it read, it is cut at whole characters, and a
// channel count is always at least one.
#include "base/Text.h"
#include "discovery/QRImport.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

bool alphanumeric(const std::string& text)
{
    for (const char c : text) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (!ok) return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using kestrin::discovery::QRImport;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const QRImport::Result result = QRImport::parse(text);
    const auto& device = result.device;

    if (device.channelCount < 1) std::abort();
    if (device.host.empty() != (result.notice.has_value() &&
                                !result.notice->starts_with("Address read from the QR code."))) {
        std::abort();
    }
    if ((!device.host.empty() || !device.serial.empty()) && device.name.empty()) std::abort();
    if (!result.notice) return 0;
    if (kestrin::text::isValidUTF8(text) && !kestrin::text::isValidUTF8(*result.notice)) {
        std::abort();
    }
    // The quoted text, between the typographic quotes, never shows the password. (Only letters
    // and digits are checked: other passwords can meet the mask's own characters.)
    const std::string open = "\u201C";
    const std::string close = "\u201D";
    const auto from = result.notice->find(open);
    const auto to = result.notice->rfind(close);
    if (from != std::string::npos && to != std::string::npos && to > from &&
        result.password.size() >= 4 && alphanumeric(result.password)) {
        const std::string quoted =
            result.notice->substr(from + open.size(), to - from - open.size());
        if (quoted.find(result.password) != std::string::npos) std::abort();
    }
    return 0;
}
