#pragma once

#include "support/Fixtures.h"

#include <chrono>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace kestrin::test {

// A real Apache httpd (Debian's apache2) with mod_auth_digest or mod_auth_basic, configured in
// a temporary folder and listening on 127.0.0.1 and [::1] on a free port. Every served path is
// behind authentication for one user.
class ApacheServer {
public:
    struct Options {
        std::string authType = "Digest"; // "Digest" or "Basic"
        std::string realm = "Kestrin test";
        std::string user = "admin";
        std::string password = "secret";
        // URL path (no query) → body served for GET with any query string.
        std::vector<std::pair<std::string, std::string>> files;
        // Lines added to the server configuration as they stand; "@PORT@" becomes the port.
        std::vector<std::string> extraConfig;
    };

    struct LogEntry {
        std::string method;
        std::string target; // path and query
        int status = 0;
        std::string contentType;   // "-" when the request had none
        std::string authorization; // "-" when the request had none
    };

    static bool installed();

    explicit ApacheServer(Options options);
    ~ApacheServer();
    ApacheServer(const ApacheServer&) = delete;
    ApacheServer& operator=(const ApacheServer&) = delete;

    int port() const { return m_port; }
    // "http://127.0.0.1:<port>" (or the bracketed [::1] form).
    std::string base(bool ipv6 = false) const;
    // The access log once it holds at least `count` entries, or what it holds after `patience`.
    std::vector<LogEntry> accessLog(std::size_t count = 0,
                                    std::chrono::milliseconds patience = std::chrono::seconds(3)) const;
    // Ends the server and waits for it.
    void stop();

private:
    TemporaryFolder m_folder;
    int m_port = 0;
    pid_t m_pid = -1;
};

// A TCP port on which nothing listens right now on 127.0.0.1 nor on ::1.
int freeLoopbackPort();

} // namespace kestrin::test
