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

Sets firstSetsOf(const test::EncodedStream& stream)
{
    Sets sets;
    const bool h265 = stream.codec == VideoCodec::h265;
    for (auto unit : test::annexBUnits(stream.elementary)) {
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
        if (codec == VideoCodec::h265) {
            EXPECT_EQ(VideoFormat::create(codec, {}, sets.sps, sets.pps), nullptr);
        }
    }
}

} // namespace
} // namespace kestrin::streaming
