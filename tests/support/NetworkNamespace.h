#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestrin::test {

// Why network namespaces cannot be made here (not root, no iproute2, kernel refuses), or
// absent when they can. Tests that need one skip with this text.
std::optional<std::string> networkNamespacesUnavailable();

// A network namespace of our own ("ip netns add"), deleted with everything in it on
// destruction. Traffic that must never reach a real network (multicast, broadcast, sweeps)
// runs only inside one of these.
class NetworkNamespace
{
public:
    // Creates "kst-<tag>-<pid>-<serial>"; throws std::runtime_error on failure.
    explicit NetworkNamespace(const std::string& tag);
    ~NetworkNamespace();
    NetworkNamespace(const NetworkNamespace&) = delete;
    NetworkNamespace& operator=(const NetworkNamespace&) = delete;

    const std::string& name() const { return m_name; }

    // Deletes the namespace now rather than at destruction.
    void remove();

    // "ip -n <name> <args…>"; throws std::runtime_error with ip's message on failure.
    void ip(const std::vector<std::string>& args) const;

    // True when the calling thread is inside this namespace (compares /proc/thread-self/ns/net
    // with the namespace's bind mount).
    bool contains() const;

    // Runs `body` in a forked child that has entered this namespace, but only after checking
    // that the child really is inside it and no longer in the namespace the test started in;
    // otherwise the child refuses and nothing of `body` runs. Returns what `body` returned, or
    // absent (with `error` set) when the child refused, failed or overran `limit`.
    std::optional<std::string> runInside(const std::function<std::string()>& body,
                                         std::chrono::milliseconds limit, std::string& error) const;

    // The command line that starts `argv` inside this namespace ("ip netns exec …").
    std::vector<std::string> command(const std::vector<std::string>& argv) const;

private:
    std::string m_name;
    bool m_removed = false;
};

// Connects two namespaces with a veth pair: `nameA` inside `a`, `nameB` inside `b`.
void connectVeth(const NetworkNamespace& a, const std::string& nameA, const NetworkNamespace& b,
                 const std::string& nameB);

// A program running in the background with a pipe on its standard input (closing it asks the
// program to stop) and its standard output readable line by line.
class BackgroundProcess
{
public:
    explicit BackgroundProcess(const std::vector<std::string>& argv);
    ~BackgroundProcess(); // stop()
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    // Waits for a line of standard output equal to `line`; false on time-out or end of output.
    bool waitForLine(const std::string& line, std::chrono::milliseconds limit);
    // Closes standard input, waits up to `grace` for the exit, then kills the process.
    // Returns the exit status (-1 when it had to be killed).
    int stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
    // Everything the process wrote to standard output so far.
    const std::string& output() const { return m_output; }

private:
    int m_pid = -1;
    int m_input = -1;
    int m_outputFd = -1;
    std::string m_output;
    std::size_t m_scanned = 0;
    int m_status = -1;
};

} // namespace kestrin::test
