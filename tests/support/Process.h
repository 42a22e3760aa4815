#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestrin::test {

struct ProcessResult {
    int exitStatus = -1;   // -1 when the process was killed (signal or time limit)
    bool timedOut = false;
    std::string out;
    std::string err;
};

// Runs a program to its end (or kills it after `limit`), capturing standard output and
// standard error separately. `environment` entries are added to (or replace) the current ones;
// an empty value removes the variable.
ProcessResult runProcess(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& environment = {},
                         std::chrono::milliseconds limit = std::chrono::seconds(30));

// A loopback port nobody listens on (bound for a moment, then released).
int unusedLoopbackPort();

} // namespace kestrin::test
