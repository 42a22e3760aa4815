#pragma once

// Starts the simulated devices of tests/lab for one test and ends them with it.
//
//     kestrin::test::LabProcess lab({"--device", "nvr=dahua-nvr,channels=4"});
//     const auto& nvr = lab.device("nvr");
//     std::string url = nvr["streams"]["1"]["sub"];          // rtsp://127.0.0.1:PORT/...
//     auto received = lab.get("/devices/nvr/http")["requests"];
//
// The lab runs in a process group of its own. Its standard input is a pipe held by this
// object: if the test process dies, the pipe closes and the lab stops by itself; the
// destructor closes it too and then ends the whole group, so nothing outlives the test.

#include "model/Device.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kestrin::test {

class LabProcess final
{
public:
    // Starts lab.py with `args` and waits up to `startTimeout` for its JSON line. Throws
    // std::runtime_error when the lab cannot start, exits early or stays silent.
    explicit LabProcess(const std::vector<std::string>& args,
                        std::chrono::milliseconds startTimeout = std::chrono::seconds(30))
    {
        start(args, startTimeout);
    }

    ~LabProcess() { stop(); }

    LabProcess(const LabProcess&) = delete;
    LabProcess& operator=(const LabProcess&) = delete;

    // The whole JSON line: "pid", "host", "control", "devices" (by name).
    const nlohmann::json& info() const { return m_info; }

    // One device's entry: "host", "rtspPort", "httpPort", "username", "password",
    // "channelCount", "brand", "codec", "isDoorStation", "streams"...
    const nlohmann::json& device(const std::string& name) const
    {
        return m_info.at("devices").at(name);
    }

    // A device as the program saves it, pointing at one of the lab's devices: brand, host,
    // ports, user and the door-station mark (the password stays in `device(name)`).
    model::Device savedDevice(const std::string& name) const
    {
        const auto& entry = device(name);
        model::Device saved;
        saved.brand = model::brandFromRawText(entry.at("brand").get<std::string>())
                          .value_or(model::Brand::onvif);
        saved.host = entry.at("host").get<std::string>();
        saved.httpPort = entry.at("httpPort").get<int>();
        if (const int port = entry.at("rtspPort").get<int>(); port > 0) saved.rtspPort = port;
        saved.username = entry.at("username").get<std::string>();
        saved.isDoorStation = entry.value("isDoorStation", false);
        return saved;
    }

    pid_t pid() const { return m_pid; }

    // Control endpoint calls; `path` starts with "/" (e.g. "/devices/nvr/http").
    // Throw std::runtime_error on a transport failure or a non-2xx answer.
    nlohmann::json get(const std::string& path) const { return call("GET", path, ""); }
    nlohmann::json post(const std::string& path,
                        const nlohmann::json& body = nlohmann::json::object()) const
    {
        return call("POST", path, body.dump());
    }

    // Ends the lab: closes its stdin, waits briefly, then signals the whole group.
    // Safe to call more than once.
    void stop()
    {
        if (m_stdin >= 0) {
            ::close(m_stdin);
            m_stdin = -1;
        }
        if (m_stdout >= 0) {
            ::close(m_stdout);
            m_stdout = -1;
        }
        if (m_pid <= 0) return;
        if (!waitFor(std::chrono::seconds(5))) {
            ::kill(-m_pid, SIGTERM);
            if (!waitFor(std::chrono::seconds(3))) {
                ::kill(-m_pid, SIGKILL);
                waitFor(std::chrono::seconds(5));
            }
        }
        m_pid = -1;
    }

    // Where lab.py lives: $KESTRIN_LAB if set, else the source tree's copy.
    static std::string scriptPath()
    {
        if (const char* env = std::getenv("KESTRIN_LAB"); env != nullptr && *env != '\0')
            return env;
#ifdef KESTRIN_SOURCE_DIR
        return std::string(KESTRIN_SOURCE_DIR) + "/tests/lab/lab.py";
#else
        return "tests/lab/lab.py";
#endif
    }

private:
    void start(const std::vector<std::string>& args, std::chrono::milliseconds startTimeout)
    {
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0)
            throw std::runtime_error(std::string("lab: pipe failed: ") + std::strerror(errno));
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            throw std::runtime_error(std::string("lab: pipe failed: ") + std::strerror(errno));
        }

        // Built before fork: the child may only call async-signal-safe functions.
        std::vector<std::string> argvStrings{"/usr/bin/python3", scriptPath()};
        argvStrings.insert(argvStrings.end(), args.begin(), args.end());
        std::vector<char*> argv;
        argv.reserve(argvStrings.size() + 1);
        for (auto& s : argvStrings)
            argv.push_back(s.data());
        argv.push_back(nullptr);

        const pid_t pid = ::fork();
        if (pid < 0) {
            const int error = errno;
            for (int fd : {in[0], in[1], out[0], out[1]})
                ::close(fd);
            throw std::runtime_error(std::string("lab: fork failed: ") + std::strerror(error));
        }
        if (pid == 0) {
            ::setpgid(0, 0);
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            // Sockets and files of the test must not stay open in the lab.
            for (int fd = 3; fd < 1024; ++fd)
                ::close(fd);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::setpgid(pid, pid); // also here, so that kill(-pid) works even before the child ran
        m_pid = pid;
        ::close(in[0]);
        ::close(out[1]);
        m_stdin = in[1];
        m_stdout = out[0];

        std::string line;
        bool exited = false;
        if (!readLine(line, startTimeout, exited)) {
            stop();
            throw std::runtime_error((exited ? std::string("lab: exited before it was ready")
                                             : "lab: no JSON line within " +
                                                   std::to_string(startTimeout.count()) + " ms") +
                                     " (its standard error says why)");
        }
        try {
            m_info = nlohmann::json::parse(line);
        } catch (const nlohmann::json::exception& e) {
            stop();
            throw std::runtime_error(std::string("lab: unreadable JSON line: ") + e.what());
        }
    }

    bool readLine(std::string& line, std::chrono::milliseconds timeout, bool& exited)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        char buffer[4096];
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{m_stdout, POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return false;
            const ssize_t n = ::read(m_stdout, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                exited = true;
                return false;
            }
            line.append(buffer, static_cast<std::size_t>(n));
            if (const auto nl = line.find('\n'); nl != std::string::npos) {
                line.resize(nl);
                return true;
            }
            if (line.size() > (1u << 22)) return false;
        }
    }

    bool waitFor(std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            int status = 0;
            const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
            if (r == m_pid || (r < 0 && errno == ECHILD)) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    nlohmann::json call(const std::string& method, const std::string& path,
                        const std::string& body) const
    {
        const std::string control = m_info.value("control", "");
        const auto colon = control.rfind(':');
        if (control.empty() || colon == std::string::npos)
            throw std::runtime_error("lab: started without a control endpoint");
        const int port = std::stoi(control.substr(colon + 1));

        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            throw std::runtime_error(std::string("lab: socket failed: ") + std::strerror(errno));
        timeval tv{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
            const int error = errno;
            ::close(fd);
            throw std::runtime_error(std::string("lab: control connect failed: ") +
                                     std::strerror(error));
        }
        const std::string request = method + " " + path +
                                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                    "Content-Type: application/json\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body;
        std::size_t sent = 0;
        while (sent < request.size()) {
            const ssize_t n =
                ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                ::close(fd);
                throw std::runtime_error("lab: control request could not be sent");
            }
            sent += static_cast<std::size_t>(n);
        }
        std::string reply;
        char buffer[8192];
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                ::close(fd);
                throw std::runtime_error("lab: control reply timed out");
            }
            if (n == 0) break;
            reply.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
        const auto headerEnd = reply.find("\r\n\r\n");
        const auto space = reply.find(' ');
        if (headerEnd == std::string::npos || space == std::string::npos)
            throw std::runtime_error("lab: malformed control reply");
        const int status = std::atoi(reply.c_str() + space + 1);
        nlohmann::json data = nlohmann::json::parse(reply.substr(headerEnd + 4), nullptr, false);
        if (data.is_discarded()) throw std::runtime_error("lab: control reply is not JSON");
        if (status < 200 || status > 299)
            throw std::runtime_error("lab: " + method + " " + path + " answered " +
                                     std::to_string(status) + ": " + data.value("error", ""));
        return data;
    }

    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_stdout = -1;
    nlohmann::json m_info;
};

} // namespace kestrin::test
