#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kestrin::streaming {

// The longest line a peer may send (terminator not counted); longer lines are refused.
inline constexpr std::size_t kMaxLineLength = 16384;

// A blocking source of bytes as the RTSP reader sees it. The TCP connection is the real one;
// `MemoryByteStream` replays bytes so that response reading can be tested and fuzzed without
// a socket. Every read either delivers what it promises or throws `RTSPError`.
class ByteStream
{
public:
    virtual ~ByteStream() = default;

    // The next byte, waiting for it, without consuming it.
    virtual std::uint8_t peekByte() = 0;
    virtual std::uint8_t readByte() = 0;
    // Exactly `count` bytes; the view stays valid until the next call on this stream.
    virtual std::span<const std::uint8_t> readView(std::size_t count) = 0;

    // Exactly `count` bytes as a copy.
    std::vector<std::uint8_t> read(std::size_t count);
    // The next line without its terminator: CR is dropped, LF ends the line, the bytes are
    // decoded as UTF-8 with replacement. More than kMaxLineLength bytes fail with
    // "Invalid reply from the camera".
    std::string readLine();
};

// Bytes held in memory. Running past the end behaves like a peer that closed the connection.
class MemoryByteStream final : public ByteStream
{
public:
    explicit MemoryByteStream(std::span<const std::uint8_t> bytes) : m_bytes(bytes) {}

    std::uint8_t peekByte() override;
    std::uint8_t readByte() override;
    std::span<const std::uint8_t> readView(std::size_t count) override;

    bool atEnd() const { return m_position == m_bytes.size(); }

private:
    std::span<const std::uint8_t> m_bytes;
    std::size_t m_position = 0;
};

} // namespace kestrin::streaming
