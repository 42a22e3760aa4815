#include "streaming/AuthChallenge.h"

#include "base/Crypto.h"
#include "base/Text.h"

namespace kestrin::streaming {

namespace {

// ASCII \w and \s as ECMAScript regular expressions define them.
bool isWordChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The answer names these as quoted strings, which cannot hold a quote: written as they stand
// they would read back as another realm, nonce or opaque than the challenge named.
bool answerable(const AuthChallenge& challenge)
{
    for (const char* key : {"realm", "nonce", "opaque"}) {
        if (challenge.parameter(key).find('"') != std::string::npos) return false;
    }
    return true;
}

} // namespace

std::map<std::string, std::string> AuthChallenge::parseParameters(std::string_view value)
{
    // A hand-written scan instead of std::regex: libstdc++'s matcher recurses once per
    // character of a repetition and can exhaust the stack on a long hostile header line.
    // The scan finds exactly the matches of the pattern in the header comment, leftmost
    // first, each search resuming where the previous match ended.
    std::map<std::string, std::string> result;
    std::size_t position = 0;
    const std::size_t size = value.size();
    while (position < size) {
        if (!isWordChar(value[position])) {
            ++position;
            continue;
        }
        // A word followed by optional spaces and "=". Starting later inside the same word
        // cannot succeed where the whole word failed, so a failed word is skipped whole.
        const std::size_t keyStart = position;
        std::size_t cursor = position;
        while (cursor < size && isWordChar(value[cursor]))
            ++cursor;
        const std::size_t keyEnd = cursor;
        while (cursor < size && isSpace(value[cursor]))
            ++cursor;
        if (cursor >= size || value[cursor] != '=') {
            position = keyEnd;
            continue;
        }
        ++cursor;
        while (cursor < size && isSpace(value[cursor]))
            ++cursor;

        std::string parameterValue;
        const auto closing = cursor < size && value[cursor] == '"' ? value.find('"', cursor + 1)
                                                                   : std::string_view::npos;
        if (closing != std::string_view::npos) {
            parameterValue = std::string(value.substr(cursor + 1, closing - cursor - 1));
            cursor = closing + 1;
        } else {
            // An unclosed quote is not a quoted value: the pattern's second form takes it.
            const std::size_t start = cursor;
            while (cursor < size && value[cursor] != ',' && !isSpace(value[cursor]))
                ++cursor;
            parameterValue = std::string(value.substr(start, cursor - start));
        }
        result[text::toLowerASCII(value.substr(keyStart, keyEnd - keyStart))] =
            std::move(parameterValue);
        position = cursor;
    }
    return result;
}

std::optional<AuthChallenge> AuthChallenge::choose(const std::vector<std::string>& values)
{
    std::optional<AuthChallenge> unsupportedDigest;
    bool digestOffered = false;
    for (const auto& value : values) {
        if (!text::startsWithIgnoringCase(value, "digest")) continue;
        digestOffered = true;
        AuthChallenge challenge{parseParameters(value), false};
        if (!answerable(challenge)) continue;
        if (digestAlgorithmSupported(challenge)) return challenge;
        if (!unsupportedDigest) unsupportedDigest = std::move(challenge);
    }
    if (unsupportedDigest) return unsupportedDigest;
    // A malformed Digest offer must not turn the login into Basic, which sends the password
    // in the clear.
    if (digestOffered) return std::nullopt;
    for (const auto& value : values) {
        if (text::startsWithIgnoringCase(value, "basic")) {
            return AuthChallenge{parseParameters(value), true};
        }
    }
    return std::nullopt;
}

std::string AuthChallenge::parameter(const std::string& key) const
{
    const auto it = parameters.find(key);
    return it == parameters.end() ? std::string() : it->second;
}

std::string basicAuthorization(std::string_view user, std::string_view pass)
{
    std::string credentials(user);
    credentials += ':';
    credentials += pass;
    return "Basic " + crypto::base64Encode(credentials);
}

bool digestUsesQop(const AuthChallenge& challenge)
{
    return challenge.has("qop") && text::containsIgnoringCase(challenge.parameter("qop"), "auth");
}

bool digestAlgorithmSupported(const AuthChallenge& challenge)
{
    const auto algorithm = text::toLowerASCII(challenge.parameter("algorithm"));
    return algorithm.empty() || algorithm == "md5" || algorithm == "md5-sess" ||
           algorithm == "sha-256" || algorithm == "sha-256-sess";
}

bool digestUsesSession(const AuthChallenge& challenge)
{
    return text::toLowerASCII(challenge.parameter("algorithm")).ends_with("-sess");
}

std::string digestAuthorization(const AuthChallenge& challenge, std::string_view user,
                                std::string_view pass, const DigestRequest& request)
{
    const auto realm = challenge.parameter("realm");
    const auto nonce = challenge.parameter("nonce");
    const bool sha256 = text::toLowerASCII(challenge.parameter("algorithm")).starts_with("sha-256");
    const auto hash = [sha256](const std::string& data) {
        return sha256 ? crypto::sha256Hex(data) : crypto::md5Hex(data);
    };
    auto ha1 = hash(std::string(user) + ":" + realm + ":" + std::string(pass));
    if (digestUsesSession(challenge)) ha1 = hash(ha1 + ":" + nonce + ":" + request.cnonce);
    const auto ha2 = hash(request.method + ":" + request.uri);
    const bool qop = digestUsesQop(challenge);
    const auto response =
        qop ? hash(ha1 + ":" + nonce + ":" + request.nc + ":" + request.cnonce + ":auth:" + ha2)
            : hash(ha1 + ":" + nonce + ":" + ha2);

    std::string out = "Digest username=\"" + std::string(user) + "\", realm=\"" + realm +
                      "\", nonce=\"" + nonce + "\", uri=\"" + request.uri + "\"";
    if (qop) {
        out += ", qop=auth, nc=" + request.nc + ", cnonce=\"" + request.cnonce + "\"";
    } else if (digestUsesSession(challenge)) {
        out += ", cnonce=\"" + request.cnonce + "\"";
    }
    out += ", response=\"" + response + "\"";
    if (challenge.has("opaque")) out += ", opaque=\"" + challenge.parameter("opaque") + "\"";
    if (challenge.has("algorithm")) out += ", algorithm=" + challenge.parameter("algorithm");
    return out;
}

} // namespace kestrin::streaming
