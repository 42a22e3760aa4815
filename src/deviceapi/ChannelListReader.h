#pragma once

#include "model/ChannelList.h"
#include "model/Device.h"

#include <optional>
#include <string>

namespace kestrin::deviceapi {

// Picks the channel-list reader for a device's brand. Only Dahua and Hikvision have one.
class ChannelListReader {
public:
    // Blocking; run it on a background queue. Absent for an empty host, for every other brand
    // (without any network traffic) and when the reader fails; never throws an RTSPError.
    static std::optional<model::ChannelList> read(const model::Device& device,
                                                  const std::string& pass);
};

} // namespace kestrin::deviceapi
