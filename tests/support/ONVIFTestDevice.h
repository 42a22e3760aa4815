#pragma once

#include "support/ScriptedHTTPServer.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::test {

// A strict ONVIF peer on loopback that checks the WS-Security UsernameToken the way camera
// firmware does, with its own code (OpenSSL and plain text matching, nothing of the client's):
// the PasswordDigest recomputed from nonce, Created and its password, the Created time within a
// window around its own (skewed) clock, and every nonce accepted once only. GetSystemDateAndTime
// is answered without a token, as devices do. Optionally it demands HTTP Digest or Basic
// authentication (or a scheme the client does not speak) before it reads any SOAP.
class ONVIFTestDevice {
public:
    struct Options {
        std::string user = "admin";
        std::string password = "secret";
        // Device clock minus the real clock.
        std::chrono::seconds clockSkew{0};
        // How far a Created time may lie from the device clock, either way.
        std::chrono::seconds createdWindow{5};
        // "Digest" (RFC 7616, qop=auth), "Basic", any other scheme name (always refused), or
        // empty for no HTTP authentication.
        std::string httpAuth;
        // Body and content type of the HTTP 401 replies.
        std::string challengeBody = "401 Unauthorized";
        // Status of the NotAuthorized fault sent for a refused UsernameToken.
        int refusalStatus = 400;
        bool ipv6 = false;
    };

    struct Call {
        std::string path;
        std::string action; // local name of the request element in the SOAP body
        std::string envelope;
        std::map<std::string, std::string> headers; // names lower-cased
        bool hasToken = false;
        std::string username; // unescaped
        std::string created;
        std::string nonce; // Base64 as sent
        std::string profileToken; // GetStreamUri only, unescaped
        // Empty when the call was accepted; otherwise why it was refused.
        std::string refusal;
    };

    struct Reply {
        int status = 200;
        std::string body;
    };

    // Answers a call that passed every check.
    using Responder = std::function<Reply(const Call&)>;

    ONVIFTestDevice(Options options, Responder responder);

    int port() const { return m_server->port(); }
    std::string host() const { return m_options.ipv6 ? "::1" : "127.0.0.1"; }
    std::vector<Call> calls() const;
    // Calls of one action, in arrival order.
    std::vector<Call> calls(std::string_view action) const;
    bool waitForPeerClose(std::chrono::milliseconds patience)
    {
        return m_server->waitForPeerClose(patience);
    }
    std::chrono::system_clock::time_point deviceNow() const;

    // A SOAP 1.2 reply envelope around `content`, written the way Dahua firmware writes them.
    static std::string soap(std::string_view content);
    // A GetSystemDateAndTime reply naming `moment` as the UTC time.
    static std::string clockReply(std::chrono::system_clock::time_point moment);
    static std::string streamURIReply(std::string_view uri);
    static std::string capabilitiesReply(std::string_view mediaXAddr);
    struct ProfileSpec {
        std::string token;
        std::string source; // empty: no VideoSourceConfiguration
        std::string sourceName;
        int width = 0;
        int height = 0;
        std::string encoding; // empty: no VideoEncoderConfiguration at all
    };
    static std::string profilesReply(const std::vector<ProfileSpec>& profiles);

    // The recomputed PasswordDigest: Base64(SHA-1(nonce + created + password)), via OpenSSL.
    static std::string passwordDigest(std::string_view nonceBase64, std::string_view created,
                                      std::string_view password);
    // Base64 decoding via OpenSSL; empty on junk.
    static std::string base64Decoded(std::string_view text);

private:
    bool handle(const ScriptedHTTPServer::Request& request, ScriptedHTTPServer::Connection& out);
    std::string httpRefusal(const ScriptedHTTPServer::Request& request) const;
    std::string tokenRefusal(Call& call);

    Options m_options;
    Responder m_responder;
    mutable std::mutex m_lock; // guards m_calls, m_nonces, m_httpNonce
    std::vector<Call> m_calls;
    std::set<std::string> m_nonces;
    std::string m_httpNonce;
    std::unique_ptr<ScriptedHTTPServer> m_server; // last: its threads use the fields above
};

} // namespace kestrin::test
