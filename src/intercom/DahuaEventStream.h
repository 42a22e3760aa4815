#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::intercom {

// Turns the body of a Dahua eventManager attach stream (multipart parts with "Code=…" lines,
// heartbeats, boundaries) into event lines. No I/O and no clock: the listener feeds it chunks
// as they arrive.
class DahuaEventStream
{
public:
    // The longest incomplete line kept; a longer one is dropped whole.
    static constexpr std::size_t kMaxPendingCharacters = 65'536;

    // Decodes `chunk` as UTF-8 by itself (a sequence split between chunks becomes U+FFFD) and
    // returns, in order, the trimmed lines it completed that begin with "Code=". Everything
    // else (boundaries, part headers, heartbeats, JSON data lines) is dropped.
    std::vector<std::string> feed(std::span<const std::uint8_t> chunk);

    // A call-button press: event code "invite" in any letter case, without "action=stop", or
    // "callnoanswered" with "action=start".
    static bool isRing(std::string_view eventLine);

    // Characters of the incomplete last line held back.
    std::size_t pendingCharacters() const;

private:
    std::string m_buffer;
};

} // namespace kestrin::intercom
