#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::streaming {

// An accepted WWW-Authenticate challenge (RFC 2617): Basic or Digest, with its parameters
// under lower-case keys.
struct AuthChallenge {
    std::map<std::string, std::string> parameters;
    bool isBasic = false;

    // The first Digest challenge with an algorithm this client computes, else the first Digest
    // one (which the caller then refuses), else the first Basic one. Cameras that offer both
    // (Hikvision sends Digest and Basic as separate headers) get Digest. A Digest challenge
    // whose realm, nonce or opaque holds a double quote cannot be answered and is passed over;
    // where Digest was offered only so, there is no challenge, not Basic.
    static std::optional<AuthChallenge> choose(const std::vector<std::string>& values);
    // "name=value" and "name=\"value\"" pairs anywhere in the value, as the pattern
    // (\w+)\s*=\s*(?:"([^"]*)"|([^,\s]*)) finds them; a later key replaces an earlier one.
    static std::map<std::string, std::string> parseParameters(std::string_view value);

    std::string parameter(const std::string& key) const;
    bool has(const std::string& key) const { return parameters.contains(key); }
};

// The Authorization value for Basic: "Basic " + Base64(user ":" pass).
std::string basicAuthorization(std::string_view user, std::string_view pass);

// The pieces of one Digest answer that change from request to request.
struct DigestRequest {
    std::string method;
    std::string uri;
    std::string nc;     // "%08x" of the nonce count; used only when the challenge has qop auth
    std::string cnonce; // 16 hex digits; with qop auth or a "-sess" algorithm
};

// True when the challenge asks for qop=auth (its qop list mentions "auth").
bool digestUsesQop(const AuthChallenge& challenge);
// True for the algorithms this client computes (RFC 7616 §3.3): none named, MD5, MD5-sess,
// SHA-256 and SHA-256-sess, letter case ignored.
bool digestAlgorithmSupported(const AuthChallenge& challenge);
// True for a "-sess" algorithm, which needs a client nonce even without qop.
bool digestUsesSession(const AuthChallenge& challenge);
// The Authorization value for Digest (RFC 2617 §3.2.2, RFC 7616 §3.4), with the challenge's
// algorithm; an unsupported one must have been refused before (MD5 is used then).
std::string digestAuthorization(const AuthChallenge& challenge, std::string_view user,
                                std::string_view pass, const DigestRequest& request);

} // namespace kestrin::streaming
