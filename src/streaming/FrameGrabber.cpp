#include "streaming/FrameGrabber.h"

#include "base/DateFormat.h"
#include "base/RTSPError.h"
#include "base/UserFolders.h"
#include "streaming/Picture.h"
#include "streaming/VideoDecoder.h"

#include <cerrno>
#include <cstring>
#include <fstream>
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
                                   std::chrono::system_clock::time_point moment)
{
    std::string name = title;
    for (char& c : name) {
        if (c == '/' || c == ':') c = '-';
    }
    return name + " " + formatLocalTime(moment, "%Y-%m-%d at %H.%M.%S") + ".jpg";
}

std::filesystem::path FrameGrabber::save(const Image& image, const std::string& title)
{
    const auto folder = folders::pictures() / "Kestrin";
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        throw RTSPError("Couldn't create the folder \u201C" + folder.string() + "\u201D (" +
                            error.message() + ")",
                        false);
    }
    const auto path = folder / fileName(title, std::chrono::system_clock::now());

    const auto bytes = encodeJPEG(image, kJPEGQuality);
    if (bytes.empty()) throw RTSPError("Couldn't create the picture", true);

    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (file) {
        file.write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        file.close();
    }
    if (!file) {
        const int code = errno;
        throw RTSPError("Couldn't save \u201C" + path.filename().string() + "\u201D (" +
                            std::strerror(code != 0 ? code : EIO) + ")",
                        false);
    }
    return path;
}

} // namespace kestrin::streaming
