#include "streaming/FrameGrabber.h"

#include "base/DateFormat.h"
#include "base/Files.h"
#include "base/RTSPError.h"
#include "base/Text.h"
#include "base/UserFolders.h"
#include "streaming/Picture.h"
#include "streaming/VideoDecoder.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace kestrin::streaming {

std::optional<Image> FrameGrabber::image(const std::vector<std::shared_ptr<const Sample>>& samples)
{
    if (samples.empty() || !samples.front() || !samples.front()->format) return std::nullopt;
    auto decoder = VideoDecoder::create(samples.front()->format);
    if (!decoder) return std::nullopt;
    Picture kept;
    // Only the last picture is converted: the colour conversion costs as much as decoding.
    decoder->onPicture = [&kept](const Picture& picture) { kept = picture.retain(); };
    for (const auto& sample : samples) {
        if (sample) (void)decoder->decode(*sample);
    }
    (void)decoder->drain();
    decoder.reset();
    if (kept.empty()) return std::nullopt;
    return kept.toImage();
}

bool FrameGrabber::isKeyframe(const Sample& sample)
{
    return sample.isKey;
}

std::string FrameGrabber::fileName(const std::string& title,
                                   std::chrono::system_clock::time_point moment, int copy)
{
    std::string name = files::safeName(title);
    name += " " + formatLocalTime(moment, "%Y-%m-%d at %H.%M.%S");
    if (copy > 1) name += " " + std::to_string(copy);
    return name + ".jpg";
}

std::filesystem::path FrameGrabber::save(const Image& image, const std::string& title)
{
    return save(image, title, folders::pictures() / "Kestrin", std::chrono::system_clock::now());
}

std::filesystem::path FrameGrabber::save(const Image& image, const std::string& title,
                                         const std::filesystem::path& folder,
                                         std::chrono::system_clock::time_point moment)
{
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        throw RTSPError("Couldn't create the folder \u201C" + folder.string() + "\u201D (" +
                            error.message() + ")",
                        false);
    }

    const auto bytes = encodeJPEG(image, kJPEGQuality);
    if (bytes.empty()) throw RTSPError("Couldn't create the picture", true);

    const auto failed = [&](const std::string& name, int code) {
        return RTSPError("Couldn't save \u201C" + text::escapeControls(name) + "\u201D (" +
                             std::strerror(code != 0 ? code : EIO) + ")",
                         false);
    };
    const auto first = fileName(title, moment);

    // Written beside its final name first, so that a full disk or a crash never leaves a
    // truncated picture under that name.
    const files::Written written = files::writeTemporary(
        folder, ".snapshot-XXXXXX",
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), 0644);
    if (written.error != 0) throw failed(first, written.error);
    const std::string temporary = written.path.string();
    int code = 0;

    // The rename never replaces: an earlier snapshot of the same second keeps its name and
    // this one takes the next free number.
    constexpr int kMostCopies = 1000;
    for (int copy = 1; code == 0 && copy <= kMostCopies; ++copy) {
        const auto path = folder / fileName(title, moment, copy);
        if (renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) ==
            0) {
            return path;
        }
        if (errno == EEXIST) continue;
        if (errno != EINVAL && errno != ENOSYS) {
            code = errno;
            break;
        }
        // A file system without no-replace renames: a hard link fails just as well when the
        // name is taken.
        if (link(temporary.c_str(), path.c_str()) == 0) {
            (void)unlink(temporary.c_str());
            return path;
        }
        if (errno != EEXIST) code = errno;
    }
    (void)unlink(temporary.c_str());
    throw failed(first, code != 0 ? code : EEXIST);
}

} // namespace kestrin::streaming
