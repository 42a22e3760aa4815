#pragma once

#include <string>
#include <vector>

namespace kestrin::model {

// The most channels any device is believed to have; a larger count in a reply or a stored
// record is a fault, and honouring it would cost memory and requests per channel.
inline constexpr int kMaximumChannels = 4096;

// What a device reported about its channels. `names` never holds more than `count`
// entries; a `model` containing "VTO" (any case) marks a door station.
struct ChannelList {
    int count = 0;
    int total = 0;
    std::vector<std::string> names;
    int connected = 0;
    std::string model;

    bool operator==(const ChannelList&) const = default;
};

} // namespace kestrin::model
