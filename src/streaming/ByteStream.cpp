/*
 * Builds line and copying reads on the virtual byte reads, and implements those over a span in
 * memory with one cursor, which peeking leaves in place.
 */
#include "streaming/ByteStream.h"

#include "base/RTSPError.h"
#include "base/Text.h"

namespace kestrin::streaming {

std::vector<std::uint8_t> ByteStream::read(std::size_t count)
{
    const auto view = readView(count);
    return {view.begin(), view.end()};
}

std::string ByteStream::readLine()
{
    std::string line;
    while (true) {
        const auto byte = readByte();
        if (byte == '\n') break;
        if (byte == '\r') continue;
        line.push_back(static_cast<char>(byte));
        // Checked after the append, so 16384 bytes pass and the next one throws; dropped CRs don't
        // count.
        if (line.size() > kMaxLineLength) throw RTSPError("Invalid reply from the camera", true);
    }
    return text::isValidUTF8(line) ? line : text::decodeUTF8Lossy(line);
}

namespace {

[[noreturn]] void closedByPeer()
{
    throw RTSPError("The camera closed the connection", true);
}

} // namespace

std::uint8_t MemoryByteStream::peekByte()
{
    if (atEnd()) closedByPeer();
    return m_bytes[m_position];
}

std::uint8_t MemoryByteStream::readByte()
{
    if (atEnd()) closedByPeer();
    return m_bytes[m_position++];
}

std::span<const std::uint8_t> MemoryByteStream::readView(std::size_t count)
{
    // Comparing with the remainder avoids the overflow that m_position + count could hit; the
    // cursor never passes the end, so the subtraction can't wrap.
    if (count > m_bytes.size() - m_position) {
        // A short read uses up the rest, so later reads fail too.
        m_position = m_bytes.size();
        closedByPeer();
    }
    const auto view = m_bytes.subspan(m_position, count);
    m_position += count;
    return view;
}

} // namespace kestrin::streaming
