/*
 * Checks recording search and playback addresses without a device: times are parsed and formatted,
 * replies are read from strings and fixtures, and whole searches run against a scripted HTTP
 * server on the local machine. The two reply generators, one per protocol, produce pages of
 * half-minute recordings two minutes apart, so the number of segments a search returns shows how
 * many entries it gathered. Times are read and written in the process's local zone, so a test with
 * fixed times sets a ScopedTimeZone before it builds its first time point. The search tests then
 * compare both the returned segments and the requests the server recorded, since releasing the
 * recorder's finder is visible only there.
 */
#include "playback/Recordings.h"

#include "base/RTSPError.h"
#include "support/Fixtures.h"
#include "support/SimpleReplies.h"
#include "support/TimeZone.h"

#include <gtest/gtest.h>

#include <regex>

namespace kestrin::playback::Recordings {
namespace {

using namespace std::chrono_literals;
using test::ScriptedHTTPServer;

// The result of parse is dereferenced unchecked, so the text must be a valid "YYYY-MM-DD hh:mm:ss"
// time. It is read in the zone in force at the call, which is why the tests set their zone first.
TimePoint local(const char* text) { return *parse(text, DateFormat::dahua); }

// Tests that need another host or an RTSP port change the returned copy; the others reach the
// scripted server through the loopback address and the given HTTP port.
model::Device recorder(model::Brand brand, int port)
{
    model::Device device;
    device.brand = brand;
    device.host = "127.0.0.1";
    device.httpPort = port;
    device.username = "admin";
    return device;
}

TEST(RecordingsTest, DayEndsOneSecondBeforeTheNextLocalMidnight)
{
    test::ScopedTimeZone zone("Europe/Berlin");
    struct Case {
        const char* moment;
        const char* start;
        const char* end;
        std::chrono::seconds length;
    };
    // The clocks go forward in the night to 31 March 2024 and back in the night to 27 October:
    // those days are 23 and 25 hours long and still end at 23:59:59 on the wall clock.
    const Case cases[] = {
        {"2024-01-05 23:59:59", "2024-01-05 00:00:00", "2024-01-05 23:59:59", 86399s},
        {"2024-03-31 15:20:00", "2024-03-31 00:00:00", "2024-03-31 23:59:59", 82799s},
        {"2024-10-27 00:00:00", "2024-10-27 00:00:00", "2024-10-27 23:59:59", 89999s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.moment);
        const auto [start, end] = dayBounds(local(c.moment));
        EXPECT_EQ(format(start, DateFormat::dahua), c.start);
        EXPECT_EQ(format(end, DateFormat::dahua), c.end);
        // The length is elapsed time, not wall clock time: 23 hours are 82800 s and 25 hours are
        // 90000 s, each less the last second. Adding a fixed 24 hours to the start would pass the
        // January case and miss both others.
        EXPECT_EQ(end - start, c.length);
    }
}

// The Z in the Hikvision formats is a plain letter here and doesn't mean UTC. New York is five
// hours behind UTC in January, so a conversion would turn 08:05:09 into 13:05:09 and fail these
// comparisons.
TEST(RecordingsTest, FormatsAreLocalTimeEvenWithTheLiteralZ)
{
    test::ScopedTimeZone zone("America/New_York");
    const auto moment = local("2024-01-05 08:05:09");
    EXPECT_EQ(format(moment, DateFormat::dahuaPlayback), "2024_01_05_08_05_09");
    EXPECT_EQ(format(moment, DateFormat::hikvision), "2024-01-05T08:05:09Z");
    EXPECT_EQ(format(moment, DateFormat::hikvisionPlayback), "20240105T080509Z");
    EXPECT_EQ(parse("20240105T080509Z", DateFormat::hikvisionPlayback), moment);
    EXPECT_EQ(parse("2024-01-05T08:05:09Z", DateFormat::hikvision), moment);
    // Both formats must refuse each text: the Z is missing, the month is 13, the hour has one
    // digit, a character follows the seconds, or there is nothing at all. The first text fails as
    // dahua too, because of its T.
    for (const char* bad : {"2024-01-05T08:05:09", "2024-13-05 08:05:09", "2024-01-05 8:05:09",
                            "2024-01-05 08:05:09x", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse(bad, DateFormat::dahua));
        EXPECT_FALSE(parse(bad, DateFormat::hikvision));
    }
}

// Recorders send whatever their clock or file system holds; a year far outside the clock once
// overflowed the nanosecond time point.
TEST(RecordingsTest, ParseRefusesImpossibleDates)
{
    test::ScopedTimeZone zone("UTC");
    // A signed 64-bit count of nanoseconds around 1970 reaches from September 1677 to April 2262.
    // The accepted range is cut to the whole years inside it, 1678 to 2261, so the last day of
    // 1677 and the first of 2262 are refused although they would still fit. The other rows cover
    // the leap year rule: 2000 has a 29 February, 1900 and 2023 don't.
    const struct {
        const char* text;
        bool readable;
    } cases[] = {
        {"1677-12-31 23:59:59", false}, {"1678-01-01 00:00:00", true},
        {"2261-12-31 23:59:59", true},  {"2262-01-01 00:00:00", false},
        {"4040-06-01 12:00:00", false}, {"0000-01-01 00:00:00", false},
        {"2024-02-29 10:00:00", true},  {"2023-02-29 10:00:00", false},
        {"2024-02-31 10:00:00", false}, {"2024-04-31 10:00:00", false},
        {"2000-02-29 00:00:00", true},  {"1900-02-29 00:00:00", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto moment = parse(c.text, DateFormat::dahua);
        EXPECT_EQ(moment.has_value(), c.readable);
        if (moment) {
            // Formatting the result again shows that no field was shifted on the way, as happens
            // when a calendar function normalises a date instead of refusing it.
            EXPECT_EQ(format(*moment, DateFormat::dahua), c.text);
        }
    }
}

// An entry whose time cannot be read is skipped; the rest of the page stands.
TEST(RecordingsTest, RepliesSkipEntriesWithImpossibleDates)
{
    test::ScopedTimeZone zone("UTC");
    const auto dahua = parseDahuaPage("found=3\r\n"
                                      "items[0].StartTime=2024-01-05 10:00:00\r\n"
                                      "items[0].EndTime=2024-01-05 10:10:00\r\n"
                                      "items[1].StartTime=4040-01-05 11:00:00\r\n"
                                      "items[1].EndTime=4040-01-05 11:10:00\r\n"
                                      "items[2].StartTime=2024-01-05 12:00:00\r\n"
                                      "items[2].EndTime=2024-01-05 12:10:00\r\n"
                                      "items[3].StartTime=2024-02-31 10:00:00\r\n"
                                      "items[3].EndTime=2024-03-01 10:00:00\r\n");
    // The count is the one the reply states. It is neither the four entries listed nor the two
    // that could be read, so skipped entries don't make a page look shorter than the recorder
    // said.
    EXPECT_EQ(dahua.found, 3);
    EXPECT_EQ(dahua.segments,
              (std::vector<Segment>{{local("2024-01-05 10:00:00"), local("2024-01-05 10:10:00")},
                                    {local("2024-01-05 12:00:00"), local("2024-01-05 12:10:00")}}));

    std::string reply = "<CMSearchResult><responseStatusStrg>MORE</responseStatusStrg><matchList>";
    // The three items share a readable end and differ in their start: one is good, one lies before
    // 1678 and one is 31 April. A single unreadable bound is enough to drop an item.
    for (const char* start :
         {"2024-01-05T10:00:00Z", "1600-01-05T11:00:00Z", "2024-04-31T11:00:00Z"}) {
        reply += std::string("<searchMatchItem><timeSpan><startTime>") + start +
                 "</startTime><endTime>2024-01-05T12:00:00Z</endTime></timeSpan></searchMatchItem>";
    }
    const auto hikvision = parseHikvisionPage(reply + "</matchList></CMSearchResult>");
    ASSERT_TRUE(hikvision);
    // All three items are counted as matches although only one becomes a segment, so a page of
    // unreadable items can still be told from an empty one.
    EXPECT_EQ(hikvision->matches, 3u);
    EXPECT_TRUE(hikvision->more);
    EXPECT_EQ(hikvision->segments,
              (std::vector<Segment>{{local("2024-01-05 10:00:00"), local("2024-01-05 12:00:00")}}));
}

TEST(RecordingsTest, PlaybackAddresses)
{
    test::ScopedTimeZone zone("Europe/Berlin");
    const auto from = local("2024-01-05 08:05:09");
    auto dahua = recorder(model::Brand::dahua, 80);
    dahua.host = "fe80::1";
    dahua.rtspPort = 10554;
    // An IPv6 host needs brackets, or its colons would run into the port. The end isn't passed in:
    // it is the last second of the local day that holds the start.
    EXPECT_EQ(url(dahua, 2, from),
              "rtsp://[fe80::1]:10554/cam/playback?channel=2&starttime=2024_01_05_08_05_09"
              "&endtime=2024_01_05_23_59_59");
    auto hikvision = recorder(model::Brand::hikvision, 80);
    hikvision.host = "10.0.0.3";
    // The track number is the channel followed by 01, so channel 12 gives 1201 and channel 1 gives
    // 101. Port 554 appears because this device's RTSP port was left as it was.
    EXPECT_EQ(url(hikvision, 12, from),
              "rtsp://10.0.0.3:554/Streaming/tracks/1201/?starttime=20240105T080509Z"
              "&endtime=20240105T235959Z");
    // In the last hour of the day the clocks go back, the end is still that day's 23:59:59.
    EXPECT_EQ(url(hikvision, 1, local("2024-10-27 23:30:00")),
              "rtsp://10.0.0.3:554/Streaming/tracks/101/?starttime=20241027T233000Z"
              "&endtime=20241027T235959Z");
    // A brand without playback addresses yields an empty result here, whereas search throws for
    // such a brand.
    EXPECT_FALSE(url(recorder(model::Brand::uniview, 80), 1, from));
}

TEST(RecordingsTest, MergesSegmentsCloserThanThreeSeconds)
{
    test::ScopedTimeZone zone("UTC");
    auto seg = [](const char* a, const char* b) { return Segment{local(a), local(b)}; };
    // The limit is strict: a gap of 2 s is closed, one of exactly 3 s is kept. The first case
    // lists its segments in reverse, so it also needs the sorting. In the contained case the
    // merged end must stay at 12:00; taking the end of the later segment would shorten it to
    // 10:20.
    const struct {
        const char* name;
        std::vector<Segment> in;
        std::vector<Segment> out;
    } cases[] = {
        {"two-second gap merges",
         {seg("2024-01-05 10:30:02", "2024-01-05 11:00:00"), seg("2024-01-05 10:00:00", "2024-01-05 10:30:00")},
         {seg("2024-01-05 10:00:00", "2024-01-05 11:00:00")}},
        {"three-second gap stays apart",
         {seg("2024-01-05 10:00:00", "2024-01-05 10:30:00"), seg("2024-01-05 10:30:03", "2024-01-05 11:00:00")},
         {seg("2024-01-05 10:00:00", "2024-01-05 10:30:00"), seg("2024-01-05 10:30:03", "2024-01-05 11:00:00")}},
        {"contained segment changes nothing",
         {seg("2024-01-05 10:00:00", "2024-01-05 12:00:00"), seg("2024-01-05 10:10:00", "2024-01-05 10:20:00")},
         {seg("2024-01-05 10:00:00", "2024-01-05 12:00:00")}},
        {"overlap extends", 
         {seg("2024-01-05 10:00:00", "2024-01-05 10:30:00"), seg("2024-01-05 10:20:00", "2024-01-05 10:40:00"),
          seg("2024-01-05 10:41:00", "2024-01-05 10:50:00")},
         {seg("2024-01-05 10:00:00", "2024-01-05 10:40:00"), seg("2024-01-05 10:41:00", "2024-01-05 10:50:00")}},
        {"empty", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sortAndMerge(c.in), c.out);
    }
}

TEST(RecordingsTest, ReadsDahuaPagesOfARealRecorder)
{
    test::ScopedTimeZone zone("UTC");
    const auto page = parseDahuaPage(test::readFixture("dahua/amcrest_mediaFileFind_findNextFile_page1.txt"));
    EXPECT_EQ(page.found, 2);
    ASSERT_EQ(page.segments.size(), 2u);
    EXPECT_EQ(format(page.segments[0].start, DateFormat::dahua), "2020-01-06 06:05:00");
    EXPECT_EQ(format(page.segments[0].end, DateFormat::dahua), "2020-01-06 06:13:00");
    // A page that states zero entries is a regular reply, not an error.
    EXPECT_EQ(parseDahuaPage(test::readFixture("dahua/amcrest_mediaFileFind_findNextFile_found0.txt")).found, 0);

    // Half entries, unreadable dates and odd line breaks.
    const auto odd = parseDahuaPage("found = 3\r\n"
                                    "items[0].StartTime=2024-01-05 10:00:00\r"
                                    "items[0].EndTime=2024-01-05 10:10:00\xE2\x80\xA8"
                                    "items[1].StartTime=2024-01-05 11:00:00\n"
                                    "items[2].StartTime=2024-01-05 12:00:00\n"
                                    "items[2].EndTime=yesterday\n"
                                    "items[x].EndTime=2024-01-05 12:10:00\n"
                                    "=ignored\nnoequals\n");
    // Only item 0 is complete. Its lines end in a bare carriage return and in the three UTF-8
    // bytes of the line separator U+2028, so both must count as line ends. Item 1 has no end, the
    // end of item 2 is no date, and the index x is not a number. The spaces around the first
    // equals sign are dropped, and lines without a key or an equals sign are passed over.
    EXPECT_EQ(odd.found, 3);
    ASSERT_EQ(odd.segments.size(), 1u);
    EXPECT_EQ(format(odd.segments[0].end, DateFormat::dahua), "2024-01-05 10:10:00");
    // A missing or non-numeric count reads as 0 instead of failing.
    EXPECT_EQ(parseDahuaPage("").found, 0);
    EXPECT_EQ(parseDahuaPage("found=lots").found, 0);
}

TEST(RecordingsTest, HikvisionBodyIsWrittenInProtocolOrder)
{
    test::ScopedTimeZone zone("Europe/Berlin");
    const auto [start, end] = dayBounds(local("2024-01-05 12:00:00"));
    // The whole body is compared as one string, so the order of the elements and the exact
    // spelling of their names both count. The last argument is the position of the first wanted
    // match and is independent of maxResults, which happens to be 200 as well. Midnight in Berlin
    // is written as 00:00:00Z, without the shift of one hour.
    EXPECT_EQ(hikvisionSearchBody("ABC", 12, start, end, 200),
              R"(<?xml version="1.0" encoding="UTF-8"?><CMSearchDescription><searchID>ABC</searchID>)"
              "<trackIDList><trackID>1201</trackID></trackIDList><timeSpanList><timeSpan>"
              "<startTime>2024-01-05T00:00:00Z</startTime><endTime>2024-01-05T23:59:59Z</endTime>"
              "</timeSpan></timeSpanList><maxResults>200</maxResults>"
              "<searchResultPostion>200</searchResultPostion><metadataList><metadataDescriptor>"
              "//recordType.meta.std-cgi.com</metadataDescriptor></metadataList></CMSearchDescription>");
}

// A Dahua recorder holding `total` one-minute recordings, answering in pages of up to 100.
std::function<test::SimpleReply(const ScriptedHTTPServer::Request&)> dahuaRecorder(int total, bool findFileOK = true, int failPage = 0)
{
    // The counters live on the heap because the returned lambda captures by value and may be
    // copied. All copies then count together, and the counters outlast this function.
    auto served = std::make_shared<int>(0);
    auto pages = std::make_shared<int>(0);
    return [=](const ScriptedHTTPServer::Request& request) -> test::SimpleReply {
        const auto& t = request.target;
        if (t.find("factory.create") != std::string::npos) return {200, "result=3005\r\n"};
        if (t.find("action=findFile") != std::string::npos) {
            return {200, findFileOK ? "OK\r\n" : "Error\r\nErrorID=2\r\n"};
        }
        if (t.find("findNextFile") != std::string::npos) {
            // Pages are counted from 1, so the default failPage of 0 never matches. A failing page
            // serves nothing and leaves the served count alone.
            if (++*pages == failPage) return {500, ""};
            // A total of 137 gives pages of 100 and 37. Any request after the last recording gets
            // found=0.
            const int count = std::min(100, total - *served);
            std::string body = "found=" + std::to_string(count) + "\r\n";
            for (int i = 0; i < count; ++i, ++*served) {
                // The index in the reply starts again at 0 on each page, while the time follows
                // the running total: the first entry of the second page is number 100 and starts
                // at minute 200, 03:20. After 720 recordings the hours wrap and times repeat, so
                // larger totals suit only tests that don't count segments.
                const int minute = *served * 2; // two minutes apart: nothing merges
                char start[64], end[64];
                std::snprintf(start, sizeof start, "2024-01-05 %02d:%02d:00", minute / 60 % 24, minute % 60);
                std::snprintf(end, sizeof end, "2024-01-05 %02d:%02d:30", minute / 60 % 24, minute % 60);
                body += "items[" + std::to_string(i) + "].StartTime=" + start + "\r\n";
                body += "items[" + std::to_string(i) + "].EndTime=" + end + "\r\n";
            }
            return {200, body};
        }
        if (t.find("action=close") != std::string::npos || t.find("action=destroy") != std::string::npos) {
            return {200, "OK\r\n"};
        }
        return {404, ""};
    };
}

// Request targets in the order the server recorded them, path and query together.
std::vector<std::string> targets(const ScriptedHTTPServer& server)
{
    std::vector<std::string> out;
    for (const auto& request : server.requests()) out.push_back(request.target);
    return out;
}

TEST(RecordingsTest, DahuaSearchPagesUntilAShortPageAndReleasesTheFinder)
{
    test::ScopedTimeZone zone("Europe/Berlin");
    ScriptedHTTPServer server(test::simpleReplies(dahuaRecorder(137)));
    const auto segments = search(recorder(model::Brand::dahua, server.port()), "pw", 3,
                                 local("2024-01-05 12:00:00"));
    EXPECT_EQ(segments.size(), 137u);
    const auto sent = targets(server);
    // Create, find, two pages, close and destroy. The size is asserted before the elements are
    // read, as a shorter list would be indexed past its end.
    ASSERT_EQ(sent.size(), 6u);
    EXPECT_EQ(sent[0], "/cgi-bin/mediaFileFind.cgi?action=factory.create");
    // The object number is the one the factory.create reply carried, and the later calls repeat
    // it. The times span the whole day around the given noon. The space and the brackets are
    // percent-encoded, while the colons stay as they are.
    EXPECT_EQ(sent[1], "/cgi-bin/mediaFileFind.cgi?action=findFile&object=3005&condition.Channel=3"
                       "&condition.StartTime=2024-01-05%2000:00:00&condition.EndTime=2024-01-05%2023:59:59"
                       "&condition.Types%5B0%5D=dav");
    EXPECT_EQ(sent[2], "/cgi-bin/mediaFileFind.cgi?action=findNextFile&object=3005&count=100");
    EXPECT_EQ(sent[3], sent[2]); // 100 found, then 37: the short page ends the paging
    EXPECT_EQ(sent[4], "/cgi-bin/mediaFileFind.cgi?action=close&object=3005");
    EXPECT_EQ(sent[5], "/cgi-bin/mediaFileFind.cgi?action=destroy&object=3005");
}

TEST(RecordingsTest, DahuaSearchStopsAfterFiftyPages)
{
    test::ScopedTimeZone zone("UTC");
    // 6000 recordings would fill 60 pages, so no short page ends the search before the limit does.
    ScriptedHTTPServer server(test::simpleReplies(dahuaRecorder(100 * 60)));
    search(recorder(model::Brand::dahua, server.port()), "", 1, local("2024-01-05 12:00:00"));
    int pages = 0;
    // The comparison adds 1 for a page request and 0 for any other.
    for (const auto& target : targets(server)) pages += target.find("findNextFile") != std::string::npos;
    EXPECT_EQ(pages, 50);
    EXPECT_NE(targets(server).back().find("action=destroy"), std::string::npos);
}

TEST(RecordingsTest, DahuaFailuresStillReleaseTheFinder)
{
    test::ScopedTimeZone zone("UTC");
    {
        // A refused findFile means no recordings, not a failure: the list is empty, no page is
        // requested, and the finder created before is closed and destroyed.
        ScriptedHTTPServer server(test::simpleReplies(dahuaRecorder(10, /*findFileOK=*/false)));
        EXPECT_TRUE(search(recorder(model::Brand::dahua, server.port()), "", 1, local("2024-01-05 12:00:00")).empty());
        const auto sent = targets(server);
        ASSERT_EQ(sent.size(), 4u);
        EXPECT_NE(sent[2].find("action=close"), std::string::npos);
        EXPECT_NE(sent[3].find("action=destroy"), std::string::npos);
    }
    {
        // The first page delivers 100 entries and the second answers 500. The search throws rather
        // than return a partial list, and the destroy request must still have reached the server.
        ScriptedHTTPServer server(test::simpleReplies(dahuaRecorder(300, true, /*failPage=*/2)));
        try {
            search(recorder(model::Brand::dahua, server.port()), "", 1, local("2024-01-05 12:00:00"));
            FAIL() << "a failing page must fail the search";
        } catch (const RTSPError& error) {
            EXPECT_EQ(error.message, "HTTP 500");
            EXPECT_TRUE(error.retryable);
        }
        EXPECT_NE(targets(server).back().find("action=destroy"), std::string::npos);
    }
    {
        // Every request gets the same reply with nothing after the equals sign. Without a handle
        // there is nothing to search with, so the search fails with a message of its own.
        ScriptedHTTPServer server(test::simpleReplies([](const auto&) { return test::SimpleReply{200, "result=\r\n"}; }));
        try {
            search(recorder(model::Brand::dahua, server.port()), "", 1, local("2024-01-05 12:00:00"));
            FAIL() << "an empty handle must fail the search";
        } catch (const RTSPError& error) {
            EXPECT_EQ(error.message, "The recorder didn't start the search");
            EXPECT_TRUE(error.retryable);
        }
    }
}

// Builds a page with `items` recordings from firstMinute on. Unlike the shorter reply in the test
// above, its root element declares a default XML namespace, so the reader has to cope with both
// forms.
std::string hikvisionPage(int items, const char* status, int firstMinute = 0)
{
    std::string body = R"(<?xml version="1.0" encoding="UTF-8"?><CMSearchResult version="2.0" xmlns="http://www.hikvision.com/ver20/XMLSchema">)";
    body += std::string("<responseStatusStrg>") + status + "</responseStatusStrg><matchList>";
    for (int i = 0; i < items; ++i) {
        const int minute = firstMinute + i * 2;
        char start[64], end[64];
        std::snprintf(start, sizeof start, "2024-01-05T%02d:%02d:00Z", minute / 60 % 24, minute % 60);
        std::snprintf(end, sizeof end, "2024-01-05T%02d:%02d:30Z", minute / 60 % 24, minute % 60);
        body += std::string("<searchMatchItem><timeSpan><startTime>") + start + "</startTime><endTime>" + end +
                "</endTime></timeSpan></searchMatchItem>";
    }
    return body + "</matchList></CMSearchResult>";
}

TEST(RecordingsTest, HikvisionSearchPagesOnMoreWithFreshSearchIDs)
{
    test::ScopedTimeZone zone("UTC");
    int page = 0;
    // The handler refers to `page`, which is declared before the server and so is destroyed after
    // it.
    ScriptedHTTPServer server(test::simpleReplies([&](const ScriptedHTTPServer::Request&) {
        ++page;
        // The first page covers minutes 0 to 398 in steps of two, so the second starts at 400. Its
        // times neither repeat nor touch those of the first, and 200 + 5 segments remain.
        return test::SimpleReply{200, page == 1 ? hikvisionPage(200, "MORE") : hikvisionPage(5, "OK", 400)};
    }));
    const auto segments = search(recorder(model::Brand::hikvision, server.port()), "pw", 2,
                                 local("2024-01-05 12:00:00"));
    EXPECT_EQ(segments.size(), 205u);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // Thirty-six upper-case hexadecimal digits and dashes are the length of a UUID in text form.
    // The two captured values must differ, so a search ID can't be made once and reused for the
    // next page.
    const std::regex id("<searchID>([0-9A-F-]{36})</searchID>");
    std::smatch first, second;
    ASSERT_TRUE(std::regex_search(requests[0].body, first, id));
    ASSERT_TRUE(std::regex_search(requests[1].body, second, id));
    EXPECT_NE(first[1].str(), second[1].str());
    EXPECT_NE(requests[0].body.find("<searchResultPostion>0<"), std::string::npos);
    // The second request starts where the first page's 200 matches ended.
    EXPECT_NE(requests[1].body.find("<searchResultPostion>200<"), std::string::npos);
    EXPECT_NE(requests[0].body.find("<trackID>201</trackID>"), std::string::npos);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/ISAPI/ContentMgmt/search");
    EXPECT_EQ(requests[0].headers.at("content-type"), "application/xml");
}

TEST(RecordingsTest, HikvisionPagingEnds)
{
    test::ScopedTimeZone zone("UTC");
    // MORE alone doesn't continue the paging: a page without items ends it, or the same position
    // would be asked for again and again. Items under any other status are still kept. An
    // unreadable second page ends the search quietly with the 200 segments of the first. In the
    // last case twenty pages bring the same recording, and merging reduces the copies to one
    // segment.
    const struct {
        const char* name;
        std::vector<std::string> pages;
        std::size_t requests;
        std::size_t segments;
    } cases[] = {
        {"MORE without items", {hikvisionPage(0, "MORE")}, 1, 0},
        {"other status", {hikvisionPage(3, "NO MATCHES")}, 1, 3},
        {"not XML keeps what was gathered", {hikvisionPage(200, "MORE"), "<html>oops"}, 2, 200},
        {"twenty pages at most", std::vector<std::string>(25, hikvisionPage(1, "MORE")), 20, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t served = 0;
        ScriptedHTTPServer server(test::simpleReplies([&](const ScriptedHTTPServer::Request&) {
            // Once the prepared pages run out, the last one is repeated instead of indexing past
            // the end. A search that asks too often then shows up in the request count.
            return test::SimpleReply{200, c.pages[std::min(served++, c.pages.size() - 1)]};
        }));
        const auto segments = search(recorder(model::Brand::hikvision, server.port()), "", 1,
                                     local("2024-01-05 12:00:00"));
        EXPECT_EQ(server.requests().size(), c.requests);
        EXPECT_EQ(segments.size(), c.segments);
    }
}

TEST(RecordingsTest, OtherBrandsFailWithoutARequest)
{
    try {
        // No server is started for this test. The brand has to be checked first, since an attempt
        // to connect would end in a different message.
        search(recorder(model::Brand::reolink, 9), "", 1, std::chrono::system_clock::now());
        FAIL();
    } catch (const RTSPError& error) {
        EXPECT_EQ(error.message, "Playback works with Dahua and Hikvision devices");
        EXPECT_TRUE(error.retryable);
    }
}

} // namespace
} // namespace kestrin::playback::Recordings
