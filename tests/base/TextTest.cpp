#include "base/Text.h"

#include <gtest/gtest.h>

namespace kestrin::text {
namespace {

TEST(TextTest, DecodesUTF8WithReplacementOfEachBadSequence)
{
    struct Case {
        const char* name;
        std::string bytes;
        std::string expected;
    };
    const Case cases[] = {
        {"plain", "Front door", "Front door"},
        {"valid multibyte", "Caf\xC3\xA9 \xE2\x80\x93 \xF0\x9F\x94\x94", "Caf\xC3\xA9 \xE2\x80\x93 \xF0\x9F\x94\x94"},
        {"lone continuation", "a\x80" "b", "a\xEF\xBF\xBD" "b"},
        {"latin-1 byte", "Ger\xE4t", "Ger\xEF\xBF\xBDt"},
        {"truncated at end", "ok\xE2\x80", "ok\xEF\xBF\xBD"},
        {"overlong", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decodeUTF8Lossy(std::string_view(c.bytes)), c.expected);
        EXPECT_EQ(isValidUTF8(c.bytes), c.bytes == c.expected);
    }
}

TEST(TextTest, PercentEncodingKeepsOnlyLettersAndDigits)
{
    EXPECT_EQ(percentEncodeAlphanumerics("p@ss:w0rd/ä"), "p%40ss%3Aw0rd%2F%C3%A4");
    EXPECT_EQ(percentDecode("p%40ss%3aw0rd%2F%C3%A4"), "p@ss:w0rd/ä");
    // Malformed escapes stay as written rather than losing characters.
    EXPECT_EQ(percentDecode("100%"), "100%");
    EXPECT_EQ(percentDecode("%zz%4"), "%zz%4");
}

TEST(TextTest, TrimsOnlyTheGivenSet)
{
    EXPECT_EQ(trim("\t Front \r\n"), "Front");
    EXPECT_EQ(trim("\t Front \r\n", kSpacesAndTabs), "Front \r\n");
    EXPECT_EQ(trim(" \t "), "");
}

TEST(TextTest, ParsesWholeNumbersOnly)
{
    long long integer = 0;
    EXPECT_TRUE(parseInt(" 8080 ", integer));
    EXPECT_EQ(integer, 8080);
    EXPECT_FALSE(parseInt("80x", integer));
    EXPECT_FALSE(parseInt("8.5", integer));
    EXPECT_FALSE(parseInt("", integer));
    EXPECT_FALSE(parseInt("99999999999999999999", integer));

    double number = 0;
    EXPECT_TRUE(parseDouble("2.5", number));
    EXPECT_DOUBLE_EQ(number, 2.5);
    EXPECT_FALSE(parseDouble("2,5", number));
    EXPECT_FALSE(parseDouble("ten", number));
}

TEST(TextTest, ReplacesEveryOccurrence)
{
    EXPECT_EQ(replaceAll("{ch}/{ch}x", "{ch}", "3"), "3/3x");
    EXPECT_EQ(replaceAll("abc", "", "x"), "abc");
}

} // namespace
} // namespace kestrin::text
