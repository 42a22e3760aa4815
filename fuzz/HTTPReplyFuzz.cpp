// Device web replies, from the response head to the outcome a caller sees: the status line and
// challenge reading, the body ceiling, the Digest client's outcome and the SOAP failure table.
//
// Input: a flag byte (bits 0-3: the transfer's error, 0 for none, else the URLErrorCode
// numbered one less; bits 4-7: the body ceiling in steps of 256 bytes), a byte for the chunk
// size, then the header lines and, after the first empty line, the body.
#include "base/RTSPError.h"
#include "base/Text.h"
#include "deviceapi/HTTPDigestClient.h"
#include "deviceapi/SOAPSession.h"
#include "deviceapi/URLSession.h"
#include "deviceapi/XNode.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

using kestrin::RTSPError;
using namespace kestrin::deviceapi;

// One more than the highest code, which takes `other` to be the last enumerator; the entry point
// clamps its error index to this.
constexpr int kErrorCodes = static_cast<int>(URLErrorCode::other) + 1;

// Feeds the head to ResponseHead one line at a time and checks its state after each, so a broken
// rule stops at the line that caused it.
ResponseHead readHead(std::string_view head)
{
    ResponseHead state;
    std::size_t start = 0;
    while (start < head.size()) {
        auto end = head.find('\n', start);
        // The line keeps its newline; a last line without one runs to the end of the head.
        end = end == std::string_view::npos ? head.size() : end + 1;
        const auto line = head.substr(start, end - start);
        const bool wasSeen = state.seen;
        state.read(line);
        // Status 0 stands for no status read yet, so it is exempt from the three-digit range.
        if (state.status != 0 && (state.status < 100 || state.status > 999)) std::abort();
        // Once set, `seen` has to stay set whatever lines follow.
        if (state.seen != (wasSeen || line.starts_with("HTTP/"))) std::abort();
        // A new status line starts a new reply, so a challenge from an earlier 401 must not carry
        // over to it.
        if (line.starts_with("HTTP/") && state.hasChallenge) std::abort();
        if (kestrin::text::startsWithIgnoringCase(line, "WWW-Authenticate:") &&
            !state.hasChallenge) {
            std::abort();
        }
        start = end;
    }
    return state;
}

// The body as a blocking transfer collects it; absent when it outgrows the ceiling.
std::optional<std::string> collect(std::string_view body, std::size_t chunkSize, std::size_t limit)
{
    std::string collected;
    for (std::size_t at = 0; at < body.size(); at += chunkSize) {
        const auto chunk = body.substr(at, chunkSize);
        const std::size_t before = collected.size();
        if (!appendWithinLimit(collected, chunk, limit)) {
            // A refused chunk must leave the collected bytes untouched and must really not fit:
            // with 250 bytes held and a limit of 256, a chunk of 6 is taken and one of 7 refused.
            if (collected.size() != before || before + chunk.size() <= limit) std::abort();
            return std::nullopt;
        }
        if (collected.size() != before + chunk.size() || collected.size() > limit) std::abort();
    }
    if (collected != body) std::abort();
    return collected;
}

void checkDigestClient(const URLResult& result)
{
    // Tested before the other failures below, so a 401 counts as a refused login even when the
    // transfer also reports an error.
    const bool refused =
        result.status == 401 ||
        (result.error && result.error->code == URLErrorCode::userCancelledAuthentication);
    try {
        const auto text = HTTPDigestClient::replyText(result);
        if (result.status != 200 || !result.body || result.error) std::abort();
        if (!kestrin::text::isValidUTF8(text)) std::abort();
        // Valid UTF-8 has to come back byte for byte; for other bodies the check above asks just
        // for valid text.
        if (kestrin::text::isValidUTF8(*result.body) && text != *result.body) std::abort();
    } catch (const RTSPError& error) {
        if (refused) {
            if (error.message != "Web login failed" || error.retryable) std::abort();
        } else if (result.error) {
            // Without an error the status is the message, even for a 200 whose body is absent:
            // "HTTP 200".
            if (error.message != result.error->description || !error.retryable) std::abort();
        } else if (error.message != "HTTP " + std::to_string(result.status) || !error.retryable) {
            std::abort();
        }
    }
}

void checkSOAP(const URLResult& result)
{
    // The body is parsed here as well, to work out which outcome readReply owes for this result.
    std::optional<XNode> parsed;
    if (result.body) parsed = XNode::parse(*result.body);
    const bool fault = parsed && parsed->first("Fault") != nullptr;
    try {
        const auto root = SOAPSession::readReply(result, "192.0.2.1", 80);
        if (result.error || !parsed || fault || result.status > 399 || result.status == 401) {
            std::abort();
        }
        if (root.name != "#root") std::abort();
    } catch (const RTSPError& error) {
        const std::string_view message = error.message;
        // A transfer error outranks the status, so a 401 with an error must still read as
        // unreachable.
        if (result.error) {
            if (!message.starts_with("ONVIF: can't reach 192.0.2.1 on port 80 (") ||
                !error.retryable) {
                std::abort();
            }
        } else if (message.starts_with("ONVIF login failed. ")) {
            // A fault can mean a refused login under any status, while the dash form below needs a
            // 401 without a fault.
            if (!fault || error.retryable) std::abort();
        } else if (message.starts_with("ONVIF login failed \u2013")) {
            if (fault || result.status != 401 || error.retryable) std::abort();
        } else if (message.starts_with("ONVIF error: ")) {
            // A fault with a 401 has to end as a login failure, not here.
            if (!fault || result.status == 401 || !error.retryable) std::abort();
        } else if (message.starts_with("ONVIF is not answering on this port (HTTP ")) {
            // What remains is a reply without a fault that either doesn't parse or has a status
            // above 399, such as a 404 with well-formed XML.
            if (fault || result.status == 401 || (parsed && result.status <= 399) ||
                !error.retryable) {
                std::abort();
            }
        } else {
            std::abort();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2) return 0;
    const int errorIndex = data[0] & 0x0F;
    // A first byte of 0x23 gives error index 3 and a ceiling of 512 bytes; a high half of 0
    // refuses any body that isn't empty.
    const std::size_t limit = static_cast<std::size_t>(data[0] >> 4) * 256;
    const std::size_t chunkSize = 1 + data[1] % 64;
    const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);

    // Without an empty line the whole text is the head, and the result gets no body.
    const auto blank = text.find("\r\n\r\n");
    const auto head = readHead(text.substr(0, blank));

    URLResult result;
    result.status = head.status;
    if (errorIndex != 0) {
        // Index 0 means no error, hence the minus one; the clamp keeps larger indexes within the
        // enumeration.
        const auto code = static_cast<URLErrorCode>(std::min(errorIndex, kErrorCodes) - 1);
        result.error = URLError{code, describe(code)};
    } else if (blank != std::string_view::npos && head.seen) {
        result.body = collect(text.substr(blank + 4), chunkSize, limit);
        // An outgrown body becomes an error while the status read from the head stays.
        if (!result.body) {
            result.error =
                URLError{URLErrorCode::replyTooLarge, describe(URLErrorCode::replyTooLarge)};
        }
    }
    checkDigestClient(result);
    checkSOAP(result);
    return 0;
}
