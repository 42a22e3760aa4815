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

// What a hostile device might put into a reason phrase, an encoding name or a body: ESC,
// OSC 0/52 (title, clipboard), CSI, C1 CSI, and stray bytes.
TEST(TextTest, EscapesControlCharactersForTheTerminal)
{
    struct Case {
        const char* name;
        std::string text;
        bool keepLineBreaks;
        std::string expected;
    };
    const Case cases[] = {
        {"plain text and UTF-8 stay", "Caf\u00e9 \u2013 OK", false, "Caf\u00e9 \u2013 OK"},
        {"CSI", "\x1b[2J\x1b[31mred", false, "\\x1b[2J\\x1b[31mred"},
        {"OSC 52 with BEL", "\x1b]52;c;ZXZpbA==\x07", false, "\\x1b]52;c;ZXZpbA==\\x07"},
        {"NUL, DEL and a lone byte", std::string("a\0b\x7f\xff", 5), false, "a\\x00b\\x7f\\xff"},
        {"C1 CSI in UTF-8",
         "\xc2\x9b"
         "2J",
         false, "\\u009b2J"},
        {"line breaks escaped in a line", "a\tb\r\nc", false, "a\\x09b\\x0d\\x0ac"},
        {"line breaks kept in a body", "a\tb\r\nc\rd\x1b", true, "a\tb\r\nc\\x0dd\\x1b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(escapeControls(c.text, c.keepLineBreaks), c.expected);
    }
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
