/*
 * Writes assembled H.264 samples through ClipWriter and ClipRecorder and reads the resulting MP4
 * files back to compare them packet by packet. The samples are encoded once per suite and shared
 * by its tests, while each test writes into a temporary folder of its own. A writer takes samples
 * of one format, begins at a key frame and puts whole groups of pictures on disk; the last group
 * needs finish(). The recorder sits on top: it matches samples to the stream it was started for,
 * opens a new file when the format changes, and hands its writer to the caller when stopped.
 */
#include "streaming/ClipWriter.h"

#include "base/RTSPError.h"
#include "base/Text.h"
#include "streaming/ClipRecorder.h"
#include "support/ClipFile.h"
#include "support/EncodedStream.h"
#include "support/Fixtures.h"
#include "support/TimeZone.h"

extern "C" {
#include <libavutil/log.h>
}

#include <gtest/gtest.h>

#include <fstream>

namespace kestrin::streaming {
namespace {

using namespace std::chrono;
using Samples = std::vector<std::shared_ptr<const Sample>>;

class ClipWriterTest : public ::testing::Test
{
protected:
    // GoogleTest runs this once for each suite, so ClipRecorderTest, which inherits it, encodes
    // the samples anew. Tests must leave the shared samples unchanged.
    static void SetUpTestSuite()
    {
        av_log_set_level(AV_LOG_QUIET);
        test::StreamRecipe recipe;
        // Thirty pictures with a key frame every ten make three groups, which the index arithmetic
        // in the tests relies on.
        recipe.frames = 30;
        recipe.keyInterval = 10;
        recipe.mtu = 1200;
        recipe.pattern = "smpte";
        s_samples = test::assembledSamples(recipe, s_encoded.path());
        // The rest of the recipe carries over, so ten pictures are exactly one group. The other
        // size gives these samples a different format.
        recipe.width = 160;
        recipe.height = 120;
        recipe.frames = 10;
        s_small = test::assembledSamples(recipe, s_encoded.path());
    }

    // Seconds of recording time between two of the samples.
    static double span(std::size_t from, std::size_t to)
    {
        return s_samples[to]->presentationSeconds() - s_samples[from]->presentationSeconds();
    }
    std::filesystem::path clipPath(const char* name) const { return m_folder.path() / name; }

    static inline test::TemporaryFolder s_encoded;
    static inline Samples s_samples; // 320×240, key frames at 0, 10 and 20
    static inline Samples s_small;   // 160×120, one group of pictures
    test::TemporaryFolder m_folder;
};

TEST_F(ClipWriterTest, FileNameIsTitleAndLocalTimeCutToTheNameLimit)
{
    // Names carry local time, so the zone is fixed to make the result the same on every machine.
    // Berlin is one hour ahead of UTC in December.
    test::ScopedTimeZone zone("Europe/Berlin");
    const auto moment = sys_days{2026y / December / 16} + 7h + 45min + 3s; // 08:45:03 in Berlin
    // These are 24 bytes, which leaves 231 of the 255 for a title.
    const std::string stamp = " 2026-12-16 08.45.03.mp4";
    const struct {
        const char* name;
        std::string title;
        // Copy 1 adds nothing to the name; from 2 on the number goes between the time and the
        // extension.
        int copy;
        std::string expected; // empty: only the limits are checked
    } cases[] = {
        {"slashes", "Front/Door", 1, "Front-Door" + stamp},
        {"colons and control characters", "NVR: Cam 1\n", 1, "NVR- Cam 1-" + stamp},
        {"Unicode stays", "Caf\u00e9 \u6771\u4eac", 1, "Caf\u00e9 \u6771\u4eac" + stamp},
        {"empty title", "", 1, "Clip" + stamp},
        {"second clip of a second", "Yard", 2, "Yard 2026-12-16 08.45.03 2.mp4"},
        {"long ASCII title", std::string(300, 'a'), 1,
         std::string(255 - stamp.size(), 'a') + stamp},
        // Three-byte characters do not divide the room left: the cut falls before a character.
        {"long Unicode title",
         [] {
             std::string title;
             // 300 bytes of title. The stamp with " 3" takes 26, leaving 229, which is 76
             // characters and one byte over: a cut by bytes alone would split the 77th character
             // and fail the UTF-8 check.
             for (int i = 0; i < 100; ++i)
                 title += "\u6771";
             return title;
         }(),
         3, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = ClipWriter::fileName(c.title, moment, c.copy);
        EXPECT_LE(name.size(), ClipWriter::kMaximumNameBytes);
        EXPECT_TRUE(text::isValidUTF8(name));
        EXPECT_TRUE(name.ends_with(".mp4"));
        if (!c.expected.empty()) {
            EXPECT_EQ(name, c.expected);
        }
    }
}

TEST_F(ClipWriterTest, WritesTheSamplesUnchangedIntoOneFragmentPerGroupOfPictures)
{
    ASSERT_EQ(s_samples.size(), 30u);
    const auto path = clipPath("clip.mp4");
    {
        ClipWriter writer(path, s_samples[0]->format);
        // A clip may start mid-group: nothing before the next key frame can be decoded.
        for (std::size_t i = 5; i < s_samples.size(); ++i) {
            // Samples 5 to 9 belong to the group whose key frame at 0 was not given to the writer,
            // so they are skipped; writing begins with the key frame at 10.
            EXPECT_EQ(writer.write(*s_samples[i]),
                      i < 10 ? ClipWriter::Result::skipped : ClipWriter::Result::written);
        }
        // Brings the last group, 20 to 29, to the disk. Without it the file would end after sample
        // 19.
        writer.finish();
        // The duration runs from the first written picture to the start of the last one, without
        // the time that last one is shown. The file's end, checked below, includes it.
        EXPECT_NEAR(static_cast<double>(writer.duration().count()) / 1000, span(10, 29), 0.002);
    }
    const test::ClipFile clip = test::readClip(path);
    ASSERT_TRUE(clip.opened);
    EXPECT_EQ(clip.codec, "h264");
    EXPECT_EQ(clip.width, 320);
    EXPECT_EQ(clip.height, 240);
    EXPECT_EQ(clip.extradata, s_samples[0]->format->configurationRecord());
    ASSERT_EQ(clip.packets.size(), 20u);
    for (std::size_t i = 0; i < clip.packets.size(); ++i) {
        // Packet 0 is sample 10. Equal bytes show that the pictures were copied and not encoded
        // again.
        EXPECT_EQ(clip.packets[i], s_samples[10 + i]->data) << "sample " << i;
        EXPECT_EQ(clip.keys[i], i % 10 == 0) << "sample " << i;
    }
    // The last picture lasts as long as the one before it.
    EXPECT_NEAR(clip.endSeconds, span(10, 29) + span(28, 29), 0.002);
    // With the header ahead of all pictures, a player can read the file even if its end is
    // missing. The two fragments are the groups at 10 and 20.
    ASSERT_GE(clip.boxes.size(), 2u);
    EXPECT_EQ(clip.boxes[0], "ftyp");
    EXPECT_EQ(clip.boxes[1], "moov");
    EXPECT_EQ(clip.boxCount("moof"), 2u);
}

TEST_F(ClipWriterTest, AFileCutShortPlaysUpToItsLastFragment)
{
    const auto path = clipPath("cut.mp4");
    {
        ClipWriter writer(path, s_samples[0]->format);
        // Samples 0 to 24 are two complete groups and five pictures of a third. The 20 packets
        // expected below are the complete groups, ending with sample 19.
        for (std::size_t i = 0; i < 25; ++i)
            writer.write(*s_samples[i]);
        // Gone without finishing, as in a crash: the group begun at 20 never reached the disk.
    }
    const test::ClipFile clip = test::readClip(path);
    ASSERT_TRUE(clip.opened);
    EXPECT_EQ(clip.packets.size(), 20u);
    EXPECT_EQ(clip.packets.back(), s_samples[19]->data);
}

TEST_F(ClipWriterTest, RefusesAnotherFormatAndANameThatIsTaken)
{
    const auto path = clipPath("format.mp4");
    ClipWriter writer(path, s_samples[0]->format);
    EXPECT_EQ(writer.write(*s_samples[0]), ClipWriter::Result::written);
    // The header describes one format only, so a sample of another is turned away and the caller
    // has to open a new file.
    EXPECT_EQ(writer.write(*s_small[0]), ClipWriter::Result::otherFormat);
    // The constructor must throw and not truncate the existing file, which the first writer still
    // has open. "File exists" is the system's text for that error.
    try {
        ClipWriter second(path, s_samples[0]->format);
        ADD_FAILURE() << "replaced a file";
    } catch (const RTSPError& error) {
        EXPECT_NE(error.message.find("File exists"), std::string::npos) << error.message;
    }
}

TEST_F(ClipWriterTest, CreateTakesTheNextFreeNameAndSaysWhyAFolderFails)
{
    test::ScopedTimeZone zone("UTC");
    const auto moment = sys_days{2026y / March / 1} + 10h;
    const auto folder = m_folder.path() / "Kestrin";
    // Same folder, title and second: the first call also has to create the folder, and the second
    // must find the name taken and move on to copy 2.
    const auto first = ClipWriter::create(folder, "Yard", moment, s_samples[0]->format);
    const auto second = ClipWriter::create(folder, "Yard", moment, s_samples[0]->format);
    EXPECT_EQ(first->path(), folder / "Yard 2026-03-01 10.00.00.mp4");
    EXPECT_EQ(second->path(), folder / "Yard 2026-03-01 10.00.00 2.mp4");

    // A folder under a plain file cannot be made, whoever runs the test.
    std::ofstream(m_folder.path() / "plain") << "x";
    try {
        ClipWriter::create(m_folder.path() / "plain" / "Kestrin", "Yard", moment,
                           s_samples[0]->format);
        ADD_FAILURE() << "made a folder under a file";
    } catch (const RTSPError& error) {
        EXPECT_TRUE(error.message.starts_with("Couldn't create the folder \u201C"))
            << error.message;
    }
}

// The recorder on the stream's side: what a tile's recording does with the samples it gets.
class ClipRecorderTest : public ClipWriterTest
{
};

TEST_F(ClipRecorderTest, StartsAtTheKeptGroupAndStartsANewFileForANewFormat)
{
    ClipRecorder recorder;
    std::vector<RTSPError> failures;
    // The kept group was copied after the stream had added sample 14 already.
    const Samples kept(s_samples.begin() + 10, s_samples.begin() + 15);
    // The number 4 stands for the stream being recorded; append compares it, so samples carrying
    // another number do not get into the clip.
    EXPECT_FALSE(recorder.start(4, m_folder.path(), "Door", kept,
                                [&](const RTSPError& error) { failures.push_back(error); }));
    // Sample 14 arrives twice, once in the kept group and once here, and must be written once.
    // That is why packets 4 and 5 are checked below to be samples 14 and 15, and why the first
    // file has 20 packets, 10 to 29.
    for (std::size_t i = 14; i < 30; ++i)
        recorder.append(4, s_samples[i]);
    recorder.append(3, s_small[0]); // of a stream that was replaced
    for (const auto& sample : s_small)
        recorder.append(4, sample);
    // The writer now belongs to the caller, who must finish it. The second file consists of a
    // single group, so without finish() it would hold no pictures.
    auto writer = recorder.stop();
    ASSERT_TRUE(writer);
    writer->finish();
    // With nothing being recorded, this must neither open a third file nor report a failure.
    recorder.append(4, s_samples[20]); // after the end
    EXPECT_TRUE(failures.empty());

    std::vector<test::ClipFile> clips;
    for (const auto& entry : std::filesystem::directory_iterator(m_folder.path())) {
        clips.push_back(test::readClip(entry.path()));
    }
    ASSERT_EQ(clips.size(), 2u);
    // Directory order is arbitrary, so the wider, 320-pixel clip is put first.
    std::sort(clips.begin(), clips.end(),
              [](const auto& a, const auto& b) { return a.width > b.width; });
    EXPECT_EQ(clips[0].packets.size(), 20u);
    EXPECT_EQ(clips[0].packets[4], s_samples[14]->data);
    EXPECT_EQ(clips[0].packets[5], s_samples[15]->data);
    EXPECT_EQ(clips[1].width, 160);
    EXPECT_EQ(clips[1].packets.size(), s_small.size());
}

TEST_F(ClipRecorderTest, EndsByItselfWhenTheFileCannotBeMade)
{
    std::ofstream(m_folder.path() / "plain") << "x";
    ClipRecorder recorder;
    std::vector<RTSPError> failures;
    (void)recorder.start(1, m_folder.path() / "plain" / "Kestrin", "Door", {},
                         [&](const RTSPError& error) { failures.push_back(error); });
    // There are key frames at 0, 10 and 20, each a point where a recording could begin. One
    // failure in the list shows that the recorder gave up after the first and did not report
    // again.
    for (const auto& sample : s_samples)
        recorder.append(1, sample);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_TRUE(failures[0].message.starts_with("Couldn't create the folder"))
        << failures[0].message;
    // The recording has already ended, so there is no writer left to hand over.
    EXPECT_FALSE(recorder.stop());
}

} // namespace
} // namespace kestrin::streaming
