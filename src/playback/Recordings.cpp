/*
 * Finds what a Dahua or Hikvision recorder has stored for one local day and builds the RTSP
 * address that plays it back. A search takes the bounds of the day, asks the recorder over HTTP
 * page by page in its brand's own protocol, and turns the replies into time segments that are
 * sorted and merged before they are returned. Times cross the wire as text, and one table of
 * layouts drives both writing and reading them, in the computer's local time zone. Nothing is kept
 * between calls: the HTTP client and a Dahua finder live only as long as one search, and the
 * finder has to be released on the way out.
 */
#include "playback/Recordings.h"

#include "base/Crypto.h"
#include "base/RTSPError.h"
#include "base/Text.h"
#include "base/URL.h"
#include "deviceapi/HTTPDigestClient.h"
#include "deviceapi/XNode.h"

#include <algorithm>
#include <ctime>
#include <limits>
#include <map>

namespace kestrin::playback::Recordings {

namespace {

using namespace std::chrono_literals;

// Together with the page limit this bounds a search: 50 pages of 100 ask for at most 5000 Dahua
// records, 20 pages of 200 for at most 4000 Hikvision ones. The limits also end the loop when a
// recorder keeps reporting further pages.
constexpr int kDahuaPageSize = 100;
constexpr int kDahuaMaxPages = 50;
constexpr int kHikvisionPageSize = 200;
constexpr int kHikvisionMaxPages = 20;
// Segments less than this far apart count as one: after an end at 10:00:00, a start at 10:00:02 is
// joined and one at 10:00:03 begins a new segment.
constexpr auto kMergeGap = 3s;
// For the small requests that create, start and release a finder; fetching a page of results gets
// the longer limit below.
constexpr std::chrono::duration<double> kShortTimeout{6};
constexpr std::chrono::duration<double> kPageTimeout{15};
// Selects recordings of every record type (continuous, motion, alarm, manual...).
constexpr const char* kAllRecordTypes = "//recordType.meta.std-cgi.com";
// The years a read time may fall in. The clock counts nanoseconds in 64 bits and holds
// 1677-09-21 to 2262-04-11; whole years well inside that leave room for any zone offset and for
// the day and merge arithmetic done on read times, which would otherwise overflow.
constexpr int kFirstYear = 1678;
constexpr int kLastYear = 2261;
static_assert(std::chrono::sys_days{std::chrono::year{kFirstYear} / 1 / 1} - std::chrono::days{3} >=
              TimePoint::min());
static_assert(std::chrono::sys_days{std::chrono::year{kLastYear + 1} / 1 / 1} +
                  std::chrono::days{3} <=
              TimePoint::max());

// Both strings must describe the same text, or what `format` writes could not be read back by
// `parse`. A digit from 1 to 9 in the shape is a field width, so such a digit cannot serve as a
// separator.
struct Layout {
    const char* pattern; // strftime
    // Field order and separators for parsing: a sequence of digits counts and literal texts.
    const char* parseShape;
};

const Layout& layout(DateFormat format)
{
    static const Layout kDahua{"%Y-%m-%d %H:%M:%S", "4-2-2 2:2:2"};
    static const Layout kDahuaPlayback{"%Y_%m_%d_%H_%M_%S", "4_2_2_2_2_2"};
    // The closing Z is only a literal here: the time before it is written from, and read as, local
    // time, with no conversion to UTC.
    static const Layout kHikvision{"%Y-%m-%dT%H:%M:%SZ", "4-2-2T2:2:2Z"};
    static const Layout kHikvisionPlayback{"%Y%m%dT%H%M%SZ", "422T222Z"};
    switch (format) {
    case DateFormat::dahua: return kDahua;
    case DateFormat::dahuaPlayback: return kDahuaPlayback;
    case DateFormat::hikvision: return kHikvision;
    case DateFormat::hikvisionPlayback: return kHikvisionPlayback;
    }
    return kDahua;
}

// Takes its argument by value because mktime normalises the fields in place; `dayBounds` goes on
// using its own copy afterwards. Out-of-range fields are carried over, so 32 January becomes 1
// February.
TimePoint fromLocal(std::tm local)
{
    local.tm_isdst = -1; // let the zone rules decide, also on a daylight-saving night
    return std::chrono::system_clock::from_time_t(std::mktime(&local));
}

std::string baseAddress(const model::Device& device)
{
    return "http://" + bracketedHost(device.host) + ":" + std::to_string(device.httpPort);
}

// Turns the space in "2024-03-05 00:00:00" into %20 and leaves the colons alone. '&', '=' and '+'
// also pass unchanged, so this suits values without them, such as the dates sent here, and not
// arbitrary text.
std::string queryEncoded(std::string_view text)
{
    // The characters a URL query may hold as they are; the space is not one of them.
    return text::percentEncode(text, [](unsigned char c) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
        return std::string_view("!$&'()*+,-./:;=?@_~").find(static_cast<char>(c)) !=
               std::string_view::npos;
    });
}

// Needs i < text.size(). `length` is the size of the break in bytes and is set only when the
// answer is true; the multi-byte forms are tested for enough remaining text before it is read.
bool isLineBreak(std::string_view text, std::size_t i, std::size_t& length)
{
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\r' || c == 0x0B || c == 0x0C) {
        length = 1;
        return true;
    }
    // U+0085, U+2028, U+2029 in UTF-8.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
        length = 2;
        return true;
    }
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
        length = 3;
        return true;
    }
    return false;
}

// The pieces are views into `text`, which must outlive them. Empty lines are dropped, so CR LF
// needs no case of its own: it counts as two breaks with nothing between them.
std::vector<std::string_view> splitLines(std::string_view text)
{
    std::vector<std::string_view> lines;
    std::size_t begin = 0;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = 0;
        if (isLineBreak(text, i, length)) {
            if (i > begin) lines.push_back(text.substr(begin, i - begin));
            i += length;
            begin = i;
        } else {
            ++i;
        }
    }
    if (begin < text.size()) lines.push_back(text.substr(begin));
    return lines;
}

// Reads the number in the first pair of brackets: "items[12].StartTime" gives 12. Absent for
// missing or empty brackets and for anything but digits.
std::optional<int> fileIndex(std::string_view key)
{
    const auto open = key.find('[');
    if (open == std::string_view::npos) return std::nullopt;
    const auto close = key.find(']', open + 1);
    if (close == std::string_view::npos) return std::nullopt;
    const auto inside = key.substr(open + 1, close - open - 1);
    // Nine digits at most keep the value at or below 999999999, which fits an int, so the sum
    // below cannot overflow.
    if (inside.empty() || inside.size() > 9) return std::nullopt;
    int value = 0;
    for (const char c : inside) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// Every finder is closed and destroyed, whatever happened: recorders allow only a few open
// finders and would refuse the next search.
void releaseFinder(deviceapi::HTTPDigestClient& client, const std::string& base,
                   const std::string& handle)
{
    for (const char* action : {"close", "destroy"}) {
        // The try sits inside the loop so that a failed close does not skip the destroy.
        // Swallowing the error also lets `searchDahua` call this while it is handling another one.
        try {
            client.send("GET",
                        base + "/cgi-bin/mediaFileFind.cgi?action=" + action + "&object=" + handle,
                        std::nullopt, kShortTimeout);
        } catch (const RTSPError&) {
            // A finder that cannot be released times out on the recorder by itself.
        }
    }
}

// The order is fixed by the recorder's finder: create it, start it with the channel and times,
// fetch pages from it, release it. Once there is a handle, the early return, the RTSPError path
// and the normal end each have to release it.
std::vector<Segment> searchDahua(deviceapi::HTTPDigestClient& client, const model::Device& device,
                                 int channel, TimePoint dayStart, TimePoint dayEnd)
{
    const std::string base = baseAddress(device);
    const std::string created =
        client.send("GET", base + "/cgi-bin/mediaFileFind.cgi?action=factory.create", std::nullopt,
                    kShortTimeout);
    // The handle is what follows the last '=': "result=123" gives "123". A reply without '=' is
    // taken whole. With an empty handle there is no finder to release, hence the throw outside the
    // try block.
    const auto lastEquals = created.rfind('=');
    const std::string handle = text::trimmed(
        lastEquals == std::string::npos ? std::string_view(created)
                                        : std::string_view(created).substr(lastEquals + 1));
    if (handle.empty()) throw RTSPError("The recorder didn't start the search", true);

    std::vector<Segment> segments;
    try {
        const std::string found = client.send(
            "GET",
            base + "/cgi-bin/mediaFileFind.cgi?action=findFile&object=" + handle +
                "&condition.Channel=" + std::to_string(channel) +
                "&condition.StartTime=" + queryEncoded(format(dayStart, DateFormat::dahua)) +
                "&condition.EndTime=" + queryEncoded(format(dayEnd, DateFormat::dahua)) +
                "&condition.Types%5B0%5D=dav",
            std::nullopt, kShortTimeout);
        // A reply without "OK", in whatever case, is taken as a day without recordings and not as
        // an error.
        if (text::toUpperASCII(found).find("OK") == std::string::npos) {
            releaseFinder(client, base, handle);
            return {};
        }
        for (int page = 0; page < kDahuaMaxPages; ++page) {
            const std::string reply = client.send(
                "GET",
                base + "/cgi-bin/mediaFileFind.cgi?action=findNextFile&object=" + handle +
                    "&count=" + std::to_string(kDahuaPageSize),
                std::nullopt, kPageTimeout);
            auto parsed = parseDahuaPage(reply);
            segments.insert(segments.end(), parsed.segments.begin(), parsed.segments.end());
            // A page that reports fewer records than asked for is the last: 250 records come as
            // 100, 100 and 50, while 200 need a third request to see the end. The test uses the
            // reported count because `segments` leaves out records whose times could not be read.
            if (parsed.found < kDahuaPageSize) break;
        }
    } catch (const RTSPError&) {
        releaseFinder(client, base, handle);
        throw;
    }
    releaseFinder(client, base, handle);
    return sortAndMerge(std::move(segments));
}

// There is no finder to release here: each request carries the whole query and the position to
// continue from.
std::vector<Segment> searchHikvision(deviceapi::HTTPDigestClient& client,
                                     const model::Device& device, int channel, TimePoint dayStart,
                                     TimePoint dayEnd)
{
    const std::string address = baseAddress(device) + "/ISAPI/ContentMgmt/search";
    std::vector<Segment> segments;
    int position = 0;
    for (int page = 1; page <= kHikvisionMaxPages; ++page) {
        const std::string body =
            hikvisionSearchBody(crypto::uuidV4(), channel, dayStart, dayEnd, position);
        const auto parsed = parseHikvisionPage(client.send("POST", address, body, kPageTimeout));
        // A reply that is not readable XML ends the search quietly, keeping the segments of the
        // pages before it.
        if (!parsed) break;
        segments.insert(segments.end(), parsed->segments.begin(), parsed->segments.end());
        // Counts the items in the reply, including those whose times could not be read; otherwise
        // the next page would overlap this one. Pages of 200 and 75 move the position from 0 to
        // 200 to 275.
        position += static_cast<int>(parsed->matches);
        // Without the test for zero, an empty page that still promises more would have the same
        // position requested again until the page limit.
        if (!parsed->more || parsed->matches == 0) break;
    }
    return sortAndMerge(std::move(segments));
}

} // namespace

std::string format(TimePoint moment, DateFormat dateFormat)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(moment);
    std::tm local{};
    localtime_r(&seconds, &local);
    char buffer[64];
    const auto length = std::strftime(buffer, sizeof buffer, layout(dateFormat).pattern, &local);
    return std::string(buffer, length);
}

// Walks the shape and the text side by side. For "2024-03-05 10:15:00" and "4-2-2 2:2:2", the 4
// takes 2024, the '-' must match, the 2 takes 03, and so on until six fields are filled. Signs,
// missing zeros and text left over at the end make the result absent.
std::optional<TimePoint> parse(std::string_view text, DateFormat dateFormat)
{
    // Digit groups of fixed width in the shape's order (year, month, day, hour, minute,
    // second), separated by the shape's literal characters.
    const std::string_view shape = layout(dateFormat).parseShape;
    int fields[6] = {};
    int field = 0;
    std::size_t at = 0;
    for (const char s : shape) {
        if (s >= '1' && s <= '9') {
            const auto width = static_cast<std::size_t>(s - '0');
            if (at + width > text.size() || field >= 6) return std::nullopt;
            int value = 0;
            for (std::size_t k = 0; k < width; ++k) {
                const char c = text[at + k];
                if (c < '0' || c > '9') return std::nullopt;
                value = value * 10 + (c - '0');
            }
            fields[field++] = value;
            at += width;
        } else {
            if (at >= text.size() || text[at] != s) return std::nullopt;
            ++at;
        }
    }
    if (at != text.size() || field != 6) return std::nullopt;
    if (fields[0] < kFirstYear || fields[0] > kLastYear) return std::nullopt;
    // Second 60 is let through for a leap second; mktime carries it into the next minute. Month
    // and day are left to the calendar check below, which also refuses zeros.
    if (fields[3] > 23 || fields[4] > 59 || fields[5] > 60) return std::nullopt;
    // mktime would carry a day the month does not have into the next month: 31 February
    // would read as 2 March.
    const std::chrono::year_month_day date{std::chrono::year{fields[0]},
                                           std::chrono::month{static_cast<unsigned>(fields[1])},
                                           std::chrono::day{static_cast<unsigned>(fields[2])}};
    if (!date.ok()) return std::nullopt;
    std::tm local{};
    // tm counts years from 1900 and months from 0, so March 2024 is stored as 124 and 2.
    local.tm_year = fields[0] - 1900;
    local.tm_mon = fields[1] - 1;
    local.tm_mday = fields[2];
    local.tm_hour = fields[3];
    local.tm_min = fields[4];
    local.tm_sec = fields[5];
    return fromLocal(local);
}

// Accepts any moment of the day and gives its first and last second, both inclusive: 10:15 on 5
// March gives 00:00:00 and 23:59:59 of that date. The end is found as the next midnight less one
// second.
std::pair<TimePoint, TimePoint> dayBounds(TimePoint moment)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(moment);
    std::tm local{};
    localtime_r(&seconds, &local);
    local.tm_hour = 0;
    local.tm_min = 0;
    local.tm_sec = 0;
    const TimePoint start = fromLocal(local);
    // The day is 23 or 25 hours long when the clocks change that night; a fixed 24 hours would
    // search an hour of the next day, or leave the last hour out and end a playback address
    // begun in it before its start.
    local.tm_mday += 1;
    return {start, fromLocal(local) - 1s};
}

// Sorting comes first because the merge compares a segment only with the last one kept.
std::vector<Segment> sortAndMerge(std::vector<Segment> segments)
{
    std::stable_sort(segments.begin(), segments.end(),
                     [](const Segment& a, const Segment& b) { return a.start < b.start; });
    std::vector<Segment> merged;
    for (const auto& segment : segments) {
        if (!merged.empty() && segment.start < merged.back().end + kMergeGap) {
            // The later end wins because a segment may lie inside the one before. With
            // 10:00-11:00, 10:10-10:20 and 11:00:02-12:00 the result is a single 10:00-12:00;
            // taking the newest end would fall back to 10:20 and split it.
            merged.back().end = std::max(merged.back().end, segment.end);
        } else {
            merged.push_back(segment);
        }
    }
    return merged;
}

// Reads "key=value" lines, in which the start and end of a record are separate lines sharing an
// index, in any order. They are collected in two maps and paired at the end.
DahuaPage parseDahuaPage(std::string_view reply)
{
    DahuaPage page;
    std::map<int, TimePoint> starts;
    std::map<int, TimePoint> ends;
    for (const auto line : splitLines(reply)) {
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        const auto key = text::trim(line.substr(0, equals), text::kSpacesAndTabs);
        const auto value = text::trim(line.substr(equals + 1), text::kSpacesAndTabs);
        if (key.empty() || value.empty()) continue;
        if (key == "found") {
            long long found = 0;
            // A count that is no number or does not fit an int becomes 0, which makes
            // `searchDahua` stop after this page.
            page.found = text::parseInt(value, found) && found >= std::numeric_limits<int>::min() &&
                                 found <= std::numeric_limits<int>::max()
                             ? static_cast<int>(found)
                             : 0;
            continue;
        }
        const auto index = fileIndex(key);
        if (!index) continue;
        const bool isStart = key.ends_with(".StartTime");
        const bool isEnd = key.ends_with(".EndTime");
        if (!isStart && !isEnd) continue;
        auto& times = isStart ? starts : ends;
        if (const auto moment = parse(value, DateFormat::dahua)) {
            times[*index] = *moment;
        } else {
            // The last line for an index decides: an unreadable repeat also discards the time read
            // earlier, so the record is dropped and not shown with a doubtful time.
            times.erase(*index);
        }
    }
    // Records with only a start or only an end are left out.
    for (const auto& [index, start] : starts) {
        if (const auto end = ends.find(index); end != ends.end()) {
            page.segments.push_back({start, end->second});
        }
    }
    return page;
}

// Absent means the reply could not be parsed; a valid reply without matches gives a page with zero
// matches instead.
std::optional<HikvisionPage> parseHikvisionPage(std::string_view reply)
{
    const auto root = deviceapi::XNode::parse(reply);
    if (!root) return std::nullopt;
    HikvisionPage page;
    const auto items = root->all("searchMatchItem");
    // Set before the items are filtered, since the caller moves its position by this number and
    // not by the number of usable segments.
    page.matches = items.size();
    for (const auto* item : items) {
        const auto* start = item->first("startTime");
        const auto* end = item->first("endTime");
        if (start == nullptr || end == nullptr) continue;
        const auto from = parse(start->text, DateFormat::hikvision);
        const auto to = parse(end->text, DateFormat::hikvision);
        if (from && to) page.segments.push_back({*from, *to});
    }
    const auto* status = root->first("responseStatusStrg");
    page.more = status != nullptr && status->text == "MORE";
    return page;
}

// Values are inserted without XML escaping, so `searchID` must hold no markup characters; the
// search passes a fresh UUID.
std::string hikvisionSearchBody(const std::string& searchID, int channel, TimePoint dayStart,
                                TimePoint dayEnd, int position)
{
    std::string body = R"(<?xml version="1.0" encoding="UTF-8"?>)";
    body += "<CMSearchDescription><searchID>" + searchID;
    // The track number is the channel followed by 01, so channel 3 asks for track 301; `url`
    // builds the same number for playback.
    body += "</searchID><trackIDList><trackID>" + std::to_string(channel);
    body += "01</trackID></trackIDList><timeSpanList><timeSpan><startTime>" +
            format(dayStart, DateFormat::hikvision);
    body += "</startTime><endTime>" + format(dayEnd, DateFormat::hikvision);
    body += "</endTime></timeSpan></timeSpanList><maxResults>" +
            std::to_string(kHikvisionPageSize) + "</maxResults><searchResultPostion>" +
            std::to_string(position);
    body += "</searchResultPostion><metadataList><metadataDescriptor>";
    body += kAllRecordTypes;
    body += "</metadataDescriptor></metadataList></CMSearchDescription>";
    return body;
}

// `day` may be any moment of the wanted day. Failed requests surface as RTSPError, while a day
// without recordings gives an empty list.
std::vector<Segment> search(const model::Device& device, const std::string& password, int channel,
                            TimePoint day)
{
    if (!device.hasRecordings()) {
        throw RTSPError("Playback works with Dahua and Hikvision devices", true);
    }
    const auto [dayStart, dayEnd] = dayBounds(day);
    // The client's destructor ends its session on every path, errors included.
    deviceapi::HTTPDigestClient client(device.username, password);
    if (device.brand == model::Brand::dahua) {
        return searchDahua(client, device, channel, dayStart, dayEnd);
    }
    // Reached by whatever passes `hasRecordings` and is not Dahua, so a further brand with
    // recordings would need its own branch here.
    return searchHikvision(client, device, channel, dayStart, dayEnd);
}

// Plays from `from` to the end of that local day; absent for other brands. The address carries no
// user name or password. Channel 2 at 10:15 on 5 March 2024 on a Hikvision device ends in
// "/Streaming/tracks/201/?starttime=20240305T101500Z&endtime=20240305T235959Z". These layouts hold
// only digits, '_', 'T' and 'Z', so they need no encoding.
std::optional<std::string> url(const model::Device& device, int channel, TimePoint from)
{
    const auto end = dayBounds(from).second;
    const std::string base =
        "rtsp://" + bracketedHost(device.host) + ":" + std::to_string(device.rtspPort);
    const std::string c = std::to_string(channel);
    if (device.brand == model::Brand::dahua) {
        return base + "/cam/playback?channel=" + c + "&starttime=" +
               format(from, DateFormat::dahuaPlayback) +
               "&endtime=" + format(end, DateFormat::dahuaPlayback);
    }
    if (device.brand == model::Brand::hikvision) {
        return base + "/Streaming/tracks/" + c + "01/?starttime=" +
               format(from, DateFormat::hikvisionPlayback) +
               "&endtime=" + format(end, DateFormat::hikvisionPlayback);
    }
    return std::nullopt;
}

} // namespace kestrin::playback::Recordings
