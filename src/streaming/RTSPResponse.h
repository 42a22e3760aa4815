#pragma once

#include "streaming/ByteStream.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrin::streaming {

using RTSPHeaders = std::vector<std::pair<std::string, std::string>>;

// The largest body a response may announce. Real SDPs are a few KiB (the largest camera
// description seen is about 1 KiB; multi-track recorder descriptions stay far below 100 KiB),
// and keep-alive answers carry next to nothing, so 1 MiB is generous while bounding what a
// peer can make a session allocate: twice the connection's normal buffer at most.
inline constexpr std::size_t kMaxBodyLength = 1048576;
// A header block of more lines than this is refused: real answers have about ten, and
// without a bound a peer could make the reader collect lines forever.
inline constexpr std::size_t kMaxHeaderLines = 256;

// One parsed RTSP response.
struct RTSPResponse {
    int status = 0;     // 0 when the status line carries none
    std::string reason; // "" when absent
    RTSPHeaders headers;
    std::vector<std::uint8_t> body;

    // The value of the first header of that name (ASCII letter case ignored).
    std::optional<std::string> header(std::string_view name) const;
    // The values of all headers of that name, in the order received.
    std::vector<std::string> headerValues(std::string_view name) const;
    std::string bodyText() const; // the body as UTF-8, ill-formed sequences replaced
};

struct StatusLine {
    int status = 0;
    std::string reason;
};

// "RTSP/1.0 200 OK": status and reason; runs of spaces separate, the reason is the rest.
StatusLine parseStatusLine(std::string_view line);
// "Name: value" split at the first colon, both sides trimmed of spaces and tabs; absent for
// a line without a colon.
std::optional<std::pair<std::string, std::string>> parseHeaderLine(std::string_view line);
// Header lines up to the empty line that ends the block; lines without a colon are skipped.
RTSPHeaders readHeaderBlock(ByteStream& stream);
// The body length the first "content-length" header announces: 0 unless it is a positive
// decimal number; above kMaxBodyLength throws "Invalid reply from the camera" before
// anything is read or allocated.
std::size_t announcedBodyLength(const RTSPHeaders& headers);
// Skips one interleaved packet ("$", channel, 16-bit big-endian length, payload).
void skipInterleavedPacket(ByteStream& stream);
// Reads up to and including the next response: interleaved packets and lines that do not
// start with "RTSP/" in front of it are skipped.
RTSPResponse readResponse(ByteStream& stream);

} // namespace kestrin::streaming
