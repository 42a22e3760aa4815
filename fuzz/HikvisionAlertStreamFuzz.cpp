// The body of a Hikvision alert stream, fed in chunks of varying size as the network delivers
// them, with or without the boundary of the response's header.
#include "events/HikvisionAlertStream.h"
#include "model/ChannelList.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using kestrin::events::HikvisionAlertStream;
    if (size == 0) return 0;
    // The first byte picks the chunk size and whether the boundary is known beforehand.
    const std::size_t chunkSize = 1 + (data[0] & 0x7F);
    HikvisionAlertStream stream((data[0] & 0x80) != 0 ? "boundary" : "");
    const std::span input(data + 1, size - 1);
    std::size_t dropped = 0;
    for (std::size_t at = 0; at < input.size(); at += chunkSize) {
        const auto chunk = input.subspan(at, std::min(chunkSize, input.size() - at));
        for (const auto& event : stream.feed(chunk)) {
            if (event.channel < 0 || event.channel > kestrin::model::kMaximumChannels) std::abort();
        }
        stream.checkInvariants();
        // Drops are counted, never forgotten.
        if (stream.droppedParts() < dropped) std::abort();
        dropped = stream.droppedParts();
    }
    return 0;
}
