#pragma once

#include "events/CameraEvent.h"
#include "intercom/DahuaEventStream.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace kestrin::events {

// The camera events of a Dahua eventManager attach stream: the door station's line reader
// splits the stream, and the event codes a camera or recorder sends become values here.
class DahuaCameraEvents
{
public:
    // The events of the lines `chunk` completed, in order; lines of other codes are dropped.
    std::vector<CameraEvent> feed(std::span<const std::uint8_t> chunk);
    std::size_t pendingCharacters() const { return m_lines.pendingCharacters(); }

    // One "Code=VideoMotion;action=Start;index=0" line; absent for codes that are not camera
    // events, a missing or unknown action, or an index that names no channel.
    static std::optional<CameraEvent> read(std::string_view line);

private:
    intercom::DahuaEventStream m_lines;
};

} // namespace kestrin::events
