#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestrin::app {

// The command line as the process received it (element 0 is the program path). Set once by
// the entry before anything else runs; read again by the diagnostic modes.
const std::vector<std::string>& arguments();
void storeArguments(std::vector<std::string> args);

// The bodies of the diagnostic modes. Each receives the whole command line and returns the
// process's exit status. A table so tests can prove the dispatch reaches a mode (discovery
// sends traffic on every interface) without running it.
struct DiagnosticModes {
    using Body = std::function<int(const std::vector<std::string>&)>;
    Body probe;
    Body onvif;
    Body intercom;
    Body recordings;
    Body http;
    Body discover;
};

// Picks the diagnostic the command line asks for and runs it, returning its exit status;
// absent when the windowed application should start instead.
std::optional<int> dispatch(const std::vector<std::string>& args, const DiagnosticModes& modes);

} // namespace kestrin::app
