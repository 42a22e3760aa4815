#include "base/Files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrin::files {

std::string safeName(std::string_view title)
{
    // A NUL would cut the name short; a line break or ESC would follow the file into every
    // listing and shell that shows it.
    std::string name;
    name.reserve(title.size());
    for (std::size_t i = 0; i < title.size(); ++i) {
        const auto c = static_cast<unsigned char>(title[i]);
        const bool c1 = c == 0xC2 && i + 1 < title.size() &&
                        static_cast<unsigned char>(title[i + 1]) < 0xA0 &&
                        static_cast<unsigned char>(title[i + 1]) >= 0x80;
        if (c == '/' || c == ':' || c < 0x20 || c == 0x7F) {
            name.push_back('-');
        } else if (c1) {
            name.push_back('-');
            ++i;
        } else {
            name.push_back(static_cast<char>(c));
        }
    }
    return name;
}

namespace fs = std::filesystem;

Written writeTemporary(const fs::path& folder, const std::string& pattern,
                       std::string_view content, mode_t mode)
{
    Written result;
    std::string name = (folder / pattern).string();
    const int fd = mkstemp(name.data());
    if (fd < 0) {
        result.error = errno;
        return result;
    }
    // mkstemp creates the file for its owner only, and fchmod, unlike a creation mode, is not
    // reduced by the umask.
    int code = fchmod(fd, mode) == 0 ? 0 : errno;
    std::size_t written = 0;
    while (code == 0 && written < content.size()) {
        const auto n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR) continue;
        // A write that makes no progress is reported as a full disk; otherwise the loop could spin
        // forever.
        if (n <= 0) {
            code = n < 0 ? errno : ENOSPC;
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    if (code == 0 && fsync(fd) != 0) code = errno;
    // The descriptor is closed on failure too, but the first error is the one kept.
    if (close(fd) != 0 && code == 0) code = errno;
    if (code != 0) {
        (void)unlink(name.c_str());
        result.error = code;
        return result;
    }
    result.path = name;
    return result;
}

int writeAtomically(const fs::path& target, std::string_view content, mode_t mode)
{
    const Written temporary =
        writeTemporary(target.parent_path(), target.filename().string() + ".XXXXXX", content, mode);
    if (temporary.error != 0) return temporary.error;
    if (rename(temporary.path.c_str(), target.c_str()) != 0) {
        const int code = errno;
        (void)unlink(temporary.path.c_str());
        return code;
    }
    // The rename itself reaches the disk only with its folder.
    if (const int dir = open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY); dir >= 0) {
        (void)fsync(dir);
        close(dir);
    }
    // Trouble flushing the folder is not reported, since the target already holds the new content.
    return 0;
}

} // namespace kestrin::files
