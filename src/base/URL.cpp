/*
 * Splits, edits and rebuilds absolute addresses on top of libcurl's URL parser. Each parsing
 * function works on a fresh handle from parseHandle, so calls share no state, and an address that
 * can't be handled comes back as an absent value. withHostAndPort and withoutCredentials change
 * the handle and let libcurl write the address anew. withCredentials uses the parser only as a
 * check and then splices the original text.
 */
#include "base/URL.h"

#include "base/Text.h"

#include <curl/curl.h>

#include <memory>

namespace kestrin {

namespace {

struct URLHandleDeleter {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using URLHandle = std::unique_ptr<CURLU, URLHandleDeleter>;

// Owns a string that curl_url_get allocated; libcurl memory must go back through curl_free, which
// accepts null. Keep it a local and never copy it, since two copies would free the same text.
struct CurlText {
    char* text = nullptr;
    ~CurlText() { curl_free(text); }
};

// A part that the address lacks is an error code in libcurl, so "missing" and "failed" look alike
// here and the caller picks the default.
std::optional<std::string> part(CURLU* handle, CURLUPart which, unsigned int flags)
{
    CurlText value;
    if (curl_url_get(handle, which, &value.text, flags) != CURLUE_OK || value.text == nullptr) {
        return std::nullopt;
    }
    return std::string(value.text);
}

URLHandle parseHandle(std::string_view text)
{
    // curl_url reads a C string: an embedded NUL would silently cut the address.
    if (text.find('\0') != std::string_view::npos) return nullptr;
    URLHandle handle(curl_url());
    if (!handle) return nullptr;
    // A string_view need not end in NUL, which curl_url_set requires.
    const std::string copy(text);
    // The flags accept schemes this libcurl can't transfer, keep "/a/../b" from being folded into
    // "/b", and let spaces through. No flag supplies a default scheme, so "cam.local/live" fails.
    if (curl_url_set(handle.get(), CURLUPART_URL, copy.c_str(),
                     CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS | CURLU_ALLOW_SPACE) != CURLUE_OK) {
        return nullptr;
    }
    return handle;
}

} // namespace

std::optional<URL> URL::parse(std::string_view text)
{
    const auto handle = parseHandle(text);
    if (!handle) return std::nullopt;
    URL url;
    url.scheme = part(handle.get(), CURLUPART_SCHEME, 0).value_or("");
    url.host = part(handle.get(), CURLUPART_HOST, 0).value_or("");
    if (url.scheme.empty() || url.host.empty()) return std::nullopt;
    url.user = part(handle.get(), CURLUPART_USER, CURLU_URLDECODE).value_or("");
    url.password = part(handle.get(), CURLUPART_PASSWORD, CURLU_URLDECODE).value_or("");
    // Without CURLU_DEFAULT_PORT, a port that isn't written stays absent instead of becoming the
    // scheme's usual one. The parser has already limited it to a 16-bit number, so stoi can't
    // overflow.
    if (const auto port = part(handle.get(), CURLUPART_PORT, 0)) url.port = std::stoi(*port);
    url.path = part(handle.get(), CURLUPART_PATH, 0).value_or("/");
    url.query = part(handle.get(), CURLUPART_QUERY, 0).value_or("");
    return url;
}

std::string URL::bareHost() const
{
    // The size test matters for a lone "[" or "]", where size() - 2 would wrap around.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        return host.substr(1, host.size() - 2);
    }
    return host;
}

// "/cam" with the query "ch=1" gives "/cam?ch=1". An empty query adds no "?", so "/cam?" and
// "/cam" count as equal where withoutCredentials compares.
std::string URL::pathAndQuery() const
{
    return query.empty() ? path : path + "?" + query;
}

std::string bracketedHost(std::string_view host)
{
    if (host.find(':') != std::string_view::npos && !host.starts_with('[')) {
        return "[" + std::string(host) + "]";
    }
    return std::string(host);
}

std::optional<std::string> withHostAndPort(std::string_view address, std::string_view host,
                                           std::optional<int> port)
{
    const auto handle = parseHandle(address);
    if (!handle) return std::nullopt;
    const std::string newHost = bracketedHost(host);
    if (curl_url_set(handle.get(), CURLUPART_HOST, newHost.c_str(), 0) != CURLUE_OK) {
        return std::nullopt;
    }
    if (port) {
        const std::string portText = std::to_string(*port);
        if (curl_url_set(handle.get(), CURLUPART_PORT, portText.c_str(), 0) != CURLUE_OK) {
            return std::nullopt;
        }
    }
    return part(handle.get(), CURLUPART_URL, CURLU_NON_SUPPORT_SCHEME);
}

std::optional<std::string> withoutCredentials(std::string_view address)
{
    const auto original = URL::parse(address);
    const auto handle = parseHandle(address);
    if (!original || !handle) return std::nullopt;
    // A null value removes the part from the handle.
    if (curl_url_set(handle.get(), CURLUPART_USER, nullptr, 0) != CURLUE_OK ||
        curl_url_set(handle.get(), CURLUPART_PASSWORD, nullptr, 0) != CURLUE_OK) {
        return std::nullopt;
    }
    auto result = part(handle.get(), CURLUPART_URL, CURLU_NON_SUPPORT_SCHEME);
    if (!result) return std::nullopt;
    // libcurl writes an IPv6 zone id back as it read it, "@", ":" and "[" included: the address
    // it builds can read back with a user and password made of the zone id's pieces, or not at
    // all. Only an address that reads back as the same place without credentials is handed on.
    const auto reread = URL::parse(*result);
    if (!reread || !reread->user.empty() || !reread->password.empty() ||
        reread->scheme != original->scheme || reread->host != original->host ||
        reread->port != original->port || reread->pathAndQuery() != original->pathAndQuery()) {
        return std::nullopt;
    }
    return result;
}

std::optional<std::string> withCredentials(std::string_view address, std::string_view user,
                                           std::string_view password)
{
    if (!URL::parse(address)) return std::nullopt;
    // The parse guarantees "scheme://"; the authority ends at the first "/", "?" or "#" and
    // its user information at the last "@" inside it.
    const auto authorityStart = address.find("://") + 3;
    auto authorityEnd = address.find_first_of("/?#", authorityStart);
    if (authorityEnd == std::string_view::npos) authorityEnd = address.size();
    const auto at = address.substr(authorityStart, authorityEnd - authorityStart).rfind('@');
    const auto hostStart = at == std::string_view::npos ? authorityStart : authorityStart + at + 1;
    return std::string(address.substr(0, authorityStart)) + text::percentEncodeAlphanumerics(user) +
           ":" + text::percentEncodeAlphanumerics(password) + "@" +
           std::string(address.substr(hostStart));
}

} // namespace kestrin
