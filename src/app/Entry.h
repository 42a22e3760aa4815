#pragma once

#include <functional>
#include <iosfwd>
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

// "--help" and "--version" as the first argument: writes the text to `out` and returns 0, before
// anything needs a display, a sound server or a keyring. Absent for any other command line.
std::optional<int> answerConventions(const std::vector<std::string>& args, std::ostream& out);
std::string helpText();
std::string versionText();
// The version the build was made from ("1.0").
std::string programVersion();

// Arguments that look like options ("--…") but name none of the program's, in order, for a
// line on the error stream; the window starts all the same, so that launchers passing extra
// arguments keep working. Give it the command line as Qt leaves it, without Qt's own options.
std::vector<std::string> unknownOptions(const std::vector<std::string>& args);

// The sentence to end with when the window would have no display to open on; absent when there
// is one, or when QT_QPA_PLATFORM names a platform that needs none (offscreen, vnc, …).
// `variable` reads the environment.
std::optional<std::string>
missingDisplay(const std::function<std::optional<std::string>(const char*)>& variable);

} // namespace kestrin::app
