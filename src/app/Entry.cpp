#include "app/Entry.h"

#include <algorithm>
#include <ostream>
#include <string_view>

namespace kestrin::app {

namespace {
std::vector<std::string> g_arguments;
}

const std::vector<std::string>& arguments() { return g_arguments; }

void storeArguments(std::vector<std::string> args) { g_arguments = std::move(args); }

std::optional<int> dispatch(const std::vector<std::string>& args, const DiagnosticModes& modes)
{
    const auto count = args.size();
    // The modes index args[2] unchecked, and http args[3] too, so a bare "--onvif" must fall
    // through to nullopt.
    if (count >= 3) {
        const std::string& option = args[1];
        if (option == "--probe") return modes.probe(args);
        if (option == "--onvif") return modes.onvif(args);
        if (option == "--intercom") return modes.intercom(args);
        if (option == "--recordings") return modes.recordings(args);
        if (count >= 4 && option == "--http") return modes.http(args);
    }
    if (count >= 2 && args[1] == "--discover") return modes.discover(args);
    return std::nullopt;
}

std::string helpText()
{
    return "Usage: kestrin [--background]\n"
           "       kestrin DIAGNOSTIC ARGUMENTS\n"
           "\n"
           "A viewer for IP cameras, recorders and door stations. Without a diagnostic it opens\n"
           "its window; with --background it starts without one, listening for the doorbell in\n"
           "the desktop's tray.\n"
           "\n"
           "Diagnostics print their findings and exit without opening a window:\n"
           "  --probe rtsp://user:pass@host:554/path [seconds] [picture.png]\n"
           "        plays a stream for a while (5 s) and reports codec, size and frame counts\n"
           "  --onvif host [web port] [user] [password]\n"
           "        asks an ONVIF device for its channels and stream addresses\n"
           "  --intercom host [seconds]\n"
           "        listens to a saved door station for rings and opens its talk channel\n"
           "  --recordings host [channel]\n"
           "        lists today's recordings of a saved recorder and plays the last one\n"
           "  --http host /path\n"
           "        sends one authenticated request to a saved device and prints the reply\n"
           "  --discover\n"
           "        looks for devices on the local network for 3.5 seconds\n"
           "\n"
           "  --help     shows this text\n"
           "  --version  shows the program's version\n";
}

std::string programVersion()
{
    return KESTRIN_VERSION;
}

std::string versionText()
{
    return "Kestrin " + programVersion() + "\n";
}

std::optional<int> answerConventions(const std::vector<std::string>& args, std::ostream& out)
{
    if (args.size() < 2) return std::nullopt;
    if (args[1] == "--help" || args[1] == "-h") {
        out << helpText();
        return 0;
    }
    if (args[1] == "--version") {
        out << versionText();
        return 0;
    }
    return std::nullopt;
}

std::vector<std::string> unknownOptions(const std::vector<std::string>& args)
{
    static constexpr std::string_view kKnown[] = {"--background", "--probe",  "--onvif",
                                                  "--intercom",   "--recordings", "--http",
                                                  "--discover",   "--help",   "--version"};
    std::vector<std::string> unknown;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (!arg.starts_with("--") || arg == "--") continue;
        if (std::find(std::begin(kKnown), std::end(kKnown), arg) == std::end(kKnown)) {
            unknown.push_back(arg);
        }
    }
    return unknown;
}

std::optional<std::string>
missingDisplay(const std::function<std::optional<std::string>(const char*)>& variable)
{
    const auto set = [&](const char* name) {
        const auto value = variable(name);
        return value && !value->empty();
    };
    // Qt picks X11 or Wayland from these; any other platform brings its own surface.
    const std::string platform = variable("QT_QPA_PLATFORM").value_or("");
    if (!platform.empty() && !platform.starts_with("xcb") && !platform.starts_with("wayland")) {
        return std::nullopt;
    }
    if (set("DISPLAY") || set("WAYLAND_DISPLAY")) return std::nullopt;
    return "Kestrin needs a graphical desktop session (no display found); the diagnostics such "
           "as --probe work without one.";
}

} // namespace kestrin::app
