// Writes a PNG picture of a QR code holding the given text, or of a blank page without one, for
// the window tests of the QR import.
//     kestrin_qrpicture <output.png> [text]
#include "streaming/Image.h"

#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>

#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: kestrin_qrpicture <output.png> [text]\n");
        return 2;
    }
    const int size = 400;
    const int margin = 40;
    kestrin::streaming::Image image;
    image.width = size + 2 * margin;
    image.height = size + 2 * margin;
    image.pixels.assign(image.stride() * std::size_t(image.height), 255);
    if (argc > 2) {
        const ZXing::BitMatrix code = ZXing::MultiFormatWriter(ZXing::BarcodeFormat::QRCode)
                                          .encode(std::string(argv[2]), size, size);
        for (int y = 0; y < code.height(); ++y) {
            for (int x = 0; x < code.width(); ++x) {
                if (!code.get(x, y)) continue;
                const std::size_t at =
                    std::size_t(y + margin) * image.stride() + std::size_t(x + margin) * 4;
                image.pixels[at] = image.pixels[at + 1] = image.pixels[at + 2] = 0;
            }
        }
    }
    const auto png = kestrin::streaming::encodePNG(image);
    std::ofstream out(argv[1], std::ios::binary);
    out.write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
    return png.empty() || !out ? 1 : 0;
}
