/*
 * Feeds the RTSP response reader with byte strings held in memory and compares the status, headers
 * and body it returns, or the error it throws. Most cases go through parse, which reads one
 * response and drops the stream, while failing input goes through errorOf, which turns the
 * exception into its message. The test over captured answers keeps its own stream so that it can
 * check that nothing is left unread. Hand-written replies cover the limits and odd spellings, and
 * the fixtures cover what cameras sent.
 */
#include "streaming/RTSPResponse.h"

#include "base/RTSPError.h"
#include "support/Fixtures.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace kestrin::streaming {
namespace {

// The span points into the string without copying, so the string must outlive every stream built
// on it. Callers therefore pass a named string or a parameter that lives through the read.
std::span<const std::uint8_t> bytesOf(const std::string& text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

RTSPResponse parse(const std::string& text)
{
    MemoryByteStream stream(bytesOf(text));
    return readResponse(stream);
}

// An empty result means that parsing succeeded, so a comparison with an expected message then
// fails. The retryable flag is checked here once for all callers. Exceptions of other types pass
// through and fail the test.
std::string errorOf(const std::string& text)
{
    try {
        parse(text);
    } catch (const RTSPError& error) {
        EXPECT_TRUE(error.retryable);
        return error.message;
    }
    return "";
}

TEST(RTSPResponseTest, StatusLines)
{
    struct Case {
        const char* line;
        int status;
        const char* reason;
    };
    // A status that is not a number, or one too large to hold such as the 20-digit value, gives 0
    // and no exception, and the reason after it is still kept.
    const Case cases[] = {
        {"RTSP/1.0 200 OK", 200, "OK"},
        {"RTSP/1.0 200", 200, ""},
        {"RTSP/1.0 200 ", 200, ""},
        {"RTSP/1.0   500   Internal Server Error", 500, "Internal Server Error"},
        {"RTSP/1.0", 0, ""},
        {"RTSP/1.0 abc Bad", 0, "Bad"},
        {"RTSP/1.0 99999999999999999999 Big", 0, "Big"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto response = parse(std::string(c.line) + "\r\n\r\n");
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.reason, c.reason);
    }
}

TEST(RTSPResponseTest, HeadersAreTrimmedAndLookedUpWithoutCase)
{
    const auto response = parse(test::readFixture("rtsp/retina_hikvision_setup.txt"));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.header("session"), "708345999;timeout=60");
    EXPECT_EQ(response.header("TRANSPORT"),
              "RTP/AVP/TCP;unicast;interleaved=0-1;ssrc=4cacc3d1;mode=\"play\"");
    EXPECT_EQ(response.header("Date"), "Wed, May 05 2021 21:51:17 GMT");
    EXPECT_EQ(response.header("Content-Length"), std::nullopt);

    // "CSeq: 1 " with a trailing space.
    const auto longse = parse(test::readFixture("rtsp/retina_longse_unauthorized.txt"));
    EXPECT_EQ(longse.header("CSeq"), "1");

    const auto hikvision =
        parse(test::readFixture("rtsp/hikvision_ds-2cd1148_401_digest_and_basic.txt"));
    EXPECT_EQ(hikvision.status, 401);
    EXPECT_EQ(hikvision.reason, "Unauthorized");
    EXPECT_EQ(hikvision.headerValues("www-authenticate"),
              (std::vector<std::string>{
                  "Digest realm=\"b4a38201a73f\", nonce=\"739ee6c7ea93532ef87d5f319b155537\", "
                  "stale=\"FALSE\"",
                  "Basic realm=\"b4a38201a73f\""}));

    // Lines end in a bare LF here. The line without a colon is dropped, and the name ends at the
    // first colon, so the value "a: b" keeps its own.
    const auto odd = parse("RTSP/1.0 200 OK\nno colon here\n\t X-Name \t:\t a: b \t\nEmpty:\n\n");
    EXPECT_EQ(odd.headers, (RTSPHeaders{{"X-Name", "a: b"}, {"Empty", ""}}));
}

TEST(RTSPResponseTest, BodyLengths)
{
    struct Case {
        const char* name;
        const char* header;
        std::size_t expected;
    };
    const Case cases[] = {
        {"exact", "Content-Length: 5", 5},     {"lower-case name", "content-length: 5", 5},
        {"zero", "Content-Length: 0", 0},      {"not a number", "Content-Length: five", 0},
        {"negative", "Content-Length: -5", 0}, {"missing", "X-Other: 5", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A second response follows "hello" directly, so reading past the announced length would
        // show in the body size.
        const auto text = std::string("RTSP/1.0 200 OK\r\n") + c.header +
                          "\r\n\r\nhelloRTSP/1.0 204 Next\r\n\r\n";
        MemoryByteStream stream(bytesOf(text));
        const auto response = readResponse(stream);
        EXPECT_EQ(response.body.size(), c.expected);
        if (c.expected == 5) {
            EXPECT_EQ(response.bodyText(), "hello");
        }
    }
    // Only the first content-length counts.
    EXPECT_EQ(
        parse("RTSP/1.0 200 OK\r\nContent-Length: 2\r\nContent-Length: 9\r\n\r\nab").bodyText(),
        "ab");
}

TEST(RTSPResponseTest, RefusesBodiesAboveTheCeilingBeforeReading)
{
    // The ceiling itself is still allowed; one byte more is refused below.
    const std::string atLimit(kMaxBodyLength, 'x');
    EXPECT_EQ(parse("RTSP/1.0 200 OK\r\nContent-Length: " + std::to_string(kMaxBodyLength) +
                    "\r\n\r\n" + atLimit)
                  .body.size(),
              kMaxBodyLength);
    // No body bytes follow: the error must come from the announcement alone, not from a
    // read that ran out of data.
    for (const std::string& length :
         {std::to_string(kMaxBodyLength + 1), std::string("4294967296"), std::string(40, '9')}) {
        // 4294967296 is 2^32 and would wrap to 0 in a 32-bit length, and forty nines overflow 64
        // bits as well. Both must count as too long, not as small or missing.
        SCOPED_TRACE(length);
        EXPECT_EQ(errorOf("RTSP/1.0 200 OK\r\nContent-Length: " + length + "\r\n\r\n"),
                  "Invalid reply from the camera");
    }
}

TEST(RTSPResponseTest, SkipsInterleavedPacketsAndStrayLinesBeforeTheStatusLine)
{
    std::string stream;
    // The explicit length 4 keeps the zero byte in the header. Here the length field 00 03 covers
    // "abc"; in the next packet 01 00 means 256 bytes.
    stream += std::string("$\x01\x00\x03", 4) + "abc";                 // RTCP packet
    stream += std::string("$\x00\x01\x00", 4) + std::string(256, 'R'); // payload full of "R"
    stream += "garbage line\r\n\r\n";
    stream += "RTSP/1.0 200 OK\r\nCSeq: 7\r\n\r\n";
    const auto response = parse(stream);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.header("CSeq"), "7");
}

TEST(RTSPResponseTest, ReadErrors)
{
    EXPECT_EQ(errorOf(""), "The camera closed the connection");
    EXPECT_EQ(errorOf("RTSP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nshort"),
              "The camera closed the connection");
    EXPECT_EQ(errorOf("RTSP/1.0 200 OK\r\nX: " + std::string(kMaxLineLength, 'a') + "\r\n\r\n"),
              "Invalid reply from the camera");
    std::string manyHeaders = "RTSP/1.0 200 OK\r\n";
    // The <= adds one header more than the limit.
    for (std::size_t i = 0; i <= kMaxHeaderLines; ++i)
        manyHeaders += "X: y\r\n";
    EXPECT_EQ(errorOf(manyHeaders + "\r\n"), "Invalid reply from the camera");
}

TEST(RTSPResponseTest, EveryCapturedAnswerReadsWhole)
{
    std::size_t answers = 0;
    for (const auto& entry : std::filesystem::directory_iterator(test::fixturePath("rtsp"))) {
        const auto bytes = test::readFixture("rtsp/" + entry.path().filename().string());
        // Fixtures that do not start with a response are passed over, so they do not count as
        // answers either.
        if (!bytes.starts_with("RTSP/")) continue;
        SCOPED_TRACE(entry.path().filename().string());
        ++answers;
        MemoryByteStream stream(bytesOf(bytes));
        const auto response = readResponse(stream);
        EXPECT_TRUE(response.status == 200 || response.status == 401) << response.status;
        EXPECT_TRUE(response.header("CSeq").has_value());
        // The announced length covers exactly what the camera sent after the headers.
        EXPECT_EQ(response.body.size(), announcedBodyLength(response.headers));
        EXPECT_TRUE(stream.atEnd());
    }
    // Without this floor the test would pass even if the loop found no answers at all.
    EXPECT_GE(answers, 35u);
}

TEST(RTSPResponseTest, LinesAreDecodedWithReplacement)
{
    // The valid two-byte sequence C3 A9 survives, while the lone FF becomes U+FFFD, which is EF BF
    // BD in UTF-8.
    const auto response = parse("RTSP/1.0 200 OK\r\nServer: caf\xC3\xA9 \xFF\r\n\r\n");
    EXPECT_EQ(response.header("Server"), "caf\xC3\xA9 \xEF\xBF\xBD");
}

} // namespace
} // namespace kestrin::streaming
