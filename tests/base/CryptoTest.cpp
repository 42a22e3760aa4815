#include "base/Crypto.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace kestrin::crypto {
namespace {

TEST(CryptoTest, DigestsMatchPublishedVectors)
{
    // RFC 1321 and FIPS 180 test vectors.
    EXPECT_EQ(md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(hexLower(sha1(std::string_view("abc"))), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(CryptoTest, Base64RoundTripsAndRejectsJunk)
{
    const struct {
        std::string plain;
        std::string encoded;
    } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plain);
        EXPECT_EQ(base64Encode(c.plain), c.encoded);
        std::vector<std::uint8_t> decoded;
        ASSERT_TRUE(base64Decode(c.encoded, decoded));
        EXPECT_EQ(std::string(decoded.begin(), decoded.end()), c.plain);
    }
    std::vector<std::uint8_t> out;
    EXPECT_FALSE(base64Decode("Zm9v!", out));
    EXPECT_FALSE(base64Decode("Zg==Zg", out));
}

TEST(CryptoTest, UUIDsAreVersion4UpperCaseAndFresh)
{
    const std::regex form("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const auto id = uuidV4();
        EXPECT_TRUE(std::regex_match(id, form)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 100u);
}

} // namespace
} // namespace kestrin::crypto
