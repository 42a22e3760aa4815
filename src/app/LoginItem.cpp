#include "app/LoginItem.h"

#include "base/Files.h"
#include "base/Text.h"
#include "base/UserFolders.h"

#include <cstring>
#include <fstream>
#include <sstream>

namespace kestrin::app {

namespace fs = std::filesystem;

namespace {

// Shared by both directions: one of these makes execValue quote the argument, and execArguments
// refuses one outside quotes. '%' is absent because it is doubled whether quoted or not.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

// The [Desktop Entry] group's keys with their raw values.
std::optional<std::vector<std::pair<std::string, std::string>>> desktopEntry(std::string_view text)
{
    std::vector<std::pair<std::string, std::string>> keys;
    bool inGroup = false;
    bool sawGroup = false;
    std::istringstream lines{std::string(text)};
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::string_view trimmed = text::trim(line);
        if (trimmed.empty() || trimmed.front() == '#') continue;
        if (trimmed.front() == '[') {
            // Another group's header ends the collecting, so an Exec in a later group is not taken
            // for the entry's own.
            inGroup = trimmed == "[Desktop Entry]";
            sawGroup = sawGroup || inGroup;
            continue;
        }
        if (!inGroup) continue;
        const auto equals = trimmed.find('=');
        // One line without '=' inside the group makes the whole entry unreadable, which isEnabled
        // and refreshIfEnabled treat differently from a missing key. The split is at the first
        // '=', so a value may contain more of them.
        if (equals == std::string_view::npos) return std::nullopt;
        keys.emplace_back(text::trimmed(trimmed.substr(0, equals)),
                          text::trimmed(trimmed.substr(equals + 1)));
    }
    if (!sawGroup) return std::nullopt;
    return keys;
}

// The first of duplicate keys wins.
std::optional<std::string> value(const std::vector<std::pair<std::string, std::string>>& keys,
                                 std::string_view key)
{
    for (const auto& [name, text] : keys) {
        if (name == key) return text;
    }
    return std::nullopt;
}

// A file that can't be opened reads as empty text, which desktopEntry then reports as nullopt for
// want of its group.
std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Turned off in the desktop's own settings, the entry stays but starts nothing.
bool disabledByDesktop(const std::vector<std::pair<std::string, std::string>>& keys)
{
    const auto hidden = value(keys, "Hidden");
    const auto enabled = value(keys, "X-GNOME-Autostart-enabled");
    return (hidden && *hidden == "true") || (enabled && *enabled == "false");
}

std::string systemError(int code)
{
    return std::strerror(code);
}

} // namespace

fs::path LoginItem::entryPath()
{
    return folders::configHome() / "autostart" / kEntryName;
}

const std::optional<std::string>& LoginItem::currentProgram()
{
    // Worked out on the first call and kept, a failure included.
    static const std::optional<std::string> program = []() -> std::optional<std::string> {
        std::error_code error;
        std::string path = fs::read_symlink("/proc/self/exe", error).string();
        if (error || path.empty()) return std::nullopt;
        // Linux adds this suffix to the link once the running file was unlinked, as when an update
        // replaces it; without it the path names the place where the new file would be.
        constexpr std::string_view kDeleted = " (deleted)";
        if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
        return path;
    }();
    return program;
}

// Escapes twice, for the command line and then for the key file. The argument a$b becomes "a\$b"
// with its quotes, and is stored as "a\\$b".
std::string LoginItem::execValue(const std::vector<std::string>& arguments)
{
    std::string exec;
    for (const std::string& argument : arguments) {
        std::string quoted;
        // An empty argument needs its quotes, or it would vanish between the separating spaces.
        const bool quote =
            argument.empty() || argument.find_first_of(kReserved) != std::string::npos;
        if (quote) quoted += '"';
        for (const char c : argument) {
            if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
            quoted += c;
            if (c == '%') quoted += '%';
        }
        if (quote) quoted += '"';
        if (!exec.empty()) exec += ' ';
        exec += quoted;
    }
    // Then escaped as every string value of a key file.
    std::string value;
    for (const char c : exec) {
        switch (c) {
        case '\\':
            value += "\\\\";
            break;
        case '\n':
            value += "\\n";
            break;
        case '\t':
            value += "\\t";
            break;
        case '\r':
            value += "\\r";
            break;
        default:
            value += c;
        }
    }
    return value;
}

// Undoes execValue in two passes, first the key file's escapes and then the quoting. Anything
// malformed gives nullopt rather than a guess; an empty value gives an empty list.
std::optional<std::vector<std::string>> LoginItem::execArguments(std::string_view value)
{
    std::string exec;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\') {
            exec += value[i];
            continue;
        }
        // Steps on to the escaped character; a lone backslash at the end has none and is refused.
        if (++i == value.size()) return std::nullopt;
        switch (value[i]) {
        case '\\':
            exec += '\\';
            break;
        case 'n':
            exec += '\n';
            break;
        case 't':
            exec += '\t';
            break;
        case 'r':
            exec += '\r';
            break;
        // execValue writes spaces as they are, but an entry from elsewhere may use this escape.
        case 's':
            exec += ' ';
            break;
        default:
            return std::nullopt;
        }
    }
    std::vector<std::string> arguments;
    std::string current;
    bool inArgument = false;
    bool quoted = false;
    for (std::size_t i = 0; i < exec.size(); ++i) {
        const char c = exec[i];
        if (quoted) {
            if (c == '"') {
                quoted = false;
            } else if (c == '\\') {
                if (++i == exec.size()) return std::nullopt;
                const char next = exec[i];
                // The same four characters that execValue escapes inside quotes.
                if (next != '"' && next != '`' && next != '$' && next != '\\') return std::nullopt;
                current += next;
            } else if (c == '%') {
                if (++i == exec.size() || exec[i] != '%') return std::nullopt;
                current += '%';
            } else {
                current += c;
            }
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\n') {
            // inArgument, not the text's length, decides whether an argument ends here, so ""
            // counts as one and a run of spaces adds none.
            if (inArgument) arguments.push_back(std::move(current));
            current.clear();
            inArgument = false;
        } else if (c == '"') {
            quoted = true;
            inArgument = true;
        } else if (c == '%') {
            // Field codes (%f, %u…) are for launchers; this entry never has one.
            if (++i == exec.size() || exec[i] != '%') return std::nullopt;
            current += '%';
            inArgument = true;
        } else if (kReserved.find(c) != std::string_view::npos) {
            return std::nullopt; // reserved characters must be quoted
        } else {
            current += c;
            inArgument = true;
        }
    }
    if (quoted) return std::nullopt;
    if (inArgument) arguments.push_back(std::move(current));
    return arguments;
}

std::string LoginItem::entryText(const std::string& program)
{
    // With --background, runWindowedApplication doesn't show the window, and a second launch
    // doesn't bring the running one forward.
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Kestrin\n"
           "Exec=" +
           execValue({program, "--background"}) +
           "\n"
           "Terminal=false\n";
}

std::optional<std::string> LoginItem::programOf(std::string_view entryText)
{
    const auto keys = desktopEntry(entryText);
    if (!keys) return std::nullopt;
    const auto exec = value(*keys, "Exec");
    if (!exec) return std::nullopt;
    const auto arguments = execArguments(*exec);
    if (!arguments || arguments->empty()) return std::nullopt;
    return arguments->front();
}

bool LoginItem::isEnabled(const fs::path& entry)
{
    std::error_code error;
    if (!fs::is_regular_file(entry, error)) return false;
    const auto keys = desktopEntry(readFile(entry));
    // Present, if unreadable to us: the desktop may still start it.
    return !keys || !disabledByDesktop(*keys);
}

std::optional<Failure> LoginItem::write(const std::optional<std::string>& program,
                                          const fs::path& entry)
{
    if (!program || program->empty()) {
        return Failure("The program's own location is unknown, so nothing could start it at "
                         "login.",
                         false);
    }
    std::error_code error;
    fs::create_directories(entry.parent_path(), error);
    if (error) return Failure(error.message(), false);
    if (const int code = files::writeAtomically(entry, entryText(*program), 0644); code != 0) {
        return Failure(systemError(code), false);
    }
    return std::nullopt;
}

std::optional<Failure> LoginItem::set(bool enabled, const std::optional<std::string>& program,
                                        const fs::path& entry)
{
    if (enabled) return write(program, entry);
    std::error_code error;
    if (!fs::remove(entry, error)) {
        return Failure(error ? error.message() : systemError(ENOENT), false);
    }
    return std::nullopt;
}

// Run at each windowed start, so an entry follows a program that has moved.
void LoginItem::refreshIfEnabled(const std::optional<std::string>& program, const fs::path& entry)
{
    std::error_code error;
    if (!fs::is_regular_file(entry, error)) return;
    const auto keys = desktopEntry(readFile(entry));
    // An unreadable entry is left alone, and one the desktop turned off stays off.
    if (!keys || disabledByDesktop(*keys)) return;
    const auto exec = value(*keys, "Exec");
    const auto arguments = exec ? execArguments(*exec) : std::nullopt;
    if (!arguments) return;
    const std::optional<std::string> named =
        arguments->empty() ? std::nullopt : std::optional<std::string>(arguments->front());
    // Compares the program alone, so an entry with the same path but other arguments stays as it
    // is. With an unknown program, write returns its error before changing the file.
    if (named == program) return;
    (void)write(program, entry);
}

} // namespace kestrin::app
