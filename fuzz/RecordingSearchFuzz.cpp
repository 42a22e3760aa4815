// Recording-search replies come from the recorder: Dahua findNextFile pages and Hikvision search
// results. Every time read must be one the clock and the arithmetic on it can hold, and must be
// the moment its text names; merging must keep what it promises. Every input goes through both
// page readers, and each of its lines (and each line's value after the last "=") through the
// date reader in all four formats.
#include "playback/Recordings.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace {

using kestrin::playback::TimePoint;
using namespace kestrin::playback::Recordings;
using namespace std::chrono_literals;

// In UTC local time has no skipped or repeated hours, so every reading can be checked exactly.
bool useUTC()
{
    setenv("TZ", "UTC", 1);
    tzset();
    return true;
}

// The reader takes the years 1678 to 2261; a leap second on the last day reads as the first
// moment after them.
bool inReadableYears(TimePoint moment)
{
    const TimePoint first = std::chrono::sys_days{std::chrono::year{1678} / 1 / 1};
    const TimePoint last = std::chrono::sys_days{std::chrono::year{2262} / 1 / 1};
    return moment >= first && moment <= last;
}

void checkDate(std::string_view text)
{
    for (const auto dateFormat : {DateFormat::dahua, DateFormat::dahuaPlayback,
                                  DateFormat::hikvision, DateFormat::hikvisionPlayback}) {
        const auto moment = parse(text, dateFormat);
        if (!moment) continue;
        if (!inReadableYears(*moment)) std::abort();
        // Every layout ends in the seconds, followed by at most a "Z".
        const std::size_t seconds = text.size() - (text.ends_with('Z') ? 3 : 2);
        if (text.substr(seconds, 2) == "60") {
            // A leap second is the second after ":59".
            std::string before(text);
            before.replace(seconds, 2, "59");
            const auto previous = parse(before, dateFormat);
            if (!previous || *previous + 1s != *moment) std::abort();
        } else if (format(*moment, dateFormat) != text) {
            std::abort();
        }
    }
}

void checkMerged(const std::vector<Segment>& segments)
{
    const auto merged = sortAndMerge(segments);
    if (merged.size() > segments.size()) std::abort();
    for (std::size_t i = 1; i < merged.size(); ++i) {
        if (merged[i].start < merged[i - 1].start) std::abort();
        if (merged[i].start < merged[i - 1].end + 3s) std::abort();
    }
    // Nothing is lost: every span lies inside one that came out.
    for (const auto& segment : segments) {
        if (std::none_of(merged.begin(), merged.end(), [&](const Segment& kept) {
                return kept.start <= segment.start && segment.end <= kept.end;
            })) {
            std::abort();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool utc = useUTC();
    (void)utc;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    std::size_t position = 0;
    while (position <= text.size()) {
        auto end = text.find('\n', position);
        if (end == std::string_view::npos) end = text.size();
        auto line = text.substr(position, end - position);
        if (line.ends_with('\r')) line.remove_suffix(1);
        checkDate(line);
        if (const auto equals = line.rfind('='); equals != std::string_view::npos) {
            checkDate(line.substr(equals + 1));
        }
        position = end + 1;
    }

    std::vector<Segment> segments;
    const auto dahua = parseDahuaPage(text);
    std::size_t startKeys = 0;
    for (auto at = text.find(".StartTime"); at != std::string_view::npos;
         at = text.find(".StartTime", at + 1)) {
        ++startKeys;
    }
    if (dahua.segments.size() > startKeys) std::abort();
    segments.insert(segments.end(), dahua.segments.begin(), dahua.segments.end());
    if (const auto hikvision = parseHikvisionPage(text)) {
        if (hikvision->segments.size() > hikvision->matches) std::abort();
        segments.insert(segments.end(), hikvision->segments.begin(), hikvision->segments.end());
    }
    for (const auto& segment : segments) {
        if (!inReadableYears(segment.start) || !inReadableYears(segment.end)) std::abort();
    }
    checkMerged(segments);
    return 0;
}
