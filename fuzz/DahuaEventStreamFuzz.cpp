// The body of a Dahua door station's event stream, fed in chunks of varying size as the
// network delivers them.
#include "intercom/DahuaEventStream.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    // The first byte picks the chunk size, so that lines and characters split anywhere.
    const std::size_t chunkSize = 1 + data[0] % 64;
    const std::span input(data + 1, size - 1);
    kestrin::intercom::DahuaEventStream stream;
    for (std::size_t at = 0; at < input.size(); at += chunkSize) {
        const auto chunk = input.subspan(at, std::min(chunkSize, input.size() - at));
        for (const auto& line : stream.feed(chunk)) {
            if (!line.starts_with("Code=")) std::abort();
            if (line.find('\n') != std::string::npos) std::abort();
            const char last = line.back();
            if (last == ' ' || last == '\t' || last == '\r') std::abort();
            (void)kestrin::intercom::DahuaEventStream::isRing(line);
        }
        if (stream.pendingCharacters() >
            kestrin::intercom::DahuaEventStream::kMaxPendingCharacters) {
            std::abort();
        }
    }
    return 0;
}
