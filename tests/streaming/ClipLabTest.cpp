// Clips of the lab's live streams, written by the recorder in a process of its own, read back
// by FFmpeg's own tools: what any player would make of the file.
#include "base/Crypto.h"
#include "streaming/RTSPClient.h"
#include "support/ClipFile.h"
#include "support/Fixtures.h"
#include "support/LabProcess.h"
#include "support/Process.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>

namespace kestrin::streaming {
namespace {

using namespace std::chrono_literals;
using test::LabProcess;

// What it takes to open a stream; the login travels beside the URL, not inside it.
struct Stream {
    std::string url, user, password;
};

// The lab must have been started with a device called "cam", as each test here does with its
// "cam=" argument. The result is the sub stream of that device's entry "1".
Stream subStream(const LabProcess& lab)
{
    const auto& device = lab.device("cam");
    return {device["streams"]["1"]["sub"], device["username"], device["password"]};
}

// Blocks until the recorder exits or `limit` has passed, in which case the child is killed and the
// result says timedOut. The time to connect counts towards the limit but not towards `seconds`.
test::ProcessResult record(const Stream& stream, const std::filesystem::path& folder, int seconds,
                           std::chrono::milliseconds limit)
{
    return test::runProcess({KESTRIN_CLIPRECORD, stream.url, stream.user, stream.password,
                             folder.string(), std::to_string(seconds)},
                            {}, limit);
}

// A directory is listed in no particular order, so the callers first assert that there is exactly
// one file and then take files[0].
std::vector<std::filesystem::path> filesIn(const std::filesystem::path& folder)
{
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        files.push_back(entry.path());
    return files;
}

// ffprobe's view of the file's video stream and its duration (decoding every picture).
struct Probed {
    std::string codec;
    int width = 0, height = 0;
    double seconds = 0;
    // Pictures that were really decoded, not a number taken from the file's header.
    long long frames = 0;
};

// Counting frames makes ffprobe read and decode the whole video stream, so damage in the middle
// shows up too. Failures are recorded without ending the test, and the caller gets a Probed full
// of zeros, which its own checks then reject.
Probed probe(const std::filesystem::path& file)
{
    const auto result = test::runProcess(
        {"/usr/bin/ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
         "-show_entries", "stream=codec_name,width,height,nb_read_frames:format=duration", "-of",
         "json", file.string()});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    Probed probed;
    // Parsing without exceptions: bad output gives a discarded value, and the test can then show
    // what ffprobe printed.
    const auto json = nlohmann::json::parse(result.out, nullptr, false);
    if (json.is_discarded() || !json.contains("streams") || json["streams"].empty()) {
        ADD_FAILURE() << "ffprobe said: " << result.out << result.err;
        return probed;
    }
    const auto& stream = json["streams"][0];
    probed.codec = stream.value("codec_name", "");
    probed.width = stream.value("width", 0);
    probed.height = stream.value("height", 0);
    // ffprobe writes this count and the duration as JSON strings but width and height as numbers,
    // hence the conversion from a string with "0" as the fallback.
    probed.frames = std::stoll(stream.value("nb_read_frames", "0"));
    probed.seconds = std::stod(json["format"].value("duration", "0"));
    return probed;
}

// The stream's own SPS, as the device announces it in its SDP (H.264: the first of
// "sprop-parameter-sets"; H.265: "sprop-sps").
std::vector<std::uint8_t> announcedSPS(const Stream& stream)
{
    RTSPClient client(stream.url, stream.user, stream.password);
    EXPECT_TRUE(client.openConnection());
    const auto setup = client.setupVideo();
    // The H.264 attribute lists base64 parameter sets separated by commas, so the text before the
    // first comma is the SPS; with no comma, substr takes it all. A stream with neither attribute
    // makes at() throw, which fails the test.
    const auto h264 = setup.fmtp.find("sprop-parameter-sets");
    const std::string text = h264 != setup.fmtp.end()
                                 ? h264->second.substr(0, h264->second.find(','))
                                 : setup.fmtp.at("sprop-sps");
    std::vector<std::uint8_t> sps;
    EXPECT_TRUE(crypto::base64Decode(text, sps));
    return sps;
}

// The lab's cameras send a key frame every second at 15 pictures per second.
constexpr double kKeyInterval = 1.0;
// Also turns counted pictures into playing time for files that were cut short: 105 pictures are 7
// s.
constexpr double kFrameRate = 15;

// `device` is what follows "cam=" on the lab's command line, including options after a comma.
struct Codec {
    const char* device;
    const char* name; // as ffprobe names it
};

class ClipCodecLabTest : public testing::TestWithParam<Codec>
{
};

TEST_P(ClipCodecLabTest, ATenSecondClipIsACopyOfTheStream)
{
    // The lab has to outlive the recording, because announcedSPS connects to the same camera again
    // afterwards.
    LabProcess lab({"--device", std::string("cam=") + GetParam().device});
    const Stream stream = subStream(lab);
    test::TemporaryFolder folder;
    const auto result = record(stream, folder.path(), 10, 30s);
    ASSERT_EQ(result.exitStatus, 0) << result.out << result.err;
    const auto files = filesIn(folder.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].extension(), ".mp4");

    const Probed probed = probe(files[0]);
    EXPECT_EQ(probed.codec, GetParam().name);
    EXPECT_EQ(probed.width, 640);
    EXPECT_EQ(probed.height, 360);
    // A clip starts at a key frame, so its length can be off by up to one key interval: 9 to 11 s,
    // and 150 pictures give or take 15.
    EXPECT_NEAR(probed.seconds, 10, kKeyInterval);
    EXPECT_NEAR(static_cast<double>(probed.frames), 10 * kFrameRate, kKeyInterval * kFrameRate);
    std::printf("clip: %.2f s, %lld pictures\n", probed.seconds, probed.frames);

    // The parameter sets in the file's header are the stream's, byte for byte.
    const auto sps = announcedSPS(stream);
    ASSERT_FALSE(sps.empty());
    // The extradata wraps the SPS in a configuration record with other fields around it, so the
    // SPS is searched for as a run of bytes and not compared with the whole.
    const auto clip = test::readClip(files[0]);
    EXPECT_NE(std::search(clip.extradata.begin(), clip.extradata.end(), sps.begin(), sps.end()),
              clip.extradata.end());
    ASSERT_FALSE(clip.keys.empty());
    EXPECT_TRUE(clip.keys.front());
}

INSTANTIATE_TEST_SUITE_P(Codecs, ClipCodecLabTest,
                         testing::Values(Codec{"hikvision-camera", "h264"},
                                         Codec{"hikvision-camera,codec=h265", "hevc"}),
                         [](const testing::TestParamInfo<Codec>& param) {
                             // GoogleTest allows only letters, digits and underscores in this
                             // suffix; the device string, with its hyphens, comma and equals sign,
                             // would not do.
                             return std::string(param.param.name);
                         });

TEST(ClipLabTest, AClipWhoseWriterIsKilledStillPlays)
{
    LabProcess lab({"--device", "cam=hikvision-camera"});
    test::TemporaryFolder folder;
    // Killed (SIGKILL) after 8 s of a recording meant to last a minute.
    const auto result = record(subStream(lab), folder.path(), 60, 8s);
    // Running into the limit is the aim here: it proves that the recorder was killed and had no
    // chance to finish the file.
    ASSERT_TRUE(result.timedOut);
    const auto files = filesIn(folder.path());
    ASSERT_EQ(files.size(), 1u);
    const Probed probed = probe(files[0]);
    // Measured by decoded pictures, since a file without a proper end may not state a reliable
    // duration.
    const double played = static_cast<double>(probed.frames) / kFrameRate;
    std::printf("killed after 8 s: %.2f s play\n", played);
    // Connecting, waiting for a key frame and the unfinished group at the end all take from the 8
    // s. Six seconds are 90 pictures.
    EXPECT_GE(played, 6);
    EXPECT_EQ(probed.codec, "h264");
}

TEST(ClipLabTest, AFullDiskEndsTheRecordingWithTheSentenceAndKeepsAPlayableFile)
{
    // Mounting needs the right to create a mount namespace, so a harmless command tries it first
    // and the test is skipped where that fails.
    if (test::runProcess({"/usr/bin/unshare", "-m", "/bin/true"}).exitStatus != 0) {
        GTEST_SKIP() << "no mount namespaces here";
    }
    LabProcess lab({"--device", "cam=hikvision-camera"});
    const Stream stream = subStream(lab);
    test::TemporaryFolder folder;
    // The small disk is mounted over `disk` inside the namespace only, and its contents vanish
    // with it. `kept` lies outside the mount, so the copy remains for the checks below.
    const auto disk = folder.path() / "disk";
    const auto kept = folder.path() / "kept";
    std::filesystem::create_directories(disk);
    std::filesystem::create_directories(kept);
    // A small disk of its own, in a mount namespace that ends with the shell; what was written
    // is copied out before.
    const std::string script =
        "mount -t tmpfs -o size=256k tmpfs \"$1\" && \"$2\" \"$3\" \"$4\" \"$5\" \"$1\" 60; "
        "status=$?; cp \"$1\"/*.mp4 \"$6\"/; exit $status";
    // The "sh" after the script becomes $0, so $1 is the disk, $2 the recorder, $3 to $5 the URL
    // and login, and $6 the folder to copy to. Passed this way, special characters in them are not
    // interpreted by the shell. If the mount fails, the recorder does not start and nothing is
    // written to the real disk.
    const auto result = test::runProcess({"/usr/bin/unshare", "-m", "/bin/sh", "-c", script, "sh",
                                          disk.string(), KESTRIN_CLIPRECORD, stream.url,
                                          stream.user, stream.password, kept.string()},
                                         {}, 60s);
    ASSERT_FALSE(result.timedOut) << "the recording went on with its disk full";
    // The recorder's own status: the script saves it before cp runs, whose status would otherwise
    // replace it.
    EXPECT_EQ(result.exitStatus, 1) << result.out << result.err;
    EXPECT_TRUE(result.out.starts_with("The disk is full \u2013 the clip \u201CLab "))
        << result.out;
    const auto files = filesIn(kept);
    ASSERT_EQ(files.size(), 1u);
    const Probed probed = probe(files[0]);
    std::printf("full disk: %.2f s kept\n", static_cast<double>(probed.frames) / kFrameRate);
    // At least one complete fragment must have reached the disk before it filled up.
    EXPECT_GE(probed.frames, 1);
    EXPECT_EQ(probed.codec, "h264");
}

} // namespace
} // namespace kestrin::streaming
