#include "intercom/DahuaEventStream.h"

#include "base/Text.h"

namespace kestrin::intercom {

namespace {

// Characters, not bytes: a UTF-8 continuation byte does not start a new one.
std::size_t characterCount(std::string_view text)
{
    std::size_t count = 0;
    for (const char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
    }
    return count;
}

} // namespace

std::vector<std::string> DahuaEventStream::feed(std::span<const std::uint8_t> chunk)
{
    std::vector<std::string> events;
    const std::size_t searchFrom = m_buffer.size();
    m_buffer += text::decodeUTF8Lossy(chunk);

    std::size_t lineStart = 0;
    for (std::size_t end = m_buffer.find('\n', searchFrom); end != std::string::npos;
         end = m_buffer.find('\n', lineStart)) {
        const auto line = text::trimWhitespaceAndNewlines(
            std::string_view(m_buffer).substr(lineStart, end - lineStart));
        if (line.starts_with("Code=")) events.emplace_back(line);
        lineStart = end + 1;
    }
    m_buffer.erase(0, lineStart);

    // A stream that never sends a line feed must not grow the buffer without end.
    if (m_buffer.size() > kMaxPendingCharacters &&
        characterCount(m_buffer) > kMaxPendingCharacters) {
        m_buffer.clear();
    }
    return events;
}

bool DahuaEventStream::isRing(std::string_view eventLine)
{
    const std::string lower = text::toLowerASCII(eventLine);
    if (!lower.starts_with("code=")) return false;
    const std::size_t semicolon = lower.find(';');
    const std::string_view code = std::string_view(lower).substr(
        5, semicolon == std::string::npos ? std::string::npos : semicolon - 5);
    if (code == "invite") return lower.find("action=stop") == std::string::npos;
    // Door stations without a SIP server, and some doorbells, announce a press only as an
    // unanswered call (VTO2000A, VTO3211D); its Stop is the end of that call, not a press.
    return code == "callnoanswered" && lower.find(";action=start") != std::string::npos;
}

std::size_t DahuaEventStream::pendingCharacters() const
{
    return characterCount(m_buffer);
}

} // namespace kestrin::intercom
