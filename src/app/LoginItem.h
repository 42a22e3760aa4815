#pragma once

#include "base/Failure.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::app {

// Start at login: an XDG autostart entry that runs this program with "--background", so that a
// door station can ring through from the moment the user logs in. The entry's presence is the
// setting; an entry the desktop's own settings turned off counts as off.
class LoginItem
{
public:
    static constexpr const char* kEntryName = "local.kestrin.app.login.desktop";

    // $XDG_CONFIG_HOME/autostart/local.kestrin.app.login.desktop
    static std::filesystem::path entryPath();
    // The running program's path, read once from /proc/self/exe (without the " (deleted)" an
    // upgrade leaves behind); absent when the system cannot tell.
    static const std::optional<std::string>& currentProgram();

    static bool isEnabled(const std::filesystem::path& entry = entryPath());
    // Writes the entry for `program`; without a program there is nothing that could start, which
    // is an error the user must see rather than a silent success.
    static std::optional<Failure> write(const std::optional<std::string>& program,
                                          const std::filesystem::path& entry = entryPath());
    // Turning it off removes the entry; removing one that is not there is an error.
    static std::optional<Failure> set(bool enabled, const std::optional<std::string>& program,
                                        const std::filesystem::path& entry = entryPath());
    // At every launch: an entry that names another program path (the program moved) is written
    // again; an unreadable entry is left alone. Errors are ignored.
    static void refreshIfEnabled(const std::optional<std::string>& program,
                                 const std::filesystem::path& entry = entryPath());

    // The entry's text, and the program it starts (absent when it cannot be read).
    static std::string entryText(const std::string& program);
    static std::optional<std::string> programOf(std::string_view entryText);

    // The Desktop Entry Exec rules: arguments quoted where needed, with `"`, `` ` ``, `$` and `\`
    // escaped inside quotes and `%` doubled, then the value escaped as any key-file string.
    static std::string execValue(const std::vector<std::string>& arguments);
    static std::optional<std::vector<std::string>> execArguments(std::string_view value);
};

} // namespace kestrin::app
