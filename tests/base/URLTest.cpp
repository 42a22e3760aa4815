#include "base/URL.h"

#include <gtest/gtest.h>

namespace kestrin {
namespace {

TEST(URLTest, SplitsRTSPAddressesWithDecodedCredentials)
{
    const auto url = URL::parse("rtsp://ad%40min:p%3Ass@[fe80::1]:8554/cam/realmonitor?channel=1&subtype=0");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme, "rtsp");
    EXPECT_EQ(url->user, "ad@min");
    EXPECT_EQ(url->password, "p:ss");
    EXPECT_EQ(url->host, "[fe80::1]");
    EXPECT_EQ(url->bareHost(), "fe80::1");
    EXPECT_EQ(url->port, 8554);
    EXPECT_EQ(url->pathAndQuery(), "/cam/realmonitor?channel=1&subtype=0");

    const auto plain = URL::parse("rtsp://camera.local/live");
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->port);
    EXPECT_TRUE(plain->user.empty());

    EXPECT_FALSE(URL::parse("not an address"));
    EXPECT_FALSE(URL::parse(std::string("rtsp://a\0b/", 12)));
}

// User names are often e-mail addresses; both parts must come back exactly as given.
TEST(URLTest, PutsPercentEncodedCredentialsInFrontOfTheHost)
{
    struct Case {
        const char* address;
        const char* user;
        const char* password;
        const char* expected;
    };
    const Case cases[] = {
        {"rtsp://192.168.1.10:554/cam/playback?channel=1&starttime=2024_01_01_00_00_00",
         "me@example.com", "p@ss:w/rd#1",
         "rtsp://me%40example%2Ecom:p%40ss%3Aw%2Frd%231@192.168.1.10:554/cam/playback?channel=1"
         "&starttime=2024_01_01_00_00_00"},
        {"rtsp://old:pw@[fe80::1]/Streaming/tracks/101", "admin", "x",
         "rtsp://admin:x@[fe80::1]/Streaming/tracks/101"},
        {"rtsp://cam", "u", "", "rtsp://u:@cam"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        const auto address = withCredentials(c.address, c.user, c.password);
        ASSERT_TRUE(address);
        EXPECT_EQ(*address, c.expected);
        const auto parsed = URL::parse(*address);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->user, c.user);
        EXPECT_EQ(parsed->password, c.password);
    }
    EXPECT_FALSE(withCredentials("not an address", "u", "p"));
}

TEST(URLTest, BracketsOnlyBareIPv6Literals)
{
    EXPECT_EQ(bracketedHost("fe80::1"), "[fe80::1]");
    EXPECT_EQ(bracketedHost("[fe80::1]"), "[fe80::1]");
    EXPECT_EQ(bracketedHost("192.168.1.10"), "192.168.1.10");
    EXPECT_EQ(bracketedHost("cam.example"), "cam.example");
}

TEST(URLTest, RewritesHostAndPortAndDropsCredentials)
{
    EXPECT_EQ(withHostAndPort("rtsp://192.168.0.2:554/a?b=1", "::1", 10554),
              "rtsp://[::1]:10554/a?b=1");
    EXPECT_EQ(withHostAndPort("rtsp://10.0.0.1/a", "cam.example", std::nullopt), "rtsp://cam.example/a");
    EXPECT_EQ(withoutCredentials("rtsp://user:secret@10.0.0.1:554/live"), "rtsp://10.0.0.1:554/live");
}

} // namespace
} // namespace kestrin
