/*
 * Creates and deletes named network namespaces through the ip program, runs code or commands
 * inside them, and supervises background processes over pipes. Creation, deletion, configuration
 * and veth wiring go through runIp, which turns a nonzero exit into an exception. runInside
 * instead forks and enters the namespace by its file under /run/netns, and its child reports with
 * text on a pipe plus an exit status, both of which the parent needs to tell a result from a
 * refusal. In BackgroundProcess, waitForLine and stop fill the same output buffer, and after stop
 * only lines already buffered can still match.
 */
#include "support/NetworkNamespace.h"

#include "support/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace kestrin::test {

namespace {

constexpr const char* kNamespaceFolder = "/run/netns/";

// Tries fixed paths in order instead of searching PATH; an empty result means that none is
// executable.
std::string ipProgram()
{
    for (const char* candidate : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
        if (access(candidate, X_OK) == 0) return candidate;
    }
    return {};
}

void runIp(const std::vector<std::string>& args)
{
    const std::string program = ipProgram();
    if (program.empty()) throw std::runtime_error("iproute2 (ip) is not installed");
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto result = runProcess(argv, {}, std::chrono::seconds(20));
    // The whole command line and ip's error text go into the exception, so a skip message or test
    // failure shows which call was refused.
    if (result.exitStatus != 0) {
        std::string line;
        for (const auto& arg : argv)
            line += arg + " ";
        throw std::runtime_error(line + "failed: " + result.err);
    }
}

bool sameFile(const struct stat& a, const struct stat& b)
{
    // Inode numbers are unique only within one device, so both fields must match before two
    // namespace files count as the same namespace.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool writeAll(int fd, const std::string& data)
{
    std::size_t written = 0;
    // A write may take only part of the data: if 10 of 25 bytes go out, the next round sends 15
    // from offset 10.
    while (written < data.size()) {
        const auto n = ::write(fd, data.data() + written, data.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        written += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

std::optional<std::string> networkNamespacesUnavailable()
{
    if (geteuid() != 0) return "network namespaces need root";
    if (ipProgram().empty()) return "iproute2 (ip) is not installed";
    try {
        // Only a real attempt shows whether the kernel allows this; the destructor deletes the
        // probe again on leaving the block.
        NetworkNamespace probe("probe");
        probe.ip({"link", "set", "lo", "up"});
    } catch (const std::exception& error) {
        return std::string("cannot create a network namespace: ") + error.what();
    }
    return std::nullopt;
}

NetworkNamespace::NetworkNamespace(const std::string& tag)
{
    static std::atomic<int> serial{0};
    // The pid separates concurrent test processes and the atomic serial separates objects within
    // one: the first probe in process 4321 is "kst-probe-4321-0".
    m_name = "kst-" + tag + "-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
    runIp({"netns", "add", m_name});
}

NetworkNamespace::~NetworkNamespace()
{
    if (m_removed) return;
    // remove() throws when ip fails, and an exception leaving a destructor would terminate the
    // program.
    try {
        remove();
    } catch (const std::exception&) {
        // Nothing sensible is left to do in a destructor; a stale namespace holds no traffic.
    }
}

void NetworkNamespace::remove()
{
    // Set before the command runs, so the destructor does not try again after a failed delete.
    m_removed = true;
    runIp({"netns", "delete", m_name});
}

void NetworkNamespace::ip(const std::vector<std::string>& args) const
{
    std::vector<std::string> full{"-n", m_name};
    full.insert(full.end(), args.begin(), args.end());
    runIp(full);
}

bool NetworkNamespace::contains() const
{
    struct stat mine {
    };
    struct stat target {
    };
    // A network namespace belongs to a thread, not to the whole process, hence thread-self; a
    // failed stat, as after remove(), counts as outside.
    if (stat("/proc/thread-self/ns/net", &mine) != 0) return false;
    if (stat((kNamespaceFolder + m_name).c_str(), &target) != 0) return false;
    return sameFile(mine, target);
}

std::optional<std::string> NetworkNamespace::runInside(const std::function<std::string()>& body,
                                                       std::chrono::milliseconds limit,
                                                       std::string& error) const
{
    struct stat original {
    };
    // Taken before the fork, so the child can later prove that it has left this namespace.
    if (stat("/proc/self/ns/net", &original) != 0) {
        error = "cannot read the test's own network namespace";
        return std::nullopt;
    }
    int channel[2];
    if (pipe2(channel, O_CLOEXEC) != 0) {
        error = "pipe failed";
        return std::nullopt;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        close(channel[0]);
        close(channel[1]);
        error = "fork failed";
        return std::nullopt;
    }
    if (pid == 0) {
        close(channel[0]);
        const int target = open((kNamespaceFolder + m_name).c_str(), O_RDONLY | O_CLOEXEC);
        // setns moves only the calling thread, here the forked child's only one, so the test
        // process stays where it was.
        if (target < 0 || setns(target, CLONE_NEWNET) != 0) {
            writeAll(channel[1], "REFUSED: cannot enter " + m_name);
            // _exit skips the exit handlers and stdio buffers that the child copied from the test
            // process.
            _exit(3);
        }
        struct stat entered {
        };
        struct stat now {
        };
        // The first comparison shows that the move took hold; the second rejects a name that leads
        // back to the namespace the test started in.
        const bool inside = fstat(target, &entered) == 0 && stat("/proc/self/ns/net", &now) == 0 &&
                            sameFile(now, entered) && !sameFile(now, original);
        if (!inside) {
            writeAll(channel[1], "REFUSED: not inside " + m_name);
            _exit(4);
        }
        std::string out;
        // A standard exception becomes text and exit status 5 here, so it does not unwind into the
        // child's copy of the test runner.
        try {
            out = body();
        } catch (const std::exception& failure) {
            writeAll(channel[1], std::string("FAILED: ") + failure.what());
            _exit(5);
        }
        _exit(writeAll(channel[1], out) ? 0 : 6);
    }
    // While the parent held its own write end, read would never report end of file and each call
    // would last until the limit.
    close(channel[1]);
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool timedOut = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The limit covers the whole run, not the gap between reads; a remainder below one
        // millisecond truncates to zero and counts as a time-out.
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd item{channel[0], POLLIN, 0};
        const int ready = poll(&item, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        char buffer[4096];
        const auto n = read(channel[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    close(channel[0]);
    // The kill must precede waitpid, which would otherwise block on a body that is still running;
    // waiting in both cases leaves no zombie.
    if (timedOut) kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    if (timedOut) {
        error = "the child overran its time limit";
        return std::nullopt;
    }
    // On failure the pipe holds the child's reason instead of a result; a child killed by a signal
    // may have left nothing there.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        error = out.empty() ? "the child ended abnormally" : out;
        return std::nullopt;
    }
    return out;
}

std::vector<std::string> NetworkNamespace::command(const std::vector<std::string>& argv) const
{
    // The first element is a full path, which BackgroundProcess needs because execv does not
    // search PATH.
    std::vector<std::string> full{ipProgram(), "netns", "exec", m_name};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

void connectVeth(const NetworkNamespace& a, const std::string& nameA, const NetworkNamespace& b,
                 const std::string& nameB)
{
    // Each end is created directly in its namespace, so neither name has to be free in the
    // caller's own.
    runIp({"link", "add", nameA, "netns", a.name(), "type", "veth", "peer", "name", nameB, "netns",
           b.name()});
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv)
{
    int input[2];
    int output[2];
    if (pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (pipe2(output, O_CLOEXEC) != 0) {
        close(input[0]);
        close(input[1]);
        throw std::runtime_error("pipe failed");
    }
    // The pointers refer to argv's strings, and execv needs the closing null. Building the list
    // before the fork spares the child any allocation.
    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Copies made by dup2 lack the close-on-exec flag, so they survive execv while the
        // original pipe ends close.
        dup2(input[0], STDIN_FILENO);
        dup2(output[1], STDOUT_FILENO);
        execv(args[0], args.data());
        // Reached only when execv fails; stop() then returns 127.
        _exit(127);
    }
    // Without closing the parent's copy of the output's write end, waitForLine and stop would
    // never see end of file.
    close(input[0]);
    close(output[1]);
    m_pid = pid;
    m_input = input[1];
    m_outputFd = output[0];
}

BackgroundProcess::~BackgroundProcess()
{
    stop();
}

bool BackgroundProcess::waitForLine(const std::string& line, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::size_t end;
        // m_scanned is the start of the first unchecked line, so each line is tested once across
        // calls. With "ready\nport 5", matching "ready" moves it to 6, and "port 5" waits for its
        // newline.
        while ((end = m_output.find('\n', m_scanned)) != std::string::npos) {
            const bool found = m_output.compare(m_scanned, end - m_scanned, line) == 0;
            m_scanned = end + 1;
            if (found) return true;
        }
        // Tested after the scan, so buffered lines still match once the pipe is closed.
        if (m_outputFd < 0) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd item{m_outputFd, POLLIN, 0};
        const int ready = poll(&item, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        char buffer[4096];
        const auto n = read(m_outputFd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            close(m_outputFd);
            m_outputFd = -1;
            continue;
        }
        m_output.append(buffer, static_cast<std::size_t>(n));
    }
}

int BackgroundProcess::stop(std::chrono::milliseconds grace)
{
    // A second call, such as the destructor's, returns the stored status and never signals a pid
    // that was already reaped.
    if (m_pid < 0) return m_status;
    if (m_input >= 0) {
        close(m_input);
        m_input = -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + grace;
    int status = 0;
    bool exited = false;
    // waitpid has no time-out, so it is polled every 20 ms; a zero grace skips straight to the
    // kill.
    while (std::chrono::steady_clock::now() < deadline) {
        const pid_t done = waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid) {
            exited = true;
            break;
        }
        usleep(20'000);
    }
    if (!exited) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, &status, 0);
    }
    if (m_outputFd >= 0) {
        char buffer[4096];
        ssize_t n;
        // Collects what the process left in the pipe, so output() also has its last lines.
        while ((n = read(m_outputFd, buffer, sizeof buffer)) > 0) {
            m_output.append(buffer, static_cast<std::size_t>(n));
        }
        close(m_outputFd);
        m_outputFd = -1;
    }
    // A process that died from a signal on its own also gives -1.
    m_status = exited && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    m_pid = -1;
    return m_status;
}

} // namespace kestrin::test
