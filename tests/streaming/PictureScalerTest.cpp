#include "streaming/PictureScaler.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kestrin::streaming {
namespace {

struct FrameDeleter {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using Frame = std::unique_ptr<AVFrame, FrameDeleter>;

// A picture of one colour in a given format, matrix and range.
Frame uniformFrame(AVPixelFormat format, int width, int height, AVColorSpace space,
                   AVColorRange range, int y, int u, int v)
{
    Frame frame(av_frame_alloc());
    frame->format = format;
    frame->width = width;
    frame->height = height;
    frame->colorspace = space;
    frame->color_range = range;
    if (av_frame_get_buffer(frame.get(), 64) < 0) return nullptr;
    for (int row = 0; row < height; ++row)
        std::fill_n(frame->data[0] + row * frame->linesize[0], width, static_cast<std::uint8_t>(y));
    const bool nv12 = format == AV_PIX_FMT_NV12;
    const bool full = format == AV_PIX_FMT_YUV444P;
    const int chromaWidth = full ? width : (width + 1) / 2;
    const int chromaHeight = full ? height : (height + 1) / 2;
    for (int row = 0; row < chromaHeight; ++row) {
        if (nv12) {
            std::uint8_t* line = frame->data[1] + row * frame->linesize[1];
            for (int x = 0; x < chromaWidth; ++x) {
                line[2 * x] = static_cast<std::uint8_t>(u);
                line[2 * x + 1] = static_cast<std::uint8_t>(v);
            }
        } else {
            std::fill_n(frame->data[1] + row * frame->linesize[1], chromaWidth,
                        static_cast<std::uint8_t>(u));
            std::fill_n(frame->data[2] + row * frame->linesize[2], chromaWidth,
                        static_cast<std::uint8_t>(v));
        }
    }
    return frame;
}

// R, G, B from Y′CbCr by the matrix's definition (Kr, Kb), for the range given.
std::array<double, 3> expectedRGB(double kr, double kb, bool fullRange, int y, int u, int v)
{
    const double luma = fullRange ? y / 255.0 : (y - 16) / 219.0;
    const double pb = fullRange ? (u - 128) / 255.0 : (u - 128) / 224.0;
    const double pr = fullRange ? (v - 128) / 255.0 : (v - 128) / 224.0;
    const double r = luma + 2 * (1 - kr) * pr;
    const double b = luma + 2 * (1 - kb) * pb;
    const double g = (luma - kr * r - kb * b) / (1 - kr - kb);
    const auto clamp = [](double c) { return std::clamp(c * 255, 0.0, 255.0); };
    return {clamp(r), clamp(g), clamp(b)};
}

// Strongly coloured samples, where a wrong matrix moves a channel by 8 or more and a wrong
// range by far more; every format cameras send, at its own size and resized, and formats that
// take the other conversion path.
TEST(PictureScalerTest, ColoursFollowTheMatrixAndRangeOfThePicture)
{
    constexpr double k601[] = {0.299, 0.114};
    constexpr double k709[] = {0.2126, 0.0722};
    constexpr double k2020[] = {0.2627, 0.0593};
    struct Case {
        const char* name;
        AVPixelFormat format;
        AVColorSpace space;
        AVColorRange range;
        int width, height;
        const double* matrix;
        bool fullRange;
    };
    const Case cases[] = {
        {"I420 BT.601 limited", AV_PIX_FMT_YUV420P, AVCOL_SPC_SMPTE170M, AVCOL_RANGE_MPEG, 64, 36,
         k601, false},
        {"I420 BT.601 (BT.470BG) limited", AV_PIX_FMT_YUV420P, AVCOL_SPC_BT470BG,
         AVCOL_RANGE_MPEG, 64, 36, k601, false},
        {"I420 BT.709 limited", AV_PIX_FMT_YUV420P, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, 64, 36,
         k709, false},
        {"I420 BT.709 full", AV_PIX_FMT_YUV420P, AVCOL_SPC_BT709, AVCOL_RANGE_JPEG, 64, 36, k709,
         true},
        {"J420 BT.601 full", AV_PIX_FMT_YUVJ420P, AVCOL_SPC_SMPTE170M, AVCOL_RANGE_JPEG, 64, 36,
         k601, true},
        {"J420 unspecified range", AV_PIX_FMT_YUVJ420P, AVCOL_SPC_UNSPECIFIED,
         AVCOL_RANGE_UNSPECIFIED, 64, 36, k601, true},
        {"I420 unspecified, SD: BT.601", AV_PIX_FMT_YUV420P, AVCOL_SPC_UNSPECIFIED,
         AVCOL_RANGE_UNSPECIFIED, 64, 36, k601, false},
        {"I420 unspecified, HD: BT.709", AV_PIX_FMT_YUV420P, AVCOL_SPC_UNSPECIFIED,
         AVCOL_RANGE_UNSPECIFIED, 64, 720, k709, false},
        {"I420 BT.2020 limited", AV_PIX_FMT_YUV420P, AVCOL_SPC_BT2020_NCL, AVCOL_RANGE_MPEG, 64,
         36, k2020, false},
        {"NV12 BT.601 limited", AV_PIX_FMT_NV12, AVCOL_SPC_SMPTE170M, AVCOL_RANGE_MPEG, 64, 36,
         k601, false},
        {"NV12 BT.709 full", AV_PIX_FMT_NV12, AVCOL_SPC_BT709, AVCOL_RANGE_JPEG, 64, 36, k709,
         true},
        {"4:4:4 BT.709 limited (libswscale)", AV_PIX_FMT_YUV444P, AVCOL_SPC_BT709,
         AVCOL_RANGE_MPEG, 64, 36, k709, false},
        {"I420 FCC (libswscale)", AV_PIX_FMT_YUV420P, AVCOL_SPC_FCC,
         AVCOL_RANGE_MPEG, 64, 36, nullptr, false},
    };
    const int samples[][3] = {{100, 90, 180}, {160, 200, 70}, {16, 128, 128}, {235, 128, 128}};
    for (const Case& c : cases) {
        for (const auto& yuv : samples) {
            for (const int divisor : {1, 2}) {
                const int width = c.width / divisor;
                const int height = c.height / divisor;
                SCOPED_TRACE(std::string(c.name) + " to " + std::to_string(width) + "x" +
                             std::to_string(height) + ", YUV " + std::to_string(yuv[0]) + "/" +
                             std::to_string(yuv[1]) + "/" + std::to_string(yuv[2]));
                Frame frame = uniformFrame(c.format, c.width, c.height, c.space, c.range, yuv[0],
                                           yuv[1], yuv[2]);
                ASSERT_NE(frame, nullptr);
                const std::size_t stride = static_cast<std::size_t>(width) * 4 + 64;
                std::vector<std::uint8_t> pixels(stride * static_cast<std::size_t>(height), 7);
                PictureScaler scaler;
                ASSERT_TRUE(scaler.scale(*frame, width, height, pixels.data(), stride));
                // FCC has its own matrix (Kr 0.30, Kb 0.11), close to BT.601's. libyuv's
                // fixed-point coefficients land blue up to 6 levels off for BT.709's strong
                // blues; the matrices differ by 8 or more in red or green for these samples.
                const double* matrix = c.matrix != nullptr ? c.matrix : k601;
                const double tolerance = 6;
                const auto want = expectedRGB(matrix[0], matrix[1], c.fullRange, yuv[0], yuv[1],
                                              yuv[2]);
                for (const auto& [x, y] : {std::pair{width / 2, height / 2}, std::pair{0, 0},
                                           std::pair{width - 1, height - 1}}) {
                    const std::uint8_t* pixel =
                        pixels.data() + static_cast<std::size_t>(y) * stride +
                        static_cast<std::size_t>(x) * 4;
                    EXPECT_NEAR(pixel[2], want[0], tolerance) << "red at " << x << "," << y;
                    EXPECT_NEAR(pixel[1], want[1], tolerance) << "green at " << x << "," << y;
                    EXPECT_NEAR(pixel[0], want[2], tolerance) << "blue at " << x << "," << y;
                    EXPECT_EQ(pixel[3], 255);
                }
            }
        }
    }
}

} // namespace
} // namespace kestrin::streaming
