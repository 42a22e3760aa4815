/*
 * Works out the user's base folders afresh on each call, from the environment first, then from
 * files or fixed defaults under the home folder. `home` feeds the other functions, and
 * `configHome` also locates the file that `userDirectory` reads. Paths are only computed: nothing
 * here creates a folder or checks that it exists.
 */
#include "base/UserFolders.h"

#include "base/Text.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace kestrin::folders {

namespace {

// A relative value is treated like an unset one, so the result never depends on the working
// directory unless `fallback` does.
std::filesystem::path absoluteFromEnvironment(const char* name, const std::filesystem::path& fallback)
{
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] == '/') return value;
    return fallback;
}

} // namespace

std::filesystem::path home()
{
    if (const char* value = std::getenv("HOME"); value != nullptr && value[0] != '\0') return value;
    if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
        return entry->pw_dir;
    }
    return "/";
}

std::filesystem::path dataHome()
{
    return absoluteFromEnvironment("XDG_DATA_HOME", home() / ".local" / "share");
}

std::filesystem::path configHome()
{
    return absoluteFromEnvironment("XDG_CONFIG_HOME", home() / ".config");
}

namespace {

// A folder of user-dirs.dirs (lines such as XDG_PICTURES_DIR="$HOME/Pictures"); the same
// variable in the environment, where the desktop exported it, comes first.
std::filesystem::path userDirectory(std::string_view variable, const char* fallback)
{
    const std::string name(variable);
    if (const char* value = std::getenv(name.c_str()); value != nullptr && value[0] == '/') {
        return value;
    }
    std::ifstream file(configHome() / "user-dirs.dirs");
    std::string line;
    // The "=" keeps a longer variable name from matching, and because the key must begin the line,
    // lines commented out with "#" are passed over.
    const std::string key = name + "=";
    while (std::getline(file, line)) {
        const auto trimmedLine = text::trim(line);
        if (!trimmedLine.starts_with(key)) continue;
        std::string value(trimmedLine.substr(key.size()));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        if (value.starts_with("$HOME")) {
            // Drops the five characters of "$HOME": with home /home/user, "$HOME/Images" becomes
            // /home/user/Images.
            value = home().string() + value.substr(5);
        }
        // An unusable value does not end the search; a later line for the same key may still
        // supply one.
        if (!value.empty() && value.front() == '/') return value;
    }
    // Also reached when the file can't be opened, since the first getline then fails.
    return home() / fallback;
}

} // namespace

std::filesystem::path pictures()
{
    return userDirectory("XDG_PICTURES_DIR", "Pictures");
}

std::filesystem::path videos()
{
    return userDirectory("XDG_VIDEOS_DIR", "Videos");
}

} // namespace kestrin::folders
