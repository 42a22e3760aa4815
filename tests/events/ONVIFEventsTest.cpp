/*
 * Checks the functions of ONVIFEvents that read event service replies and decide when to renew,
 * using parsed XML and made-up times, with no network or waiting. Replies come from fixtures or
 * from envelope(), and parsed() turns them into the XNode tree the functions take. Together the
 * tests follow a subscription's data: the service address, the created or renewed lifetime, the
 * notifications and the channel their source token stands for.
 */
#include "events/ONVIFEvents.h"

#include "deviceapi/XNode.h"
#include "support/Fixtures.h"

#include <gtest/gtest.h>

namespace kestrin::events {
namespace {

using deviceapi::XNode;
using namespace std::chrono_literals;

// A parse failure is recorded but does not end the test; the empty node lets the caller go on
// without reading an empty optional.
XNode parsed(std::string_view text)
{
    auto node = XNode::parse(text);
    EXPECT_TRUE(node.has_value());
    return node.value_or(XNode{});
}

// Declares the prefixes s, tev, wsnt and wsa. A body that uses others, such as trt, tt or tds, has
// to declare them itself.
std::string envelope(std::string_view body)
{
    return "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\""
           " xmlns:tev=\"http://www.onvif.org/ver10/events/wsdl\""
           " xmlns:wsnt=\"http://docs.oasis-open.org/wsn/b-2\""
           " xmlns:wsa=\"http://www.w3.org/2005/08/addressing\"><s:Body>" +
           std::string(body) + "</s:Body></s:Envelope>";
}

// Written from the ONVIF event service's published message format: motion alarms under the
// usual tns1 prefix, another bound prefix and none; a digital input and an unreadable state that
// are not motion.
TEST(ONVIFEventsTest, MotionNotificationsWithAndWithoutTopicPrefix)
{
    const XNode reply = parsed(test::readFixture("onvif/PullMessagesResponse_motion.xml"));
    // The third entry is motion that is over: an inactive state is still a notification, with
    // false as its last field.
    const std::vector<ONVIFEvents::Notification> expected = {
        {EventKind::motion, "VideoSource_2", true},
        {EventKind::motion, "VideoSourceConfig_1", true},
        {EventKind::motion, "VideoSourceConfig_1", false},
    };
    EXPECT_EQ(ONVIFEvents::notifications(reply), expected);
    // A fault or another answer holds none.
    EXPECT_TRUE(
        ONVIFEvents::notifications(parsed(envelope("<tev:GetEventPropertiesResponse/>"))).empty());
}

TEST(ONVIFEventsTest, TokensNameChannelsInProfileOrder)
{
    // Three profiles share two video sources. p1 and p1s both name VideoSource_1 under different
    // configuration tokens, as a main and a second stream of one camera would, so p1s must add a
    // token to channel 1 and not a channel of its own.
    const XNode profiles = parsed(envelope(
        "<trt:GetProfilesResponse xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\" "
        "xmlns:tt=\"http://www.onvif.org/ver10/schema\">"
        "<trt:Profiles token=\"p1\"><tt:VideoSourceConfiguration token=\"VideoSourceConfig_1\">"
        "<tt:SourceToken>VideoSource_1</tt:SourceToken></tt:VideoSourceConfiguration></"
        "trt:Profiles>"
        "<trt:Profiles token=\"p2\"><tt:VideoSourceConfiguration token=\"VideoSourceConfig_2\">"
        "<tt:SourceToken>VideoSource_2</tt:SourceToken></tt:VideoSourceConfiguration></"
        "trt:Profiles>"
        "<trt:Profiles token=\"p1s\"><tt:VideoSourceConfiguration token=\"VideoSourceConfig_1b\">"
        "<tt:SourceToken>VideoSource_1</tt:SourceToken></tt:VideoSourceConfiguration></"
        "trt:Profiles>"
        "</trt:GetProfilesResponse>"));
    const auto sources = ONVIFEvents::sources(profiles);
    ASSERT_EQ(sources.size(), 2u);
    // A token may name either the source or a configuration that uses it: VideoSource_2 and
    // VideoSourceConfig_2 both give channel 2, and VideoSourceConfig_1b leads back to channel 1.
    // With two sources an unknown or empty token gives no channel, since picking one would be a
    // guess.
    const std::pair<const char*, std::optional<int>> cases[] = {
        {"VideoSource_1", 1},
        {"VideoSource_2", 2},
        {"VideoSourceConfig_2", 2},
        {"VideoSourceConfig_1b", 1},
        {"VideoSource_9", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [token, channel] : cases) {
        SCOPED_TRACE(token);
        EXPECT_EQ(ONVIFEvents::channel(sources, token), channel);
    }
    // A camera with one source has its every event on channel 1, whatever token it names.
    EXPECT_EQ(ONVIFEvents::channel({sources[0]}, "Anything"), 1);
}

TEST(ONVIFEventsTest, SubscriptionLifetimeFromTheDevicesOwnClock)
{
    // The device's clock is off by years; only the difference of its two times counts.
    const XNode created = parsed(envelope(
        "<tev:CreatePullPointSubscriptionResponse><tev:SubscriptionReference>"
        "<wsa:Address>http://192.0.2.9/onvif/Subscription?Idx=3</wsa:Address>"
        "</tev:SubscriptionReference><wsnt:CurrentTime>2001-01-01T23:59:30Z</wsnt:CurrentTime>"
        "<wsnt:TerminationTime>2001-01-02T00:00:30Z</wsnt:TerminationTime>"
        "</tev:CreatePullPointSubscriptionResponse>"));
    const auto subscription = ONVIFEvents::created(created);
    ASSERT_TRUE(subscription);
    EXPECT_EQ(subscription->address, "http://192.0.2.9/onvif/Subscription?Idx=3");
    // From 23:59:30 to 00:00:30 on the next day is 60 s, so the date has to count along with the
    // time of day.
    EXPECT_EQ(subscription->lifetime, 60s);

    struct Case {
        const char* name;
        const char* times;
        std::optional<std::chrono::seconds> lifetime;
    };
    // In the first case 03:00 at +02:00 is 01:00 UTC, and 01:02:00.5 is 120.5 s later, of which
    // the whole 120 s count. A negative span is raised to the shortest lifetime and a year is cut
    // to the longest. A missing current time falls back to the shortest, but without a termination
    // time that can be read there is no result; PT60S is a duration, not a point in time.
    const Case cases[] = {
        {"offset zones",
         "<wsnt:CurrentTime>2027-01-04T03:00:00+02:00</wsnt:CurrentTime>"
         "<wsnt:TerminationTime>2027-01-04T01:02:00.5Z</wsnt:TerminationTime>",
         120s},
        {"already over",
         "<wsnt:CurrentTime>2027-01-04T01:00:00Z</wsnt:CurrentTime>"
         "<wsnt:TerminationTime>2027-01-04T00:59:00Z</wsnt:TerminationTime>",
         ONVIFEvents::kShortestLifetime},
        {"a year",
         "<wsnt:CurrentTime>2027-01-04T01:00:00Z</wsnt:CurrentTime>"
         "<wsnt:TerminationTime>2028-01-04T01:00:00Z</wsnt:TerminationTime>",
         ONVIFEvents::kLongestLifetime},
        {"no current time", "<wsnt:TerminationTime>2027-01-04T01:00:00Z</wsnt:TerminationTime>",
         ONVIFEvents::kShortestLifetime},
        {"no termination", "<wsnt:CurrentTime>2027-01-04T01:00:00Z</wsnt:CurrentTime>",
         std::nullopt},
        {"unreadable",
         "<wsnt:CurrentTime>2027-01-04T01:00:00Z</wsnt:CurrentTime>"
         "<wsnt:TerminationTime>PT60S</wsnt:TerminationTime>",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto renewed = ONVIFEvents::renewed(parsed(
            envelope("<wsnt:RenewResponse>" + std::string(c.times) + "</wsnt:RenewResponse>")));
        // Comparing optionals lets one expectation cover both a lifetime and a rejected reply.
        EXPECT_EQ(renewed ? std::optional(renewed->lifetime) : std::nullopt, c.lifetime);
    }
    // An empty answer names no address to pull from, so it must not pass as a subscription.
    EXPECT_FALSE(
        ONVIFEvents::created(parsed(envelope("<tev:CreatePullPointSubscriptionResponse/>"))));
}

TEST(ONVIFEventsTest, RenewsBeforeAPullCouldOutlastTheSubscription)
{
    // Only differences matter to renewDue, so the clock's epoch serves as the start and the test
    // never waits.
    const std::chrono::steady_clock::time_point start;
    const auto expires = start + 60s;
    // A 10 s pull plus 10 s to spare: due from 40 s on, not before.
    EXPECT_FALSE(ONVIFEvents::renewDue(start, expires, 10s));
    EXPECT_FALSE(ONVIFEvents::renewDue(start + 39s, expires, 10s));
    EXPECT_TRUE(ONVIFEvents::renewDue(start + 40s, expires, 10s));
    // Once the subscription has run out, renewal stays due.
    EXPECT_TRUE(ONVIFEvents::renewDue(start + 70s, expires, 10s));
}

TEST(ONVIFEventsTest, EventsServiceOfTheCapabilities)
{
    // The address is returned as the device wrote it; a capabilities answer without an events
    // service gives none.
    EXPECT_EQ(ONVIFEvents::eventsService(
                  parsed(test::readFixture("onvif/go2rtc_dahua_GetCapabilities.xml"))),
              "http://192.168.1.123/onvif/event_service");
    EXPECT_FALSE(ONVIFEvents::eventsService(
        parsed(envelope("<tds:GetCapabilitiesResponse xmlns:tds=\"x\"/>"))));
}

} // namespace
} // namespace kestrin::events
