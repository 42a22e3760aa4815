#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace kestrin::files {

// A file written in full and flushed to disk under a temporary name, or the errno that stopped
// it (nothing is left behind then).
struct Written {
    std::filesystem::path path;
    int error = 0;
};

// `title` (a camera's or the user's, holding anything) made fit for a file name: "/", ":",
// and control characters (C0, DEL, C1) each become "-". Everything else, any other Unicode
// included, stays.
std::string safeName(std::string_view title);

// Writes `content` to a new file in `folder` named after `pattern` (which ends in "XXXXXX"),
// with permissions `mode`, and flushes it to disk.
Written writeTemporary(const std::filesystem::path& folder, const std::string& pattern,
                       std::string_view content, mode_t mode);

// Replaces `target` with `content` through a temporary file beside it: a crash or a full disk
// leaves either the old file or the new one, never half of one. 0, or the errno of the failure.
int writeAtomically(const std::filesystem::path& target, std::string_view content, mode_t mode);

} // namespace kestrin::files
