/*
 * Sends generated H.264 and H.265 streams through packet assembly and VideoDecoder and compares
 * the pictures by colour, hash and time, then checks PNG and JPEG encoding of an Image. A decoder
 * is created from the first sample's format; onPicture has to be set before decode(), which
 * reports pictures through it. A test that needs a picture after the callback keeps retain() or an
 * Image made from it. libav's log level is process-wide, so the fixture and the log test both set
 * it.
 */
#include "streaming/VideoDecoder.h"

#include "streaming/FrameAssembler.h"
#include "streaming/Image.h"
#include "support/EncodedStream.h"
#include "support/Fixtures.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}
#include <png.h>
#include <turbojpeg.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace kestrin::streaming {
namespace {

using model::VideoCodec;
using test::Bytes;

class VideoDecoderTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { av_log_set_level(AV_LOG_QUIET); }

    std::vector<std::shared_ptr<const Sample>> samplesOf(const test::StreamRecipe& recipe)
    {
        return test::assembledSamples(recipe, m_folder.path());
    }

    test::TemporaryFolder m_folder;
};

// Solid colours through encoder, assembler, decoder and the BGRA conversion come out as the
// colour that went in (within what 4:2:0 coding and limited-range YUV allow).
TEST_F(VideoDecoderTest, ImageHasTheColoursThatWereEncoded)
{
    struct Case {
        const char* name;
        std::uint32_t argb;
    };
    const Case colours[] = {
        {"red", 0xFFFF0000}, {"green", 0xFF00FF00}, {"blue", 0xFF0000FF}, {"grey", 0xFF808080}};
    for (VideoCodec codec : {VideoCodec::h264, VideoCodec::h265}) {
        for (const Case& colour : colours) {
            SCOPED_TRACE(std::string(codec == VideoCodec::h265 ? "H.265 " : "H.264 ") +
                         colour.name);
            test::StreamRecipe recipe;
            recipe.codec = codec;
            recipe.frames = 2;
            recipe.width = 176;
            recipe.height = 144;
            recipe.pattern = "solid-color";
            recipe.sourceOptions = "foreground-color=" + std::to_string(colour.argb);
            auto samples = samplesOf(recipe);
            ASSERT_FALSE(samples.empty());
            auto decoder = VideoDecoder::create(samples.front()->format);
            ASSERT_TRUE(decoder);
            std::optional<Image> image;
            decoder->onPicture = [&](const Picture& picture) { image = picture.toImage(); };
            // The first sample must give its picture at once: nothing is drained before image is
            // checked.
            ASSERT_EQ(decoder->decode(*samples.front()), 0);
            ASSERT_TRUE(image);
            ASSERT_EQ(image->width, 176);
            ASSERT_EQ(image->height, 144);
            ASSERT_EQ(image->pixels.size(), 176u * 144 * 4);
            // The pixel in the middle, row 72 and column 88, at byte (72 × 176 + 88) × 4 = 51040.
            // Bytes run blue, green, red, alpha, so the lowest byte of the ARGB value is compared
            // first.
            const std::uint8_t* pixel = &image->pixels[(72 * 176 + 88) * 4];
            EXPECT_NEAR(pixel[0], colour.argb & 0xFF, 6);
            EXPECT_NEAR(pixel[1], (colour.argb >> 8) & 0xFF, 6);
            EXPECT_NEAR(pixel[2], (colour.argb >> 16) & 0xFF, 6);
            EXPECT_EQ(pixel[3], 255);
        }
    }
}

// The probe keeps only the last picture: a retained picture must survive the decoder's reuse of
// its frame, and a refused sample must not end the decoder.
TEST_F(VideoDecoderTest, RetainedPicturesSurviveLaterDecodingAndBadSamples)
{
    for (VideoCodec codec : {VideoCodec::h264, VideoCodec::h265}) {
        SCOPED_TRACE(codec == VideoCodec::h265 ? "H.265" : "H.264");
        test::StreamRecipe recipe;
        recipe.codec = codec;
        recipe.frames = 12;
        auto samples = samplesOf(recipe);
        ASSERT_EQ(samples.size(), 12u);
        auto decoder = VideoDecoder::create(samples.front()->format);
        ASSERT_TRUE(decoder);

        std::vector<std::string> hashes;
        std::vector<std::int64_t> times;
        Picture first;
        decoder->onPicture = [&](const Picture& picture) {
            hashes.push_back(test::frameMD5(*picture.avFrame()));
            times.push_back(picture.presentationTime());
            // Only the first picture is retained. Its hash is taken again after eleven more
            // samples, when the decoder has had cause to reuse its frames.
            if (first.empty()) first = picture.retain();
        };
        for (const auto& sample : samples)
            ASSERT_EQ(decoder->decode(*sample), 0);
        ASSERT_EQ(hashes.size(), 12u);
        ASSERT_FALSE(first.empty());
        EXPECT_EQ(test::frameMD5(*first.avFrame()), hashes.front());
        for (std::size_t i = 0; i < samples.size(); ++i) {
            EXPECT_EQ(times[i], samples[i]->presentationTime);
        }

        // Garbage in a sample: refused or concealed, never a crash; the next key sample decodes
        // to the very same picture as before.
        Sample garbage = *samples[3];
        // The first eight bytes stay, so the length before the first NAL unit still holds and the
        // decoder gets as far as the damaged payload.
        for (std::size_t i = 8; i < garbage.data.size(); ++i) {
            garbage.data[i] = static_cast<std::uint8_t>(i * 37);
        }
        decoder->decode(garbage);
        Sample truncatedLength = *samples[4];
        // As the top byte of a four-byte length, 0x7F means at least 2,130,706,432 bytes.
        truncatedLength.data[0] = 0x7F; // first NAL unit claims more bytes than there are
        decoder->decode(truncatedLength);
        // Draining flushes pictures still held back from the bad samples, so that hashes, cleared
        // next, gets only what follows. The decoder must accept samples again afterwards.
        EXPECT_EQ(decoder->drain(), 0);
        hashes.clear();
        ASSERT_EQ(decoder->decode(*samples[10]), 0);
        ASSERT_EQ(hashes.size(), 1u);
        EXPECT_EQ(decoder->decode(*samples[11]), 0);
        ASSERT_EQ(hashes.size(), 2u);

        // A fresh decoder that never saw the bad samples supplies the expected hashes. Sample 11
        // is compared too, since it is decoded with the state that sample 10 left behind.
        auto reference = VideoDecoder::create(samples.front()->format);
        std::vector<std::string> expected;
        reference->onPicture = [&](const Picture& picture) {
            expected.push_back(test::frameMD5(*picture.avFrame()));
        };
        for (const auto& sample : samples)
            reference->decode(*sample);
        EXPECT_EQ(hashes[0], expected[10]);
        EXPECT_EQ(hashes[1], expected[11]);
    }
}

TEST_F(VideoDecoderTest, RefusesMissingFormatWithAStatus)
{
    // Starts at 0, the success value, so the check below shows that create() wrote it.
    int status = 0;
    EXPECT_EQ(VideoDecoder::create(nullptr, VideoDecoder::Options(), &status), nullptr);
    EXPECT_EQ(status, AVERROR(EINVAL));
}

// PNG is lossless: reading the file back gives the pixels exactly. JPEG at quality 90 stays
// close to the picture and is larger than at a low quality, so the quality is applied.
// libav printed its own complaints ("[h264 @ 0x…] …") on standard error, which the
// command-line modes promise to leave alone.
TEST(VideoDecoderLogTest, LibraryMessagesStayOffStandardError)
{
    test::TemporaryFolder folder;
    test::StreamRecipe recipe;
    recipe.frames = 3;
    test::EncodedStream stream = test::encodeStream(recipe, folder.path());
    FrameAssembler assembler(recipe.codec, test::fmtpFor(stream));
    std::vector<std::shared_ptr<const Sample>> samples;
    assembler.onSample = [&](std::shared_ptr<const Sample> sample) {
        samples.push_back(std::move(sample));
    };
    for (const Bytes& packet : stream.packets)
        assembler.handleRTP(packet);
    ASSERT_FALSE(samples.empty());

    av_log_set_level(AV_LOG_INFO); // libav's default, which other tests here turn down
    const auto captured = folder.path() / "stderr.txt";
    // Pushes out text buffered earlier, which would otherwise land in the captured file.
    std::fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    const int file = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(saved, 0);
    ASSERT_GE(file, 0);
    // Redirecting the descriptor, not the stream, also catches writes that bypass stdio. No fatal
    // assertion may stand between here and the restoring dup2, since returning early would leave
    // standard error redirected; a missing decoder is therefore tested with an if.
    dup2(file, STDERR_FILENO);
    {
        // The inner scope destroys the decoder while the capture is on, so messages from its
        // teardown count too.
        auto decoder = VideoDecoder::create(samples.front()->format);
        if (decoder) {
            // A delta picture before any key picture, then garbage: both make libav complain.
            Sample garbage = *samples.back();
            for (std::size_t i = 4; i < garbage.data.size(); ++i) {
                garbage.data[i] = static_cast<std::uint8_t>(i * 37);
            }
            decoder->decode(*samples.back());
            decoder->decode(garbage);
        }
    }
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(file);
    av_log_set_level(AV_LOG_QUIET);
    std::ifstream in(captured);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "");
}

TEST(ImageTest, EncodesPNGAndJPEG)
{
    Image image;
    image.width = 64;
    image.height = 48;
    image.pixels.resize(image.stride() * 48);
    for (int y = 0; y < 48; ++y) {
        for (int x = 0; x < 64; ++x) {
            // Each channel has its own slope, so swapped channels or axes change the pixels. The
            // values do not wrap: at most 63 × 4 = 252 and 47 × 5 = 235, at least 255 − 126 = 129.
            std::uint8_t* pixel = &image.pixels[(std::size_t(y) * 64 + std::size_t(x)) * 4];
            pixel[0] = static_cast<std::uint8_t>(x * 4);
            pixel[1] = static_cast<std::uint8_t>(y * 5);
            pixel[2] = static_cast<std::uint8_t>(255 - x * 2);
            pixel[3] = 255;
        }
    }

    const Bytes png = encodePNG(image);
    ASSERT_GT(png.size(), 8u);
    png_image read{};
    read.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_memory(&read, png.data(), png.size()));
    EXPECT_EQ(read.width, 64u);
    EXPECT_EQ(read.height, 48u);
    // Set between the two read calls: PNG_IMAGE_SIZE depends on it, and libpng converts to this
    // layout, so the bytes can be compared with image.pixels directly.
    read.format = PNG_FORMAT_BGRA;
    Bytes decoded(PNG_IMAGE_SIZE(read));
    ASSERT_TRUE(png_image_finish_read(&read, nullptr, decoded.data(), 0, nullptr));
    EXPECT_EQ(decoded, image.pixels);

    const Bytes jpeg = encodeJPEG(image, 90);
    ASSERT_GT(jpeg.size(), 2u);
    EXPECT_EQ(jpeg[0], 0xFF);
    EXPECT_EQ(jpeg[1], 0xD8);
    tjhandle decompressor = tjInitDecompress();
    Bytes pixels(image.pixels.size());
    ASSERT_EQ(tjDecompress2(decompressor, jpeg.data(), static_cast<unsigned long>(jpeg.size()),
                            pixels.data(), 64, 0, 48, TJPF_BGRA, 0),
              0);
    tjDestroy(decompressor);
    long difference = 0;
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        difference += std::abs(int(pixels[i]) - int(image.pixels[i]));
    }
    // Mean error per byte. Over 64 × 48 × 4 = 12288 bytes the sum must stay below 36864. Alpha
    // counts too, and being 255 on both sides it lowers the mean.
    EXPECT_LT(double(difference) / double(pixels.size()), 3.0);
    EXPECT_GT(jpeg.size(), encodeJPEG(image, 20).size());

    Image empty;
    // Unusable input gives an empty result, not an exception: no pixels, quality 0, or a buffer
    // one byte short of what width and height require.
    EXPECT_TRUE(encodePNG(empty).empty());
    EXPECT_TRUE(encodeJPEG(empty, 90).empty());
    EXPECT_TRUE(encodeJPEG(image, 0).empty());
    Image inconsistent = image;
    inconsistent.pixels.pop_back();
    EXPECT_TRUE(encodePNG(inconsistent).empty());
}

} // namespace
} // namespace kestrin::streaming
