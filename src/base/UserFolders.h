#pragma once

#include <filesystem>

namespace kestrin::folders {

// $XDG_DATA_HOME, or ~/.local/share when unset or not absolute.
std::filesystem::path dataHome();
// $XDG_CONFIG_HOME, or ~/.config.
std::filesystem::path configHome();
// The XDG pictures directory ($XDG_PICTURES_DIR, else user-dirs.dirs), else ~/Pictures.
std::filesystem::path pictures();
// The XDG videos directory ($XDG_VIDEOS_DIR, else user-dirs.dirs), else ~/Videos.
std::filesystem::path videos();
// $HOME, or the password database's home directory.
std::filesystem::path home();

} // namespace kestrin::folders
