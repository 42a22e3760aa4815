/*
 * Runs a Python RTSP server as a child process, tied to its parent by two pipes. The constructor
 * spawns it and reads its standard output until a line announces the port, which url() then uses.
 * Closing the child's standard input is the request to quit, and stop() follows it with a bounded
 * wait and then a kill.
 */
#include "support/GStreamerRTSPServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace kestrin::test {

namespace {

// The system interpreter: it is the one Debian's python3-gi belongs to.
constexpr const char* kPython = "/usr/bin/python3";

} // namespace

GStreamerRTSPServer::GStreamerRTSPServer(const std::string& auth, const std::string& user,
                                         const std::string& password, const std::string& codec)
{
    int input[2];
    int output[2];
    if (pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (pipe2(output, O_CLOEXEC) != 0) {
        close(input[0]);
        close(input[1]);
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on the copies, while the four original descriptors close in the
    // child. The child therefore holds no write end of its own input, and closing ours gives it
    // end of file.
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);

    const std::string script = std::string(KESTRIN_SOURCE_DIR) + "/tests/lab/rtsp_auth_server.py";
    std::vector<std::string> arguments = {kPython,    script,   "--auth",   auth,
                                          "--user",   user,     "--password", password,
                                          "--codec",  codec};
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const int spawned = posix_spawn(&m_pid, kPython, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(input[0]);
    // With our copy of the write end gone, read returns 0 if the child exits early, ending the
    // wait below before the deadline.
    close(output[1]);
    m_stdin = input[1];
    if (spawned != 0) {
        close(output[0]);
        close(m_stdin);
        throw std::runtime_error("cannot start " + std::string(kPython));
    }

    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd entry{output[0], POLLIN, 0};
        // Waiting in 200 ms slices lets the loop recheck the deadline while the child is silent.
        if (poll(&entry, 1, 200) <= 0) continue;
        char buffer[256];
        const auto count = read(output[0], buffer, sizeof buffer);
        if (count <= 0) break;
        text.append(buffer, static_cast<std::size_t>(count));
    }
    close(output[0]);
    // For "PORT 8554\n", substr(5) leaves "8554\n" and stoi stops at the newline.
    if (text.starts_with("PORT ")) m_port = std::stoi(text.substr(5));
    if (m_port <= 0) {
        // A throwing constructor never runs the destructor, so the child is reaped here.
        stop();
        throw std::runtime_error("GStreamer RTSP server did not start: " + text);
    }
}

GStreamerRTSPServer::~GStreamerRTSPServer()
{
    stop();
}

void GStreamerRTSPServer::stop()
{
    if (m_stdin >= 0) close(m_stdin);
    m_stdin = -1;
    if (m_pid <= 0) return;
    // 50 polls 100 ms apart give the child about 5 seconds to exit before SIGKILL.
    for (int i = 0; i < 50; ++i) {
        if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
            m_pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
}

std::string GStreamerRTSPServer::url() const
{
    return "rtsp://127.0.0.1:" + std::to_string(m_port) + "/live";
}

} // namespace kestrin::test
