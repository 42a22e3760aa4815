#pragma once

#include "model/Device.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::playback {

using TimePoint = std::chrono::system_clock::time_point;

// Searching one channel's recordings of one calendar day, and the RTSP address that plays a
// recording back. Dahua (media file finder CGI) and Hikvision (ISAPI content search) only.
// Times are local: recorders keep their clocks in the same zone as the computer, and the
// Hikvision formats' literal "Z" does not mean UTC.
namespace Recordings {

struct Segment {
    TimePoint start;
    TimePoint end;
    bool operator==(const Segment&) const = default;
};

// Blocks the calling (background) thread for several requests. `day` is any moment of the
// wanted day. Returns the segments sorted and merged; throws RTSPError on request failures and
// for brands without recording search. Calls may run on several threads at once.
std::vector<Segment> search(const model::Device& device, const std::string& password, int channel,
                            TimePoint day);

// The address (without credentials) that plays from `from` to the end of its day; absent for
// brands other than Dahua and Hikvision.
std::optional<std::string> url(const model::Device& device, int channel, TimePoint from);

// The pieces below are exposed for tests.

// [start of the local calendar day holding `moment`, one second before the next day starts].
std::pair<TimePoint, TimePoint> dayBounds(TimePoint moment);

// Sorts by start (stable) and merges every segment that starts less than 3 s after the end of
// the last kept one into it.
std::vector<Segment> sortAndMerge(std::vector<Segment> segments);

// The segments of one Dahua findNextFile reply and its "found" count (0 when absent).
struct DahuaPage {
    int found = 0;
    std::vector<Segment> segments;
};
DahuaPage parseDahuaPage(std::string_view reply);

// The segments of one Hikvision search reply, how many matches it listed (readable or not) and
// whether the recorder holds more; absent when the reply is not XML.
struct HikvisionPage {
    std::size_t matches = 0;
    bool more = false;
    std::vector<Segment> segments;
};
std::optional<HikvisionPage> parseHikvisionPage(std::string_view reply);

// The body of one Hikvision search request.
std::string hikvisionSearchBody(const std::string& searchID, int channel, TimePoint dayStart,
                                TimePoint dayEnd, int position);

// Local-time formatting and strict parsing of the four formats. Parsing takes only days that
// exist, in the years 1678 to 2261, which the clock holds with room to spare.
enum class DateFormat { dahua, dahuaPlayback, hikvision, hikvisionPlayback };
std::string format(TimePoint moment, DateFormat format);
std::optional<TimePoint> parse(std::string_view text, DateFormat format);

} // namespace Recordings

} // namespace kestrin::playback
