/*
 * Keeps the process's command line and picks a diagnostic mode by its second element, passing back
 * that mode's exit status, or nullopt when nothing matches.
 */
#include "app/Entry.h"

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

} // namespace kestrin::app
