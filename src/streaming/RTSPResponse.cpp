/*
 * Turns the bytes of a connection into parsed responses, taken from a ByteStream in wire order:
 * status line, header block, then exactly the body the headers announce. The functions keep
 * nothing between calls, so the stream position is the only shared state and a message left half
 * read would shift whatever is read next. Malformed text degrades to 0, an empty string or a
 * skipped line; the limits on header lines and body length throw a retryable RTSPError instead.
 */
#include "streaming/RTSPResponse.h"

#include "base/RTSPError.h"
#include "base/Text.h"

#include <limits>

namespace kestrin::streaming {

std::optional<std::string> RTSPResponse::header(std::string_view name) const
{
    for (const auto& [key, value] : headers) {
        if (text::equalsIgnoringCase(key, name)) return value;
    }
    return std::nullopt;
}

// Needed where a name may repeat, as WWW-Authenticate does when a server offers both Digest and
// Basic; header() would show the first alone.
std::vector<std::string> RTSPResponse::headerValues(std::string_view name) const
{
    std::vector<std::string> values;
    for (const auto& [key, value] : headers) {
        if (text::equalsIgnoringCase(key, name)) values.push_back(value);
    }
    return values;
}

std::string RTSPResponse::bodyText() const
{
    return text::decodeUTF8Lossy(std::span<const std::uint8_t>(body));
}

StatusLine parseStatusLine(std::string_view line)
{
    // Both helpers return line.size() when they find nothing, so a cut-off "RTSP/1.0" yields an
    // empty status and reason and each substr stays in range.
    auto skipSpaces = [&](std::size_t from) {
        const auto at = line.find_first_not_of(' ', from);
        return at == std::string_view::npos ? line.size() : at;
    };
    auto wordEnd = [&](std::size_t from) {
        const auto at = line.find(' ', from);
        return at == std::string_view::npos ? line.size() : at;
    };
    StatusLine result;
    const auto protocolStart = skipSpaces(0);
    const auto statusStart = skipSpaces(wordEnd(protocolStart));
    const auto statusEnd = wordEnd(statusStart);
    const auto reasonStart = skipSpaces(statusEnd);

    const auto statusText = line.substr(statusStart, statusEnd - statusStart);
    long long status = 0;
    // Parsed wide and range-checked before narrowing; a status that fails stays 0 while the reason
    // is still filled in.
    if (!statusText.empty() && text::parseInt(statusText, status) && status >= 0 &&
        status <= std::numeric_limits<int>::max()) {
        result.status = static_cast<int>(status);
    }
    result.reason = std::string(line.substr(reasonStart));
    return result;
}

std::optional<std::pair<std::string, std::string>> parseHeaderLine(std::string_view line)
{
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return std::pair{text::trimmed(line.substr(0, colon), text::kSpacesAndTabs),
                     text::trimmed(line.substr(colon + 1), text::kSpacesAndTabs)};
}

RTSPHeaders readHeaderBlock(ByteStream& stream)
{
    RTSPHeaders headers;
    std::size_t lines = 0;
    while (true) {
        const auto line = stream.readLine();
        if (line.empty()) break;
        // Lines without a colon count too: 256 pass, the 257th throws.
        if (++lines > kMaxHeaderLines) throw RTSPError("Invalid reply from the camera", true);
        if (auto header = parseHeaderLine(line)) headers.push_back(std::move(*header));
    }
    return headers;
}

std::size_t announcedBodyLength(const RTSPHeaders& headers)
{
    for (const auto& [name, value] : headers) {
        if (text::toLowerASCII(name) != "content-length") continue;
        const auto digits = text::trim(value);
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
            return 0;
        }
        // Compare digit by digit so that no length, however long its text, can overflow.
        std::size_t length = 0;
        // Before each step length is at most 1048576, so it peaks at 10485769 before the check.
        for (const char digit : digits) {
            length = length * 10 + static_cast<std::size_t>(digit - '0');
            if (length > kMaxBodyLength) throw RTSPError("Invalid reply from the camera", true);
        }
        return length;
    }
    return 0;
}

void skipInterleavedPacket(ByteStream& stream)
{
    (void)stream.readByte(); // "$"
    (void)stream.readByte(); // channel
    // Separate statements fix the byte order, since operands of | may be evaluated either way
    // round; 0x05 then 0xDC gives 1500.
    const auto high = stream.readByte();
    const auto low = stream.readByte();
    (void)stream.readView(static_cast<std::size_t>(high) << 8 | low);
}

RTSPResponse readResponse(ByteStream& stream)
{
    while (true) {
        // The stream may already be running (a keep-alive answer behind video packets).
        if (stream.peekByte() == '$') {
            // The "$" was only peeked at, so it is still there for this call to consume.
            skipInterleavedPacket(stream);
            continue;
        }
        const auto line = stream.readLine();
        if (!line.starts_with("RTSP/")) continue;

        RTSPResponse response;
        auto status = parseStatusLine(line);
        response.status = status.status;
        response.reason = std::move(status.reason);
        response.headers = readHeaderBlock(stream);
        const auto length = announcedBodyLength(response.headers);
        if (length > 0) response.body = stream.read(length);
        return response;
    }
}

} // namespace kestrin::streaming
