#include "deviceapi/SOAPSession.h"

#include "base/Crypto.h"
#include "base/RTSPError.h"
#include "base/Text.h"
#include "base/URL.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace kestrin::deviceapi {

namespace {

constexpr std::string_view kEnvelopeStart =
    "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\""
    " xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\""
    " xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\""
    " xmlns:tt=\"http://www.onvif.org/ver10/schema\">";

constexpr std::string_view kSecext =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
constexpr std::string_view kUtility =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";
constexpr std::string_view kPasswordDigestType =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0"
    "#PasswordDigest";
constexpr std::string_view kBase64BinaryType =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-soap-message-security-1.0"
    "#Base64Binary";

constexpr std::string_view kLongLoginFailure =
    "ONVIF login failed. Check the username/password, and that ONVIF is enabled on the device "
    "(Hikvision needs a separate ONVIF user).";
constexpr std::string_view kShortLoginFailure = "ONVIF login failed – check the username and password";

std::string escapedXML(std::string_view text)
{
    std::string out = text::replaceAll(text, "&", "&amp;");
    out = text::replaceAll(out, "<", "&lt;");
    out = text::replaceAll(out, ">", "&gt;");
    return text::replaceAll(out, "\"", "&quot;");
}

// "yyyy-MM-dd'T'HH:mm:ss'Z'" in UTC; the fraction of the second is dropped, not rounded.
std::string createdText(double secondsSinceEpoch)
{
    const auto whole = static_cast<std::time_t>(std::floor(secondsSinceEpoch));
    std::tm utc{};
    if (gmtime_r(&whole, &utc) == nullptr) throw unexpectedError();
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return buffer;
}

// The texts of all subcode values, then the reason: "s:Sender ter:NotAuthorized Sender not
// Authorized…". Devices put the telling word in either place.
std::string faultText(const XNode& fault)
{
    std::string joined;
    for (const XNode* value : fault.all("Value")) {
        if (!joined.empty()) joined += ' ';
        joined += value->text;
    }
    const XNode* reason = fault.first("Text");
    return joined + " " + (reason != nullptr ? reason->text : std::string());
}

// The device's own reason for refusing a login, when it warns of a lockout ("Invalid username or
// password! You still have 24 attempt(s)."): worth showing before the next try locks the user
// out.
std::string lockoutWarning(const XNode& fault)
{
    const XNode* reason = fault.first("Text");
    if (reason == nullptr) return "";
    const auto text = text::trimWhitespaceAndNewlines(reason->text);
    const std::string lower = text::toLowerASCII(text);
    if (lower.find("attempt") == std::string::npos && lower.find("lock") == std::string::npos) {
        return "";
    }
    return " The device says: \u201C" + text::escapeControls(text) + "\u201D";
}

} // namespace

SOAPSession::SOAPSession(std::string user, std::string pass,
                         std::chrono::duration<double> callLimit)
    : m_user(std::move(user)), m_pass(std::move(pass)), m_callLimit(callLimit)
{
}

SOAPSession::~SOAPSession() { invalidateAndCancel(); }

void SOAPSession::invalidateAndCancel()
{
    std::lock_guard guard(m_lock);
    m_invalidated = true;
    if (m_session) m_session->invalidateAndCancel();
}

URLSession* SOAPSession::sessionForCall()
{
    std::lock_guard guard(m_lock);
    if (m_invalidated) return nullptr;
    if (!m_session) {
        URLSession::Configuration configuration;
        if (!m_user.empty()) configuration.credentials = URLSession::Credentials{m_user, m_pass};
        // Unlike the CGI client, a refused or unanswerable challenge is not cancelled: the 401
        // comes through, with any SOAP fault the device put in it.
        configuration.unansweredChallenge = UnansweredChallenge::deliver;
        configuration.resourceTimeout = m_callLimit;
        m_session = std::make_unique<URLSession>(std::move(configuration));
    }
    return m_session.get();
}

std::string SOAPSession::securityHeader() const
{
    const auto nonce = crypto::randomBytes(16);
    const double now = std::chrono::duration<double>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    const std::string created = createdText(now + m_clockOffset);

    // WS-Security UsernameToken Profile 1.0: Base64(SHA-1(nonce + created + password)).
    std::vector<std::uint8_t> digested(nonce.begin(), nonce.end());
    digested.insert(digested.end(), created.begin(), created.end());
    digested.insert(digested.end(), m_pass.begin(), m_pass.end());
    const auto digest = crypto::sha1(std::span<const std::uint8_t>(digested));

    std::string header;
    header += "<Security s:mustUnderstand=\"1\" xmlns=\"";
    header += kSecext;
    header += "\"><UsernameToken><Username>";
    header += escapedXML(m_user);
    header += "</Username><Password Type=\"";
    header += kPasswordDigestType;
    header += "\">";
    header += crypto::base64Encode(digest);
    header += "</Password><Nonce EncodingType=\"";
    header += kBase64BinaryType;
    header += "\">";
    header += crypto::base64Encode(nonce);
    header += "</Nonce><Created xmlns=\"";
    header += kUtility;
    header += "\">";
    header += created;
    header += "</Created></UsernameToken></Security>";
    return header;
}

std::string SOAPSession::envelope(std::string_view body, bool authenticate) const
{
    std::string document = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    document += kEnvelopeStart;
    document += "<s:Header>";
    if (authenticate && !m_user.empty()) document += securityHeader();
    document += "</s:Header><s:Body>";
    document += body;
    document += "</s:Body></s:Envelope>";
    return document;
}

XNode SOAPSession::call(std::string_view url, std::string_view body, bool authenticate)
{
    const auto parsed = URL::parse(url);
    if (!parsed) throw RTSPError("Invalid address", true);

    URLRequest request;
    request.method = "POST";
    request.url = std::string(url);
    request.body = envelope(body, authenticate);
    request.contentType = "application/soap+xml; charset=utf-8";
    request.timeout = kTimeout;
    request.maxBodyBytes = kMaxReplyBytes;

    URLResult result;
    if (URLSession* session = sessionForCall()) {
        result = session->perform(request);
    } else {
        result.error = URLError{URLErrorCode::cancelled, describe(URLErrorCode::cancelled)};
    }
    return readReply(result, parsed->bareHost(), parsed->port.value_or(80));
}

// Failures, decided in this order:
// 1. transport: "ONVIF: can't reach <host> on port <port> (<reason>). Check the address and the
//    ONVIF port." (retryable);
// 2. a SOAP fault: with status 401 or naming authorisation the long login sentence, with the
//    device's reason when it warns of a lockout (not retryable), else "ONVIF error: " + its
//    reason (retryable);
// 3. a bare 401: the short login sentence (not retryable);
// 4. status 400 or more, or a reply that is not XML: "ONVIF is not answering on this port
//    (HTTP <status>)…" (retryable).
XNode SOAPSession::readReply(const URLResult& result, std::string_view host, int port)
{
    if (result.error) {
        throw RTSPError("ONVIF: can't reach " + std::string(host) + " on port " +
                            std::to_string(port) + " (" + result.error->description +
                            "). Check the address and the ONVIF port.",
                        true);
    }

    std::optional<XNode> root;
    if (result.body) root = XNode::parse(*result.body);
    if (root) {
        if (const XNode* fault = root->first("Fault")) {
            const std::string text = faultText(*fault);
            if (result.status == 401 || text.find("NotAuthorized") != std::string::npos ||
                text::toLowerASCII(text).find("auth") != std::string::npos) {
                throw RTSPError(std::string(kLongLoginFailure) + lockoutWarning(*fault), false);
            }
            const XNode* reason = fault->first("Text");
            throw RTSPError("ONVIF error: " + (reason != nullptr ? reason->text : text), true);
        }
    }
    if (result.status == 401) throw RTSPError(std::string(kShortLoginFailure), false);
    if (result.status <= 399 && root) return std::move(*root);
    throw RTSPError("ONVIF is not answering on this port (HTTP " + std::to_string(result.status) +
                        "). Check the ONVIF/HTTP port, or choose the brand instead.",
                    true);
}

} // namespace kestrin::deviceapi
