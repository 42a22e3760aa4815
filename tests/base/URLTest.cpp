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
}

// libcurl reads an IPv6 zone id up to the "]" and writes it back unescaped, so a zone id holding
// "@" or ":" once came back as an address with credentials made of its pieces, or one that did
// not parse at all.
TEST(URLTest, DropsCredentialsOrRefusesTheAddress)
{
    const struct {
        const char* address;
        std::optional<std::string> expected;
    } cases[] = {
        {"rtsp://user:secret@10.0.0.1:554/live", "rtsp://10.0.0.1:554/live"},
        {"rtsp://ad%40min:p%3Ass@[fe80::1]/a?b=1", "rtsp://[fe80::1]/a?b=1"},
        {"rtsp://u:p@[fe80::1%25eth0]:554/x", "rtsp://[fe80::1%25eth0]:554/x"},
        {"http://cam.example/", "http://cam.example/"},
        {"tsp:/a%3:p%@[0::a%3:p%@[0::0]:35/?,=", std::nullopt},
        {"t:/@[::%@]", std::nullopt},
        {"not an address", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        const auto address = withoutCredentials(c.address);
        EXPECT_EQ(address, c.expected);
        if (!address) continue;
        const auto before = URL::parse(c.address);
        const auto after = URL::parse(*address);
        ASSERT_TRUE(before && after);
        EXPECT_TRUE(after->user.empty() && after->password.empty());
        EXPECT_EQ(after->host, before->host);
        EXPECT_EQ(after->port, before->port);
        EXPECT_EQ(after->pathAndQuery(), before->pathAndQuery());
    }
}

} // namespace
} // namespace kestrin
