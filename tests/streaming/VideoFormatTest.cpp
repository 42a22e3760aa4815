/*
 * Builds VideoFormat objects from parameter sets and checks what they report. The first test
 * encodes one frame per codec, picks the sets out of the Annex B stream with firstSetsOf, then
 * compares formats and feeds in damaged sets. The second needs no encoder: madeUpH264 writes sets
 * for the sizes and reference counts of each case, around and beyond the level limits.
 */
#include "streaming/VideoFormat.h"

#include "support/EncodedStream.h"
#include "support/Fixtures.h"

extern "C" {
#include <libavutil/log.h>
}

#include <gtest/gtest.h>

namespace kestrin::streaming {
namespace {

using model::VideoCodec;
using test::Bytes;

struct Sets {
    Bytes vps, sps, pps;
};

// Copies the first VPS, SPS and PPS of the stream. Copies are needed because the units are views
// into stream.elementary, and the test passes the stream as a temporary. A kind that is absent
// stays empty, as the VPS does for H.264.
Sets firstSetsOf(const test::EncodedStream& stream)
{
    Sets sets;
    const bool h265 = stream.codec == VideoCodec::h265;
    for (auto unit : test::annexBUnits(stream.elementary)) {
        // H.265 keeps the type in the six bits above the lowest one, so 0x42 gives 33, an SPS;
        // H.264 uses the low five bits, so 0x67 gives 7. Reading unit[0] relies on annexBUnits
        // leaving out empty units.
        const int type = h265 ? (unit[0] >> 1) & 0x3F : unit[0] & 0x1F;
        Bytes* target = nullptr;
        if (h265) target = type == 32 ? &sets.vps : type == 33 ? &sets.sps : type == 34 ? &sets.pps : nullptr;
        else target = type == 7 ? &sets.sps : type == 8 ? &sets.pps : nullptr;
        if (target != nullptr && target->empty()) target->assign(unit.begin(), unit.end());
    }
    return sets;
}

// The size comes from libavcodec's reading of the SPS, cropping included: 180 lines are coded
// as 192 (H.264 macroblocks) or 184 (H.265 coding blocks) and cropped back.
TEST(VideoFormatTest, ReadsCroppedPictureSizeAndComparesBySets)
{
    av_log_set_level(AV_LOG_QUIET);
    test::TemporaryFolder folder;
    for (VideoCodec codec : {VideoCodec::h264, VideoCodec::h265}) {
        SCOPED_TRACE(codec == VideoCodec::h265 ? "H.265" : "H.264");
        test::StreamRecipe recipe;
        recipe.codec = codec;
        recipe.width = 320;
        recipe.height = 180;
        recipe.frames = 1;
        const Sets sets = firstSetsOf(test::encodeStream(recipe, folder.path()));
        ASSERT_FALSE(sets.sps.empty());
        auto format = VideoFormat::create(codec, sets.vps, sets.sps, sets.pps);
        ASSERT_TRUE(format);
        EXPECT_EQ(format->width(), 320);
        EXPECT_EQ(format->height(), 180);
        EXPECT_EQ(format->codec(), codec);

        auto same = VideoFormat::create(codec, sets.vps, sets.sps, sets.pps);
        ASSERT_TRUE(same);
        EXPECT_TRUE(*format == *same);
        Bytes otherPPS = sets.pps;
        otherPPS.push_back(0x80); // same meaning to a decoder, different bytes
        auto other = VideoFormat::create(codec, sets.vps, sets.sps, otherPPS);
        ASSERT_TRUE(other);
        EXPECT_FALSE(*format == *other);

        // What libavcodec cannot read is refused, like a missing set.
        struct Case {
            const char* name;
            Bytes vps, sps, pps;
        };
        Bytes truncatedSPS(sets.sps.begin(), sets.sps.begin() + 4);
        Bytes garbageSPS = sets.sps;
        // The first four bytes stay, so the unit still carries its SPS type and only the content
        // behind them is unreadable.
        for (std::size_t i = 4; i < garbageSPS.size(); ++i) garbageSPS[i] = 0xFF;
        const Case refused[] = {
            {"no SPS", sets.vps, {}, sets.pps},
            {"no PPS", sets.vps, sets.sps, {}},
            {"SPS cut short", sets.vps, truncatedSPS, sets.pps},
            {"SPS of all ones", sets.vps, garbageSPS, sets.pps},
            {"PPS and SPS swapped", sets.vps, sets.pps, sets.sps},
        };
        for (const Case& c : refused) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(VideoFormat::create(codec, c.vps, c.sps, c.pps), nullptr);
        }
        // Only H.265 needs a VPS; for H.264 it is empty in the successful calls above too.
        if (codec == VideoCodec::h265) {
            EXPECT_EQ(VideoFormat::create(codec, {}, sets.sps, sets.pps), nullptr);
        }
    }
}

// Made-up sizes and reference counts drove a probe past 4.5 GiB; the level 6.2 limits of
// both codecs bound what a stream may declare.
TEST(VideoFormatTest, LevelLimitsOfMadeUpStreams)
{
    struct Case {
        const char* name;
        unsigned width; // macroblocks
        unsigned height;
        unsigned references;
        VideoFormat::Limit expected;
    };
    // 512 x 272 is 139264 macroblocks and still passes, while 513 x 272 is 139536 and does not.
    // Five references of the former make 696320 macroblocks, the full buffer. Where both limits
    // are broken, as with 1024 x 512 and 16 references, the picture size is the one reported.
    const Case cases[] = {
        {"1080p, 4 references", 120, 68, 4, VideoFormat::Limit::none},
        {"8192x4320, 5 references fill the buffer exactly", 512, 272, 5, VideoFormat::Limit::none},
        {"8192x4320, 16 references", 512, 272, 16, VideoFormat::Limit::referenceFrames},
        {"1080p, 16 references", 120, 68, 16, VideoFormat::Limit::none},
        {"8192x8192", 512, 512, 1, VideoFormat::Limit::pictureSize},
        {"16384x8192, 16 references", 1024, 512, 16, VideoFormat::Limit::pictureSize},
        {"8208x4320, one column too many", 513, 272, 1, VideoFormat::Limit::pictureSize},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto stream = test::madeUpH264(c.width, c.height, c.references);
        const auto format = VideoFormat::create(VideoCodec::h264, {}, stream.sps, stream.pps);
        ASSERT_TRUE(format);
        // The made-up SPS has no cropping, so 68 rows give 1088 lines, not 1080.
        EXPECT_EQ(format->width(), static_cast<int>(c.width * 16));
        EXPECT_EQ(format->height(), static_cast<int>(c.height * 16));
        EXPECT_EQ(format->referenceFrames(), static_cast<int>(c.references));
        EXPECT_EQ(format->levelLimit(), c.expected);
    }
}

} // namespace
} // namespace kestrin::streaming
