#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrin {

// An absolute address split into its parts, parsed with libcurl's URL parser (which accepts
// rtsp:// and any other scheme). User and password are percent-decoded; the host keeps the
// square brackets of an IPv6 literal; the port is absent when the address has none.
struct URL {
    std::string scheme;
    std::string user;
    std::string password;
    std::string host;
    std::optional<int> port;
    std::string path;  // as written, "/" when the address has none
    std::string query; // without the "?"

    static std::optional<URL> parse(std::string_view text);

    // The host without IPv6 brackets, for resolving and for Host-style comparisons.
    std::string bareHost() const;
    // "?" + query when there is one, else "".
    std::string pathAndQuery() const;
};

// An IPv6 literal (contains ":" and does not begin with "[") wrapped in square brackets;
// any other host unchanged. The one place where addresses get their brackets.
std::string bracketedHost(std::string_view host);

// Replaces the host (and, when given, the port) of an absolute address, leaving the rest as
// written. Absent when the address does not parse.
std::optional<std::string> withHostAndPort(std::string_view address, std::string_view host,
                                           std::optional<int> port);

// The address without user name and password. Absent when the address does not parse, or when
// no address without them reads back as the same scheme, host, port, path and query.
std::optional<std::string> withoutCredentials(std::string_view address);

// The address with "user:password@" in front of its host (replacing any there), both
// percent-encoded so that only ASCII letters and digits stay as they are; the rest of the
// address is left as written. Absent when the address does not parse.
std::optional<std::string> withCredentials(std::string_view address, std::string_view user,
                                           std::string_view password);

} // namespace kestrin
