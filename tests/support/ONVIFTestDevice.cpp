/*
 * Plays an ONVIF camera on top of a scripted HTTP server: requests are checked, recorded and
 * answered, and static builders make the SOAP replies. The server calls handle, which runs
 * httpRefusal first and then, except for GetSystemDateAndTime, tokenRefusal; only a call that
 * passes reaches the responder. Both checks return an empty string for acceptance and otherwise
 * the reason, which is kept in the call's record. Requests are read with regular expressions, not
 * an XML parser, so prefixes and attribute order must be as the patterns spell them. Recorded
 * calls and used nonces are shared between the server's threads and the test under m_lock.
 */
#include "support/ONVIFTestDevice.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <stdexcept>

namespace kestrin::test {

namespace {

std::string unescaped(std::string text)
{
    // The ampersand comes last so that text is decoded only once: "&amp;lt;" must become "&lt;",
    // not "<".
    const std::pair<std::string_view, std::string_view> entities[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
    for (const auto& [from, to] : entities) {
        std::string out;
        std::size_t at = 0;
        for (std::size_t found; (found = text.find(from, at)) != std::string::npos;
             at = found + from.size()) {
            out.append(text, at, found - at);
            out += to;
        }
        out.append(text, at);
        text = std::move(out);
    }
    return text;
}

// Returns the first group of the first match. A missing element and an empty one both give an
// empty string, so callers treat them alike.
std::string captured(const std::string& text, const std::string& pattern)
{
    std::smatch match;
    if (!std::regex_search(text, match, std::regex(pattern))) return {};
    return match[1].str();
}

// The result is raw bytes, 16 for MD5 and 20 for SHA-1, and may contain zeros; hex or base64 turns
// it into text.
std::string digestWith(const EVP_MD* type, std::string_view data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), out, &length, type, nullptr) != 1) {
        throw std::runtime_error("EVP_Digest failed");
    }
    return std::string(reinterpret_cast<const char*>(out), length);
}

std::string hex(std::string_view bytes)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    // Unsigned, because a negative char would index outside the digits; 0xAF gives "af". Lower
    // case matters, as Digest authentication hashes this text again.
    for (const unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

std::string base64(std::string_view bytes)
{
    // The extra byte holds the terminating zero that EVP_EncodeBlock writes: 16 input bytes need
    // 24 characters, so 25 are reserved and the string is then cut to 24.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                       reinterpret_cast<const unsigned char*>(bytes.data()),
                                       static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(length));
    return out;
}

// "2024-07-09T19:49:06Z" to seconds since the epoch; absent for any other form.
std::optional<std::time_t> parsedCreated(const std::string& text)
{
    std::smatch match;
    static const std::regex form(R"(^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})Z$)");
    if (!std::regex_match(text, match, form)) return std::nullopt;
    std::tm moment{};
    // std::tm counts years from 1900 and months from zero, so 2024-07 is stored as 124 and 6.
    moment.tm_year = std::stoi(match[1]) - 1900;
    moment.tm_mon = std::stoi(match[2]) - 1;
    moment.tm_mday = std::stoi(match[3]);
    moment.tm_hour = std::stoi(match[4]);
    moment.tm_min = std::stoi(match[5]);
    moment.tm_sec = std::stoi(match[6]);
    // timegm reads the fields as UTC whatever the machine's time zone, where mktime would shift
    // them.
    return timegm(&moment);
}

std::map<std::string, std::string> digestParameters(std::string_view header)
{
    std::map<std::string, std::string> values;
    // Group 2 is a quoted value and group 3 a bare one, as in qop="auth" and nc=00000001. If a
    // name is repeated, the last value wins.
    static const std::regex pair(R"re(([A-Za-z]+)=(?:"([^"]*)"|([^,\s]+)))re");
    const std::string text(header);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), pair);
         it != std::sregex_iterator(); ++it) {
        values[(*it)[1].str()] = (*it)[2].matched ? (*it)[2].str() : (*it)[3].str();
    }
    return values;
}

// Works in a single pass, so the ampersands it writes are not escaped again. Apostrophes can stay,
// since the replies put attribute values in double quotes.
std::string escaped(std::string_view text)
{
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

// Has to be wrapped by soap(), which declares the s and ter prefixes used here.
const std::string kNotAuthorizedFault =
    "<s:Fault><s:Code><s:Value>s:Sender</s:Value><s:Subcode><s:Value>ter:NotAuthorized</s:Value>"
    "</s:Subcode></s:Code><s:Reason><s:Text xml:lang=\"en\">Sender not Authorized</s:Text>"
    "</s:Reason></s:Fault>";

} // namespace

ONVIFTestDevice::ONVIFTestDevice(Options options, Responder responder)
    : m_options(std::move(options)), m_responder(std::move(responder))
{
    // 16 random bytes become a nonce of 32 hex digits. It stays the same for the device's
    // lifetime, so a client may answer several requests from one challenge.
    unsigned char nonce[16];
    if (RAND_bytes(nonce, sizeof nonce) != 1) throw std::runtime_error("RAND_bytes failed");
    m_httpNonce = hex(std::string_view(reinterpret_cast<const char*>(nonce), sizeof nonce));
    // Created last, because handle can run as soon as the server exists and needs the options,
    // responder and nonce.
    m_server = std::make_unique<ScriptedHTTPServer>(
        [this](const ScriptedHTTPServer::Request& request, ScriptedHTTPServer::Connection& out) {
            return handle(request, out);
        },
        m_options.ipv6);
}

std::vector<ONVIFTestDevice::Call> ONVIFTestDevice::calls() const
{
    // Returns a copy made under the lock, so the test can walk through it while server threads add
    // calls.
    std::lock_guard guard(m_lock);
    return m_calls;
}

std::vector<ONVIFTestDevice::Call> ONVIFTestDevice::calls(std::string_view action) const
{
    std::vector<Call> picked;
    // Filters the copy from calls(), so moving elements out leaves m_calls intact. The lock must
    // not be held here, as calls() takes it and the mutex is not recursive.
    for (auto& call : calls()) {
        if (call.action == action) picked.push_back(std::move(call));
    }
    return picked;
}

std::chrono::system_clock::time_point ONVIFTestDevice::deviceNow() const
{
    // A skew of 3600 seconds puts the device one hour ahead of the real clock.
    return std::chrono::system_clock::now() + m_options.clockSkew;
}

std::string ONVIFTestDevice::passwordDigest(std::string_view nonceBase64, std::string_view created,
                                            std::string_view password)
{
    // The nonce enters as decoded bytes, while Created and the password enter as plain text, with
    // no separators between them.
    const std::string material =
        base64Decoded(nonceBase64) + std::string(created) + std::string(password);
    return base64(digestWith(EVP_sha1(), material));
}

std::string ONVIFTestDevice::base64Decoded(std::string_view text)
{
    // Base64 text comes in groups of four characters; any other length is treated as junk.
    if (text.empty() || text.size() % 4 != 0) return {};
    std::string out(text.size() / 4 * 3, '\0');
    const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                       reinterpret_cast<const unsigned char*>(text.data()),
                                       static_cast<int>(text.size()));
    if (length < 0) return {};
    // EVP_DecodeBlock counts the bytes the padding stands for.
    std::size_t padding = 0;
    if (text.ends_with("==")) padding = 2;
    else if (text.ends_with("=")) padding = 1;
    // A 16-byte nonce is sent as 24 characters ending in "==": the decoder reports 18 bytes, and
    // taking off 2 gives 16.
    out.resize(static_cast<std::size_t>(length) - padding);
    return out;
}

std::string ONVIFTestDevice::httpRefusal(const ScriptedHTTPServer::Request& request) const
{
    const auto& scheme = m_options.httpAuth;
    if (scheme.empty()) return {};
    // The server's header names are lower-cased, so the key has to be too.
    const auto found = request.headers.find("authorization");
    if (found == request.headers.end()) return "no credentials";
    const std::string& header = found->second;
    if (scheme == "Basic") {
        const std::string expected =
            "Basic " + base64(m_options.user + ":" + m_options.password);
        return header == expected ? std::string() : "wrong Basic credentials";
    }
    if (scheme != "Digest") return "unsupported scheme";
    if (!header.starts_with("Digest ")) return "not a Digest answer";
    auto values = digestParameters(std::string_view(header).substr(7));
    // Indexing yields an empty string for a parameter that was not sent, so an incomplete answer
    // fails a comparison instead of throwing. Checking the uri stops an answer computed for one
    // path from passing on another.
    if (values["username"] != m_options.user || values["realm"] != "ONVIF" ||
        values["uri"] != request.target) {
        return "Digest answer for someone else";
    }
    {
        std::lock_guard guard(m_lock);
        if (values["nonce"] != m_httpNonce) return "stale Digest nonce";
    }
    // The first hash covers user, realm and password, the second method and uri; both enter the
    // last one as hex text, not bytes. The realm must equal the one in handle's challenge.
    const std::string ha1 = hex(digestWith(
        EVP_md5(), m_options.user + ":ONVIF:" + m_options.password));
    const std::string ha2 = hex(digestWith(EVP_md5(), request.method + ":" + values["uri"]));
    const std::string response =
        hex(digestWith(EVP_md5(), ha1 + ":" + values["nonce"] + ":" + values["nc"] + ":" +
                                      values["cnonce"] + ":" + values["qop"] + ":" + ha2));
    // qop went into the hash as the client sent it, so a matching response alone would not prove
    // that it was "auth".
    if (values["qop"] != "auth" || values["response"] != response) return "wrong Digest response";
    return {};
}

// Fills in the call's token fields while checking, so the record of a refused call still shows the
// user, nonce and Created time where these were read.
std::string ONVIFTestDevice::tokenRefusal(Call& call)
{
    const std::string& envelope = call.envelope;
    // The class [\s\S] also crosses line breaks, which a dot would not, and the lazy repeat stops
    // at the first closing tag. An empty token counts as none.
    const std::string token = captured(envelope, R"(<UsernameToken>([\s\S]*?)</UsernameToken>)");
    call.hasToken = !token.empty();
    if (!call.hasToken) return "no UsernameToken";
    // A missing Security element gives an empty string and is refused here as well.
    if (captured(envelope, R"re(<Security s:mustUnderstand="1" xmlns="([^"]*)")re") !=
        "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd") {
        return "Security element without the secext namespace";
    }
    // Decoded before the comparison, so a user named a&b, sent as "a&amp;b", still matches the
    // option.
    call.username = unescaped(captured(token, R"(<Username>([^<]*)</Username>)"));
    const std::string passwordType = captured(token, R"re(<Password Type="([^"]*)")re");
    const std::string digest = captured(token, R"(<Password [^>]*>([^<]*)</Password>)");
    const std::string encoding = captured(token, R"re(<Nonce EncodingType="([^"]*)")re");
    call.nonce = captured(token, R"(<Nonce [^>]*>([^<]*)</Nonce>)");
    call.created = captured(token, R"(<Created [^>]*>([^<]*)</Created>)");
    if (passwordType !=
        "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0"
        "#PasswordDigest") {
        return "password not sent as a digest";
    }
    if (encoding != "http://docs.oasis-open.org/wss/2004/01/"
                    "oasis-200401-wss-soap-message-security-1.0#Base64Binary") {
        return "nonce encoding not Base64Binary";
    }
    if (call.username != m_options.user) return "unknown user";
    // Text that cannot be decoded has size 0 and ends here, before passwordDigest could hash it as
    // an empty nonce.
    if (base64Decoded(call.nonce).size() != 16) return "nonce is not 16 bytes";
    if (passwordDigest(call.nonce, call.created, m_options.password) != digest) {
        return "wrong password digest";
    }
    const auto created = parsedCreated(call.created);
    if (!created) return "Created not in UTC seconds form";
    const auto deviceSeconds = std::chrono::system_clock::to_time_t(deviceNow());
    // The difference counts both ways and the edge is allowed: with a window of 5, a time 5
    // seconds off passes and one 6 seconds off does not.
    if (std::abs(*created - deviceSeconds) > m_options.createdWindow.count()) {
        return "Created outside the device's window";
    }
    std::lock_guard guard(m_lock);
    // Comes last, so a call refused for another reason does not use up its nonce. Testing and
    // inserting in one step under the lock keeps two simultaneous calls from both passing with the
    // same nonce.
    if (!m_nonces.insert(call.nonce).second) return "nonce used before";
    return {};
}

bool ONVIFTestDevice::handle(const ScriptedHTTPServer::Request& request,
                             ScriptedHTTPServer::Connection& out)
{
    Call call;
    call.path = request.target;
    call.envelope = request.body;
    call.headers = request.headers;
    const std::string element = captured(request.body, R"(Body>\s*<([A-Za-z0-9_:.-]+))");
    // Drops the prefix, so "trt:GetProfiles" becomes "GetProfiles". Without a colon, find returns
    // npos, which plus one wraps to 0 and keeps the whole name.
    call.action = element.substr(element.find(':') + 1);
    call.profileToken =
        unescaped(captured(request.body, R"(<trt:ProfileToken>([^<]*)</trt:ProfileToken>)"));

    // Holds the lock only for the append, so a responder may itself use calls(). Each path records
    // before it sends, so a client that has its reply will find the call listed.
    auto record = [&](const Call& done) {
        std::lock_guard guard(m_lock);
        m_calls.push_back(done);
    };

    // Runs before the token check, so an envelope turned away with 401 has not spent its nonce and
    // can be sent again with HTTP credentials.
    if (const std::string refusal = httpRefusal(request); !refusal.empty()) {
        call.refusal = "HTTP: " + refusal;
        record(call);
        std::string challenge;
        if (m_options.httpAuth == "Digest") {
            std::lock_guard guard(m_lock);
            challenge = "WWW-Authenticate: Digest realm=\"ONVIF\", nonce=\"" + m_httpNonce +
                        "\", qop=\"auth\", algorithm=MD5\r\n";
        } else {
            // The challenge names the configured scheme even if it is one that httpRefusal turns
            // down whatever the client sends.
            challenge = "WWW-Authenticate: " + m_options.httpAuth + " realm=\"ONVIF\"\r\n";
        }
        return out.send(ScriptedHTTPServer::response(
            401, m_options.challengeBody, challenge + "Content-Type: text/plain\r\n"));
    }

    // Exempt because a client may need the device's clock before it can write a Created time
    // inside the window.
    if (call.action != "GetSystemDateAndTime") {
        if (const std::string refusal = tokenRefusal(call); !refusal.empty()) {
            call.refusal = refusal;
            record(call);
            return out.send(ScriptedHTTPServer::response(
                m_options.refusalStatus, soap(kNotAuthorizedFault),
                "Content-Type: application/soap+xml; charset=utf-8\r\n"));
        }
    }
    record(call);
    // The responder's body is sent unchanged, so it has to bring its own envelope, as the reply
    // builders below do.
    const Reply reply = m_responder(call);
    return out.send(ScriptedHTTPServer::response(
        reply.status, reply.body, "Content-Type: application/soap+xml; charset=utf-8\r\n"));
}

std::string ONVIFTestDevice::soap(std::string_view content)
{
    // The content is inserted as it stands, so it must be well-formed XML and limit itself to the
    // prefixes declared here or declare its own.
    return "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\" ?>"
           "<s:Envelope xmlns:sc=\"http://www.w3.org/2003/05/soap-encoding\""
           " xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\""
           " xmlns:tt=\"http://www.onvif.org/ver10/schema\""
           " xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\""
           " xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\""
           " xmlns:ter=\"http://www.onvif.org/ver10/error\"><s:Header/><s:Body>" +
           std::string(content) + "</s:Body></s:Envelope>";
}

std::string ONVIFTestDevice::clockReply(std::chrono::system_clock::time_point moment)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(moment);
    std::tm utc{};
    // gmtime_r fills a local structure, whereas gmtime would share a static one between threads.
    gmtime_r(&seconds, &utc);
    char text[512];
    std::snprintf(text, sizeof text,
                  "<tds:GetSystemDateAndTimeResponse><tds:SystemDateAndTime>"
                  "<tt:DateTimeType>Manual</tt:DateTimeType>"
                  "<tt:DaylightSavings>false</tt:DaylightSavings>"
                  "<tt:UTCDateTime><tt:Time><tt:Hour>%d</tt:Hour><tt:Minute>%d</tt:Minute>"
                  "<tt:Second>%d</tt:Second></tt:Time><tt:Date><tt:Year>%d</tt:Year>"
                  "<tt:Month>%d</tt:Month><tt:Day>%d</tt:Day></tt:Date></tt:UTCDateTime>"
                  "</tds:SystemDateAndTime></tds:GetSystemDateAndTimeResponse>",
                  utc.tm_hour, utc.tm_min, utc.tm_sec, utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday);
    return soap(text);
}

std::string ONVIFTestDevice::streamURIReply(std::string_view uri)
{
    // The address is not escaped here, so an ampersand in its query must already be written as
    // "&amp;".
    return soap("<trt:GetStreamUriResponse><trt:MediaUri><tt:Uri>" + std::string(uri) +
                "</tt:Uri><tt:InvalidAfterConnect>false</tt:InvalidAfterConnect>"
                "<tt:InvalidAfterReboot>false</tt:InvalidAfterReboot><tt:Timeout>PT0S</tt:Timeout>"
                "</trt:MediaUri></trt:GetStreamUriResponse>");
}

std::string ONVIFTestDevice::capabilitiesReply(std::string_view mediaXAddr)
{
    // XAddr tells the client where to send media requests, so a test can point it at this device's
    // own port or elsewhere.
    return soap("<tds:GetCapabilitiesResponse><tds:Capabilities><tt:Media><tt:XAddr>" +
                std::string(mediaXAddr) +
                "</tt:XAddr><tt:StreamingCapabilities><tt:RTPMulticast>false</tt:RTPMulticast>"
                "<tt:RTP_TCP>true</tt:RTP_TCP><tt:RTP_RTSP_TCP>true</tt:RTP_RTSP_TCP>"
                "</tt:StreamingCapabilities></tt:Media></tds:Capabilities>"
                "</tds:GetCapabilitiesResponse>");
}

std::string ONVIFTestDevice::profilesReply(const std::vector<ProfileSpec>& profiles)
{
    std::string content = "<trt:GetProfilesResponse>";
    for (const auto& profile : profiles) {
        // Escaped once and used for both the token attribute and the name; the encoder's token is
        // derived from it, so "main" gives "enc-main".
        const std::string token = escaped(profile.token);
        content += "<trt:Profiles token=\"" + token + "\" fixed=\"true\"><tt:Name>" + token +
                   "</tt:Name>";
        // The source and encoder parts are left out independently, which allows profiles with
        // either, both or neither. Width and height serve as the source's bounds and as the
        // encoder's resolution.
        if (!profile.source.empty()) {
            content += "<tt:VideoSourceConfiguration token=\"" + profile.source + "\"><tt:Name>" +
                       escaped(profile.sourceName) + "</tt:Name><tt:UseCount>2</tt:UseCount><tt:SourceToken>" +
                       profile.source + "</tt:SourceToken><tt:Bounds x=\"0\" y=\"0\" width=\"" +
                       std::to_string(profile.width) + "\" height=\"" +
                       std::to_string(profile.height) + "\"/></tt:VideoSourceConfiguration>";
        }
        // The encoding is inserted without escaping, as is the source token above, so both must be
        // plain text.
        if (!profile.encoding.empty()) {
            content += "<tt:VideoEncoderConfiguration token=\"enc-" + token +
                       "\"><tt:Name>enc-" + token +
                       "</tt:Name><tt:UseCount>1</tt:UseCount><tt:Encoding>" + profile.encoding +
                       "</tt:Encoding><tt:Resolution><tt:Width>" + std::to_string(profile.width) +
                       "</tt:Width><tt:Height>" + std::to_string(profile.height) +
                       "</tt:Height></tt:Resolution><tt:Quality>4</tt:Quality>"
                       "</tt:VideoEncoderConfiguration>";
        }
        content += "</trt:Profiles>";
    }
    return soap(content + "</trt:GetProfilesResponse>");
}

} // namespace kestrin::test
