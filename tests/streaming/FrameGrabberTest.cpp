/*
 * Checks how FrameGrabber names, writes and decodes snapshots, using real files in temporary
 * folders. The naming test compares exact strings under a fixed time zone, and the saving tests
 * read the written files back. The decoding test goes through the whole chain: a test stream is
 * encoded to RTP packets, assembled into samples and decoded to an image whose pixels are probed.
 * Time zone and home folder are process-wide environment state, so the tests that change them
 * restore them on scope exit.
 */
#include "streaming/FrameGrabber.h"

#include "base/RTSPError.h"
#include "streaming/FrameAssembler.h"
#include "support/EncodedStream.h"
#include "support/Fixtures.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>

namespace kestrin::streaming {
namespace {

using namespace std::chrono;

// Sets an environment variable for the scope of a test and puts the old value back.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const std::string& value) : m_name(name)
    {
        // The value is copied because the pointer from getenv may no longer be valid after setenv.
        if (const char* old = std::getenv(name)) m_old = old;
        setenv(name, value.c_str(), 1);
        // Makes the C library read TZ again; otherwise local time conversions could go on using
        // the previous zone.
        tzset();
    }
    ~ScopedEnvironment()
    {
        // An empty m_old means the variable was not set before, which is different from being set
        // to an empty string.
        if (m_old) {
            setenv(m_name, m_old->c_str(), 1);
        } else {
            unsetenv(m_name);
        }
        tzset();
    }

private:
    // Only the pointer is kept, so the name must outlive this object; the string literals used
    // here do.
    const char* m_name;
    std::optional<std::string> m_old;
};

// Feeds the packets to a FrameAssembler in stream order and collects the samples it hands to its
// callback. The callback writes to the local vector by reference, so the vector is declared before
// the assembler and outlives it.
std::vector<std::shared_ptr<const Sample>> assembled(const test::EncodedStream& stream)
{
    std::vector<std::shared_ptr<const Sample>> samples;
    FrameAssembler assembler(stream.codec, test::fmtpFor(stream));
    assembler.onSample = [&](std::shared_ptr<const Sample> sample) {
        samples.push_back(std::move(sample));
    };
    for (const auto& packet : stream.packets) assembler.handleRTP(packet);
    return samples;
}

TEST(FrameGrabberTest, FileNameReplacesSeparatorsAndStampsLocalTime)
{
    ScopedEnvironment zone("TZ", "Europe/Berlin");
    const auto moment = sys_days{2026y / December / 16} + 7h + 45min + 3s; // 08:45:03 in Berlin
    // The title with the NUL needs its explicit length of 9, since a plain literal would end at
    // "Yard". The literal before "2J" is split because the hex escape would otherwise take in the
    // 2. There, the two bytes C2 9B encode one control character and so give a single dash.
    const struct {
        std::string title;
        const char* name;
    } cases[] = {
        {"Front/Door", "Front-Door 2026-12-16 at 08.45.03.jpg"},
        // A NUL once cut the name to "Yard", without date or extension.
        {std::string("Yard\0Gate", 9), "Yard-Gate 2026-12-16 at 08.45.03.jpg"},
        {"Yard\nGate\x1b]0;pwned\x07\xc2\x9b" "2J", "Yard-Gate-]0;pwned--2J 2026-12-16 at 08.45.03.jpg"},
        {"Caf\u00e9", "Caf\u00e9 2026-12-16 at 08.45.03.jpg"},
        {"NVR: Cam 1/2", "NVR- Cam 1-2 2026-12-16 at 08.45.03.jpg"},
        {"Snapshot", "Snapshot 2026-12-16 at 08.45.03.jpg"},
        {"../..", "..-.. 2026-12-16 at 08.45.03.jpg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FrameGrabber::fileName(c.title, moment), c.name);
    }
    // The number goes between the time and the extension.
    EXPECT_EQ(FrameGrabber::fileName("Door", moment, 3), "Door 2026-12-16 at 08.45.03 3.jpg");
}

// Two snapshots in the same second used to share one name, the second overwriting the first
// in place.
TEST(FrameGrabberTest, SnapshotsOfTheSameSecondKeepEachOther)
{
    test::TemporaryFolder folder;
    Image image;
    image.width = 32;
    image.height = 16;
    image.pixels.assign(image.stride() * 16, 0x40);
    // One moment is passed to all three saves, so the name clash does not depend on how fast the
    // test runs.
    const auto moment = std::chrono::system_clock::now();
    const auto readAll = [](const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };

    const auto first = FrameGrabber::save(image, "Gate", folder.path(), moment);
    const auto firstBytes = readAll(first);
    // Different pixels make an overwritten first file show up in the byte comparison below.
    image.pixels.assign(image.stride() * 16, 0xC0);
    const auto second = FrameGrabber::save(image, "Gate", folder.path(), moment);
    const auto third = FrameGrabber::save(image, "Gate", folder.path(), moment);

    EXPECT_EQ(first.filename(), FrameGrabber::fileName("Gate", moment));
    // Numbering starts at 2, as the first file carries no number.
    EXPECT_EQ(second.filename(), FrameGrabber::fileName("Gate", moment, 2));
    EXPECT_EQ(third.filename(), FrameGrabber::fileName("Gate", moment, 3));
    EXPECT_EQ(readAll(first), firstBytes);
    EXPECT_NE(readAll(second), firstBytes);
    // Nothing else is left behind: no temporary file beside the pictures.
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
        ++files;
    }
    EXPECT_EQ(files, 3);
}

TEST(FrameGrabberTest, SavesJPEGIntoThePicturesFolder)
{
    test::TemporaryFolder home;
    // Declared after the folder, so the variables are restored before the folder object is
    // destroyed.
    ScopedEnvironment homeVariable("HOME", home.path().string());
    ScopedEnvironment config("XDG_CONFIG_HOME", (home.path() / "config").string());
    std::filesystem::create_directories(home.path() / "config");
    // The temporary stream closes at the end of the statement, so the file is complete before save
    // runs. $HOME is written literally, and the path expected below requires it to be expanded.
    std::ofstream(home.path() / "config" / "user-dirs.dirs")
        << "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n";

    Image image;
    image.width = 64;
    image.height = 48;
    image.pixels.assign(image.stride() * 48, 0x80);

    const auto path = FrameGrabber::save(image, "Front/Door");
    EXPECT_EQ(path.parent_path(), home.path() / "Bilder" / "Kestrin");
    EXPECT_TRUE(path.filename().string().starts_with("Front-Door 20")) << path;
    EXPECT_TRUE(path.filename().string().ends_with(".jpg")) << path;
    std::ifstream in(path, std::ios::binary);
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                           std::istreambuf_iterator<char>());
    // Stops the test here if the file is missing or too short, before the bytes are indexed. FF D8
    // is the marker that opens a JPEG.
    ASSERT_GT(bytes.size(), 4u);
    EXPECT_EQ(bytes[0], 0xFF);
    EXPECT_EQ(bytes[1], 0xD8);

    // An image that cannot be encoded, and a folder that cannot be made.
    try {
        FrameGrabber::save(Image(), "Empty");
        ADD_FAILURE() << "an empty image was saved";
    } catch (const RTSPError& error) {
        EXPECT_EQ(error.message, "Couldn't create the picture");
    }
    // With a regular file named Bilder, no Kestrin folder can be created beneath it.
    std::filesystem::remove_all(home.path() / "Bilder");
    std::ofstream(home.path() / "Bilder") << "a file where the folder should be";
    EXPECT_THROW(FrameGrabber::save(image, "Blocked"), RTSPError);
}

TEST(FrameGrabberTest, ImageIsTheLastPictureOfTheKeptFrames)
{
    test::TemporaryFolder folder;
    test::StreamRecipe recipe;
    recipe.frames = 10;
    // Ten frames at an interval of ten leave only the first as a keyframe, so the last picture
    // depends on decoding from sample 0.
    recipe.keyInterval = 10;
    recipe.mtu = 1200;
    recipe.pattern = "smpte";
    const auto samples = assembled(test::encodeStream(recipe, folder.path()));
    ASSERT_EQ(samples.size(), 10u);
    EXPECT_TRUE(FrameGrabber::isKeyframe(*samples[0]));
    EXPECT_FALSE(FrameGrabber::isKeyframe(*samples[1]));

    const auto image = FrameGrabber::image(samples);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 320);
    EXPECT_EQ(image->height, 240);
    // The second of the SMPTE bars is yellow: red and green high, blue low (BGRA order).
    const std::size_t at = image->stride() * 60 + 4 * (320 * 3 / 14);
    EXPECT_LT(image->pixels[at], 60);
    EXPECT_GT(image->pixels[at + 1], 150);
    EXPECT_GT(image->pixels[at + 2], 150);

    EXPECT_FALSE(FrameGrabber::image({}));
    // Frames without a format cannot be decoded.
    auto bare = std::make_shared<Sample>(*samples[0]);
    // The change is made to a copy of the keyframe, so the missing format is all that differs from
    // a sample that decoded above.
    bare->format = nullptr;
    EXPECT_FALSE(FrameGrabber::image({bare}));
}

} // namespace
} // namespace kestrin::streaming
