/*
 * Tests how authentication challenges are read, how one is chosen among several, and how the
 * Digest and Basic answers are written. parseParameters is compared with literal maps and with a
 * std::regex version of the same grammar. Later tests also use it to read back what
 * digestAuthorization wrote, so a fault in it can show up there as well. Expected responses are
 * either literal values or hashes the test computes itself from the formula.
 */
#include "streaming/AuthChallenge.h"

#include "base/Crypto.h"
#include "base/Text.h"
#include "support/Fixtures.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>

#include <regex>
#include <sstream>

namespace kestrin::streaming {
namespace {

using Parameters = std::map<std::string, std::string>;

// The parameter pattern run by std::regex, as the reference for the hand-written scan.
Parameters parseWithRegex(const std::string& value)
{
    // Group 1 is the name, group 2 a quoted value and group 3 a bare one that ends at a comma or
    // white space. If the closing quote is missing, group 2 cannot match and group 3 keeps the
    // opening quote: realm="unclosed, nonce=1 gives realm the value "unclosed with its leading
    // quote, and nonce the value 1.
    static const std::regex pattern(R"re((\w+)\s*=\s*(?:"([^"]*)"|([^,\s]*)))re");
    Parameters result;
    for (std::sregex_iterator it(value.begin(), value.end(), pattern), end; it != end; ++it) {
        const auto& match = *it;
        // Names are lower-cased and a repeated name overwrites the earlier value, so "realm=x
        // realm=y" ends as y.
        result[text::toLowerASCII(match[1].str())] =
            match[2].matched ? match[2].str() : match[3].str();
    }
    return result;
}

std::vector<std::string> fixtureChallenges()
{
    std::istringstream lines(test::readFixture("rtsp/www_authenticate_variants.txt"));
    std::vector<std::string> values;
    for (std::string line; std::getline(lines, line);) {
        // Tests address the result by index, and only the lines kept here count: a challenge
        // inserted into the fixture shifts the later ones.
        if (!line.empty() && line[0] != '#') values.push_back(line);
    }
    return values;
}

TEST(AuthChallengeTest, ParsesRealChallenges)
{
    const auto values = fixtureChallenges();
    // Stops the test before the fixed indices below, up to 9, could reach past the end.
    ASSERT_EQ(values.size(), 11u);
    EXPECT_EQ(AuthChallenge::parseParameters(values[0]),
              (Parameters{{"realm", "b4a38201a73f"},
                          {"nonce", "739ee6c7ea93532ef87d5f319b155537"},
                          {"stale", "FALSE"}}));
    EXPECT_EQ(AuthChallenge::parseParameters(values[1]), (Parameters{{"realm", "b4a38201a73f"}}));
    // No space after commas, empty opaque, unquoted stale.
    EXPECT_EQ(AuthChallenge::parseParameters(values[9]),
              (Parameters{{"realm", "Please log in with a valid username"},
                          {"nonce", "752a62306daf32b401a41004555c7663"},
                          {"opaque", ""},
                          {"stale", "FALSE"}}));
}

TEST(AuthChallengeTest, ScanMatchesTheRegularExpression)
{
    auto values = fixtureChallenges();
    // Edge cases where a hand-written scan could drift from the pattern. In the fourth, realm is
    // a, b is c, e and f are empty, and "=d" is passed over for want of a name. A semicolon
    // separates nothing: _x_ takes the whole of "1;y-z=2", and then w is 3.
    const char* const extra[] = {
        "Digest realm=\"a, b\", nonce=\"x\", qop=\"auth,auth-int\", algorithm=MD5",
        "Digest REALM = \"spaced\" ,Nonce=abc,opaque=\"op\"",
        "Digest realm=\"unclosed, nonce=1",
        "Digest realm=\"a\"b=c, =d, e=, f = \"\"",
        "digest realm=x realm=y",
        "Basic",
        "",
        "a=\"x\"\"y\"",
        "_x_=1;y-z=2 \t w\t=\t3",
        "\xC3\xA9t\xC3\xA9=1 caf\xC3\xA9=2",
    };
    values.insert(values.end(), std::begin(extra), std::end(extra));
    for (const auto& value : values) {
        SCOPED_TRACE(value);
        EXPECT_EQ(AuthChallenge::parseParameters(value), parseWithRegex(value));
    }
}

TEST(AuthChallengeTest, PrefersDigestInEitherOrder)
{
    const std::string digest = "Digest realm=\"r\", nonce=\"n\", random=\"q\", stale=\"FALSE\"";
    const std::string basic = "Basic realm=\"r\"";
    // Both orders must give the same result, so the choice cannot simply be the first usable
    // value.
    for (const auto& values : {std::vector{digest, basic}, std::vector{basic, digest}}) {
        const auto chosen = AuthChallenge::choose(values);
        ASSERT_TRUE(chosen);
        EXPECT_FALSE(chosen->isBasic);
        EXPECT_EQ(chosen->parameter("nonce"), "n");
    }
    // The scheme is matched without regard to case, and an unknown scheme ahead of it is skipped.
    const auto onlyBasic = AuthChallenge::choose({"NTLM", "basic realm=\"x\""});
    ASSERT_TRUE(onlyBasic);
    EXPECT_TRUE(onlyBasic->isBasic);
    EXPECT_FALSE(AuthChallenge::choose({"NTLM", "Bearer realm=\"x\""}));
    EXPECT_FALSE(AuthChallenge::choose({}));
}

TEST(AuthChallengeTest, DigestAnswers)
{
    // RFC 2617 §3.5: the worked example.
    AuthChallenge rfc{{{"realm", "testrealm@host.com"},
                       {"qop", "auth,auth-int"},
                       {"nonce", "dcd98b7102dd2f0e8b11d0f600bfb0c093"},
                       {"opaque", "5ccc069c403ebaf9f0171e9517f40e41"}},
                      false};
    // The braces hold method, URI, nonce count and client nonce. Passing the last two in makes the
    // response reproducible. Of the two qop values offered, the answer takes auth.
    EXPECT_EQ(digestAuthorization(rfc, "Mufasa", "Circle Of Life",
                                  {"GET", "/dir/index.html", "00000001", "0a4f113b"}),
              "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
              "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", qop=auth, "
              "nc=00000001, cnonce=\"0a4f113b\", response=\"6629fae49393a05397450978507c4ef1\", "
              "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"");

    // Without qop (RFC 2069 form, as GStreamer and many cameras answer); the algorithm is
    // echoed bare.
    AuthChallenge plain{{{"realm", "Surveillance Server"}, {"nonce", "98481030"}}, false};
    // MD5(MD5(A1) ":" nonce ":" MD5(A2)), RFC 2617 §3.2.2.1 without qop.
    const auto expected =
        crypto::md5Hex(crypto::md5Hex("admin:Surveillance Server:secret") +
                       ":98481030:" + crypto::md5Hex("DESCRIBE:rtsp://10.0.0.1/live"));
    // The empty nonce count and client nonce must not appear in the answer as empty fields:
    // without qop, both are left out.
    EXPECT_EQ(
        digestAuthorization(plain, "admin", "secret", {"DESCRIBE", "rtsp://10.0.0.1/live", "", ""}),
        "Digest username=\"admin\", realm=\"Surveillance Server\", nonce=\"98481030\", "
        "uri=\"rtsp://10.0.0.1/live\", response=\"" +
            expected + "\"");
    EXPECT_FALSE(digestUsesQop(plain));
    // A qop value that is not known counts as no qop at all, while the next line shows that case
    // is ignored and that auth-int alone is enough.
    EXPECT_FALSE(digestUsesQop({{{"qop", "token"}}, false}));
    EXPECT_TRUE(digestUsesQop({{{"qop", "AUTH-INT"}}, false}));
}

// RFC 7616 §3.9.1's worked example for both algorithms, and the "-sess" forms by their
// definition (RFC 7616 §3.4.2), with and without qop.
TEST(AuthChallengeTest, DigestAlgorithms)
{
    const std::map<std::string, std::string> base{
        {"realm", "http-auth@example.org"},
        {"qop", "auth, auth-int"},
        {"nonce", "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v"},
        {"opaque", "FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS"}};
    const DigestRequest request{"GET", "/dir/index.html", "00000001",
                                "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ"};
    const auto sha = [](const std::string& data) { return crypto::sha256Hex(data); };
    const auto md5 = [](const std::string& data) { return crypto::md5Hex(data); };
    // Computes the expected response for the session algorithms independently of the code under
    // test; h selects the hash, so one formula serves both SHA-256 and MD5.
    const auto sessionResponse = [&](const std::function<std::string(const std::string&)>& h,
                                     bool qop) {
        // The session form hashes the credentials' hash once more with the nonce and the client
        // nonce. The client nonce is therefore part of the result even without qop.
        const auto ha1 = h(h("Mufasa:http-auth@example.org:Circle of Life") + ":" +
                           base.at("nonce") + ":" + request.cnonce);
        const auto ha2 = h("GET:/dir/index.html");
        return qop ? h(ha1 + ":" + base.at("nonce") + ":00000001:" + request.cnonce +
                       ":auth:" + ha2)
                   : h(ha1 + ":" + base.at("nonce") + ":" + ha2);
    };
    struct Case {
        const char* algorithm;
        bool qop;
        std::string response;
    };
    const Case cases[] = {
        {"MD5", true, "8ca523f5e9506fed4657c9700eebdbec"},
        {"SHA-256", true, "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"},
        {"sha-256", true, "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"},
        {"SHA-256-sess", true, sessionResponse(sha, true)},
        {"SHA-256-sess", false, sessionResponse(sha, false)},
        {"MD5-sess", false, sessionResponse(md5, false)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.algorithm) + (c.qop ? " qop" : ""));
        // Each case works on its own copy, so erasing qop in one does not carry over to the next.
        auto parameters = base;
        parameters["algorithm"] = c.algorithm;
        if (!c.qop) parameters.erase("qop");
        const AuthChallenge challenge{parameters, false};
        EXPECT_TRUE(digestAlgorithmSupported(challenge));
        // Not const because operator[] is used below; it yields an empty string for a field the
        // answer lacks, which then fails the comparison with a real value.
        auto fields = AuthChallenge::parseParameters(
            digestAuthorization(challenge, "Mufasa", "Circle of Life", request));
        EXPECT_EQ(fields["response"], c.response);
        // The name goes back as the challenge spelled it: "sha-256" stays in lower case, though
        // its response equals that of "SHA-256".
        EXPECT_EQ(fields["algorithm"], c.algorithm);
        // The condition groups as (qop or session). In the two rows without qop it is the session
        // algorithm alone that requires the client nonce, since the server needs it to repeat the
        // calculation.
        EXPECT_EQ(fields["cnonce"], c.qop || digestUsesSession(challenge) ? request.cnonce : "");
    }
    EXPECT_FALSE(digestAlgorithmSupported({{{"algorithm", "SHA-512-256"}}, false}));

    // Offered side by side, a computable algorithm wins over one that is not.
    const auto chosen = AuthChallenge::choose(
        {"Digest realm=\"r\", nonce=\"n\", algorithm=SHA-512-256",
         "Digest realm=\"r\", nonce=\"n\", algorithm=SHA-256", "Basic realm=\"r\""});
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->parameter("algorithm"), "SHA-256");
    const auto unsupported = AuthChallenge::choose(
        {"Digest realm=\"r\", nonce=\"n\", algorithm=SHA-512-256", "Basic realm=\"r\""});
    // A challenge is still returned here although its algorithm cannot be computed, so a result
    // from choose does not imply digestAlgorithmSupported; that has to be asked separately.
    ASSERT_TRUE(unsupported);
    EXPECT_FALSE(unsupported->isBasic) << "never Basic where Digest was offered";
}

// The answer names realm, nonce and opaque as quoted strings, which cannot hold a quote; a
// camera's unclosed quote once made the answer name another nonce than the challenge had.
TEST(AuthChallengeTest, PassesOverDigestChallengesItCannotAnswer)
{
    // An unclosed quote ends up inside the parsed value: nonce="n1 is read as n1 with a leading
    // quote, which disqualifies that challenge and lets the later one with n2 win. In the second
    // case the Basic offer must not be taken as a substitute, so nothing is chosen.
    const struct {
        const char* name;
        std::vector<std::string> values;
        std::optional<std::string> nonce; // of the chosen challenge; absent for none
    } cases[] = {
        {"unclosed quote in the nonce", {"Digest realm=\"r\", nonce=\"8b84a3SE"}, std::nullopt},
        {"quote inside an unquoted realm, Basic beside it",
         {"Digest realm=x\"y, nonce=\"n\"", "Basic realm=\"r\""},
         std::nullopt},
        {"quote inside the opaque", {"Digest realm=\"r\", nonce=\"n\", opaque=a\"b"}, std::nullopt},
        {"a later answerable challenge",
         {"Digest realm=\"r\", nonce=\"n1, opaque=o", "Digest realm=\"r\", nonce=\"n2\""},
         "n2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto chosen = AuthChallenge::choose(c.values);
        EXPECT_EQ(chosen.has_value(), c.nonce.has_value());
        // A mismatch has already been reported by the line above; this only keeps the empty
        // optionals from being dereferenced.
        if (!chosen || !c.nonce) continue;
        EXPECT_FALSE(chosen->isBasic);
        // Reading the answer back shows that the server would see the same nonce and realm as it
        // sent.
        const auto answer = AuthChallenge::parseParameters(
            digestAuthorization(*chosen, "admin", "secret", {"DESCRIBE", "rtsp://cam/", "", ""}));
        EXPECT_EQ(answer.at("nonce"), *c.nonce);
        EXPECT_EQ(answer.at("realm"), "r");
    }
}

TEST(AuthChallengeTest, BasicAnswer)
{
    // RFC 7617 §2's example.
    EXPECT_EQ(basicAuthorization("Aladdin", "open sesame"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    // Even with both parts empty the colon between them is encoded: the single byte 0x3A becomes
    // "Og" plus two padding characters.
    EXPECT_EQ(basicAuthorization("", ""), "Basic Og==");
}

} // namespace
} // namespace kestrin::streaming
