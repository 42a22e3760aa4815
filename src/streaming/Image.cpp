/*
 * Compresses BGRA pictures in memory to PNG through libpng's simplified API or to JPEG through
 * TurboJPEG. Both encoders first check the picture's dimensions against its buffer, and report
 * failure as an empty vector instead of throwing an error of their own.
 */
#include "streaming/Image.h"

#include <png.h>
#include <turbojpeg.h>

#include <memory>

namespace kestrin::streaming {

namespace {

bool wellFormed(const Image& image)
{
    // The encoders index pixels by width and height alone, so the buffer must match exactly: 2 x 2
    // needs 8 * 2 = 16 bytes.
    return !image.empty() && image.pixels.size() == image.stride() * std::size_t(image.height);
}

struct CompressorDeleter {
    void operator()(void* handle) const { tjDestroy(handle); }
};

} // namespace

std::vector<std::uint8_t> encodePNG(const Image& image)
{
    if (!wellFormed(image)) return {};
    png_image description{};
    description.version = PNG_IMAGE_VERSION;
    description.width = static_cast<png_uint_32>(image.width);
    description.height = static_cast<png_uint_32>(image.height);
    // Decoded video is opaque; an alpha channel would only make the file bigger.
    description.format = PNG_FORMAT_BGR;

    std::vector<std::uint8_t> bgr(std::size_t(image.width) * 3 * std::size_t(image.height));
    for (std::size_t pixel = 0, count = bgr.size() / 3; pixel < count; ++pixel) {
        bgr[pixel * 3] = image.pixels[pixel * 4];
        bgr[pixel * 3 + 1] = image.pixels[pixel * 4 + 1];
        bgr[pixel * 3 + 2] = image.pixels[pixel * 4 + 2];
    }
    png_alloc_size_t size = 0;
    // With no output buffer this call only computes the size to allocate. The row stride of 0
    // means tightly packed rows, as bgr is filled.
    if (!png_image_write_to_memory(&description, nullptr, &size, 0, bgr.data(), 0, nullptr)) {
        return {};
    }
    std::vector<std::uint8_t> out(size);
    if (!png_image_write_to_memory(&description, out.data(), &size, 0, bgr.data(), 0, nullptr)) {
        return {};
    }
    // The second call sets size to the bytes actually written, so any surplus is cut off.
    out.resize(size);
    return out;
}

std::vector<std::uint8_t> encodeJPEG(const Image& image, int quality)
{
    if (!wellFormed(image) || quality < 1 || quality > 100) return {};
    std::unique_ptr<void, CompressorDeleter> compressor(tjInitCompress());
    if (!compressor) return {};
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    const int status = tjCompress2(compressor.get(), image.pixels.data(), image.width,
                                   static_cast<int>(image.stride()), image.height, TJPF_BGRA,
                                   &buffer, &size, TJSAMP_420, quality, TJFLAG_ACCURATEDCT);
    std::vector<std::uint8_t> out;
    if (status == 0 && buffer != nullptr) out.assign(buffer, buffer + size);
    // TurboJPEG allocated this buffer, so it is released with tjFree, after the copy and on
    // failure too.
    tjFree(buffer);
    return out;
}

} // namespace kestrin::streaming
