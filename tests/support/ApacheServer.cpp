/*
 * Runs a real Apache for the length of a test. The constructor picks a port, writes the password
 * file, the served files and httpd.conf into the temporary folder, forks the server and returns
 * once the port accepts connections. Requests are then checked through accessLog, which parses the
 * log format set in that configuration. stop, also called by the destructor, ends the process and
 * waits until the port is quiet; m_pid is above zero only while there is a child to reap.
 */
#include "support/ApacheServer.h"

#include "base/Crypto.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kestrin::test {

namespace {

constexpr const char* kApache = "/usr/sbin/apache2";
constexpr const char* kModules = "/usr/lib/apache2/modules";

// Tells whether a TCP socket can be bound to the port on the loopback address of the given family.
// The socket is closed again, so the answer holds only for the moment of the call.
bool bindable(int family, int port)
{
    const int fd = socket(family, SOCK_STREAM, 0);
    if (fd < 0) return false;
    int yes = 1;
    // Lets the bind succeed over old connections in TIME_WAIT; a listening socket on the port
    // still makes it fail.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    bool ok = false;
    if (family == AF_INET) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    } else {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(static_cast<std::uint16_t>(port));
        address.sin6_addr = in6addr_loopback;
        ok = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    close(fd);
    return ok;
}

// Probes by connecting over IPv4 only. On loopback a port without a listener refuses at once, so
// the polling loops are not held up here.
bool accepting(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

// Sets the mode explicitly so that a strict umask cannot keep the server's unprivileged user from
// reading the file.
void writeFile(const std::filesystem::path& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + path.string());
    chmod(path.c_str(), 0644);
}

// Makes a URL path match only itself inside AliasMatch, which takes a regular expression: "/a.b"
// becomes "/a\.b", so "/aXb" does not match.
std::string regexEscaped(const std::string& path)
{
    std::string out;
    for (const char c : path) {
        if (std::string_view(".[]()*+?{}|^$\\").find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

// Searches from the start after each replacement; this ends because the digits put in can never
// form the marker again.
std::string replacedPort(std::string line, int port)
{
    const std::string marker = "@PORT@";
    for (auto at = line.find(marker); at != std::string::npos; at = line.find(marker)) {
        line.replace(at, marker.size(), std::to_string(port));
    }
    return line;
}

} // namespace

// Binding with port 0 lets the kernel choose a free IPv4 port, which getsockname reads back. The
// same number must also be free on ::1, which the kernel did not check, hence the retries. Nothing
// reserves the port after the return.
int freeLoopbackPort()
{
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        close(fd);
        const int port = ntohs(address.sin_port);
        if (port > 0 && bindable(AF_INET, port) && bindable(AF_INET6, port)) return port;
    }
    throw std::runtime_error("no free loopback port");
}

bool ApacheServer::installed() { return access(kApache, X_OK) == 0; }

// Throws if the server exits early or does not listen within ten seconds. The destructor does not
// run for a constructor that throws, so each failure path after the fork has to leave no child
// behind by itself.
ApacheServer::ApacheServer(Options options)
{
    const auto& dir = m_folder.path();
    // Apache started by root drops to "nobody", which must read the served files.
    chmod(dir.c_str(), 0755);
    const auto htdocs = dir / "htdocs";
    std::filesystem::create_directory(htdocs);
    chmod(htdocs.c_str(), 0755);
    m_port = freeLoopbackPort();

    const auto users = dir / "users";
    // The digest file stores user:realm:MD5(user:realm:password). The realm is part of the hash
    // and of the lookup, so it must equal the AuthName written below.
    if (options.authType == "Digest") {
        writeFile(users, options.user + ":" + options.realm + ":" +
                             crypto::md5Hex(options.user + ":" + options.realm + ":" + options.password) +
                             "\n");
    } else {
        // {SHA} is followed by the Base64 form of the 20 raw digest bytes, not of their
        // hexadecimal text.
        writeFile(users, options.user + ":{SHA}" + crypto::base64Encode(std::string_view(
                                                        reinterpret_cast<const char*>(
                                                            crypto::sha1(options.password).data()),
                                                        20)) +
                             "\n");
    }

    std::ostringstream config;
    config << "ServerRoot \"" << dir.string() << "\"\n"
           << "ServerName localhost\n"
           << "PidFile \"" << (dir / "httpd.pid").string() << "\"\n"
           << "Listen 127.0.0.1:" << m_port << "\nListen [::1]:" << m_port << "\n";
    // Each name is used twice: "alias" loads alias_module from mod_alias.so. Both authentication
    // modules are loaded whatever authType says.
    for (const char* module : {"mpm_prefork", "authn_core", "authn_file", "authz_core",
                               "authz_user", "auth_digest", "auth_basic", "alias", "rewrite"}) {
        config << "LoadModule " << module << "_module " << kModules << "/mod_" << module
               << ".so\n";
    }
    // Only root can change the user of the server's children; started by anyone else, Apache keeps
    // that user.
    if (geteuid() == 0) config << "User nobody\nGroup nogroup\n";
    // accessLog depends on this LogFormat: four fields each ended by a bar, then the Authorization
    // header, last because its value may contain bars.
    config << "StartServers 2\nMinSpareServers 1\nMaxSpareServers 4\n"
           << "ErrorLog \"" << (dir / "error.log").string() << "\"\n"
           << "LogLevel info\n"
           << "LogFormat \"%m|%U%q|%>s|%{Content-Type}i|%{Authorization}i\" kestrin\n"
           << "CustomLog \"" << (dir / "access.log").string() << "\" kestrin\n"
           << "DocumentRoot \"" << htdocs.string() << "\"\n"
           << "RewriteEngine on\n"
           << "<Location />\n  AuthType " << options.authType << "\n  AuthName \""
           << options.realm << "\"\n";
    if (options.authType == "Digest") config << "  AuthDigestProvider file\n";
    else config << "  AuthBasicProvider file\n";
    config << "  AuthUserFile \"" << users.string() << "\"\n  Require valid-user\n</Location>\n";
    // Files are stored as f0, f1 and so on, because a URL path may contain slashes or other
    // characters unfit for a file name. AliasMatch sees the path without the query, so any query
    // string gets the same body.
    int index = 0;
    for (const auto& [path, content] : options.files) {
        const auto file = htdocs / ("f" + std::to_string(index++));
        writeFile(file, content);
        config << "AliasMatch \"^" << regexEscaped(path) << "$\" \"" << file.string() << "\"\n";
    }
    for (const auto& line : options.extraConfig) config << replacedPort(line, m_port) << "\n";
    writeFile(dir / "httpd.conf", config.str());

    const std::string confPath = (dir / "httpd.conf").string();
    m_pid = fork();
    if (m_pid == 0) {
        // Apache's prefork parent signals its whole process group when it shuts down; a group
        // of its own keeps the test process out of that.
        setpgid(0, 0);
        // FOREGROUND stops Apache from detaching, so m_pid stays the process that stop signals and
        // waits for.
        execl(kApache, kApache, "-f", confPath.c_str(), "-DFOREGROUND", static_cast<char*>(nullptr));
        // Reached only if execl fails. _exit skips the exit handlers and stream buffers inherited
        // from the test process.
        _exit(127);
    }
    if (m_pid < 0) throw std::runtime_error("fork failed");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!accepting(m_port)) {
        int status = 0;
        // The child has ended, for example over a bad configuration line, and is now reaped. Its
        // number may be reused, so m_pid is cleared before throwing.
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            std::ifstream log(dir / "error.log");
            std::stringstream text;
            text << log.rdbuf();
            throw std::runtime_error("apache2 did not start: " + text.str());
        }
        if (std::chrono::steady_clock::now() > deadline) {
            stop();
            throw std::runtime_error("apache2 did not start listening");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

ApacheServer::~ApacheServer() { stop(); }

// Can be called repeatedly: once the child is reaped, m_pid is -1 and later calls return at once.
// SIGTERM gets ten seconds before SIGKILL, which cannot be ignored, so the blocking wait after it
// ends.
void ApacheServer::stop()
{
    if (m_pid <= 0) return;
    kill(m_pid, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (waitpid(m_pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    m_pid = -1;
    // Children of a killed parent could linger; the port must be free before the test goes on.
    const auto freed = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (accepting(m_port) && std::chrono::steady_clock::now() < freed) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string ApacheServer::base(bool ipv6) const
{
    return std::string("http://") + (ipv6 ? "[::1]" : "127.0.0.1") + ":" + std::to_string(m_port);
}

// Reads the whole log anew on each round, at least once even without patience. A count of 0
// returns what is there immediately.
std::vector<ApacheServer::LogEntry> ApacheServer::accessLog(std::size_t count,
                                                            std::chrono::milliseconds patience) const
{
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (true) {
        std::vector<LogEntry> entries;
        std::ifstream in(m_folder.path() / "access.log");
        std::string line;
        while (std::getline(in, line)) {
            LogEntry entry;
            std::vector<std::string> fields;
            std::size_t start = 0;
            for (int i = 0; i < 4; ++i) {
                const auto bar = line.find('|', start);
                if (bar == std::string::npos) break;
                fields.push_back(line.substr(start, bar - start));
                start = bar + 1;
            }
            // Skips lines with fewer than four bars, such as one still being written.
            // "GET|/a?x=1|401|-|-" gives four fields and leaves "-" as the authorization.
            if (fields.size() != 4) continue;
            entry.method = fields[0];
            entry.target = fields[1];
            entry.status = std::atoi(fields[2].c_str());
            entry.contentType = fields[3];
            entry.authorization = line.substr(start);
            entries.push_back(entry);
        }
        if (entries.size() >= count || std::chrono::steady_clock::now() > deadline) return entries;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

} // namespace kestrin::test
