// Discovery answers arrive from anyone on the local network: DHIP, SADP and WS-Discovery
// datagrams must never crash the reader, and every record it makes must be usable.
#include "discovery/Discovery.h"

#include <cstdint>
#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using kestrin::discovery::Discovery;
    const auto records = Discovery::parse(std::span<const std::uint8_t>(data, size), "192.0.2.1");
    Discovery::Results results;
    for (const auto& record : records) {
        if (record.host.empty()) std::abort();
        if (record.kind != "Recorder" && record.kind != "Camera" && record.kind != "Door station" &&
            record.kind != "Thermal camera") {
            std::abort();
        }
        if (record.isRecorder != (record.kind == "Recorder")) std::abort();
        results.add(record);
    }
    if (results.ordered().size() > records.size()) std::abort();
    return 0;
}
