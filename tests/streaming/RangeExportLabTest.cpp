// Exports of a recorded range from the lab's recorder, read back by ffprobe.
#include "streaming/RangeExport.h"

#include "playback/Recordings.h"
#include "support/Fixtures.h"
#include "support/LabProcess.h"
#include "support/Process.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace kestrin::streaming {
namespace {

using namespace std::chrono_literals;

// Member order matters: members initialise in declaration order, so lab must come first for device
// and password to be read from it, and device must precede url.
struct Recorder {
    test::LabProcess lab{{"--device", "nvr=dahua-nvr"}};
    model::Device device = lab.savedDevice("nvr");
    std::string password = lab.device("nvr")["password"];
    // Playback starts two hours back, so the 60 s range asked for below lies wholly in the past.
    // The result is dereferenced unchecked, so this device must yield a URL.
    std::string url = *playback::Recordings::url(device, 1, std::chrono::system_clock::now() - 2h);
};

std::size_t filesIn(const std::filesystem::path& folder)
{
    // A default-constructed iterator marks the end, so the distance is the number of entries
    // directly in the folder, without recursion.
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder),
                                                  std::filesystem::directory_iterator()));
}

TEST(RangeExportLabTest, AMinuteAtFourTimesTakesAQuarterOfAMinute)
{
    Recorder recorder;
    test::TemporaryFolder folder;
    const auto target = folder.path() / "range.mp4";
    RangeExport exporter(rtspStreamFactory(), recorder.url, recorder.device.username,
                         recorder.password, target, 60s, 4);
    std::mutex lock; // guards outcome
    std::condition_variable ended;
    // The outer optional tells whether the callback has run, the inner one whether it brought an
    // error. A successful end is therefore an engaged outer value holding an empty inner one.
    std::optional<std::optional<RTSPError>> outcome;
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(exporter.start([&](const std::optional<RTSPError>& error) {
        std::lock_guard guard(lock);
        outcome = error;
        ended.notify_all();
    }));
    {
        std::unique_lock guard(lock);
        // The predicate covers a callback that ran before this wait began, as well as spurious
        // wakeups.
        ASSERT_TRUE(ended.wait_for(guard, 60s, [&] { return outcome.has_value(); }));
    }
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    exporter.cancel(); // ends the stream; the finished file stays
    ASSERT_FALSE(*outcome) << (*outcome)->message;
    EXPECT_EQ(exporter.progress().speed, 4.0);
    // 60 s of recording at speed 4 should take 60 / 4 = 15 s, so 12 to 18 s passes.
    EXPECT_NEAR(took, 15, 3);

    const auto probed =
        test::runProcess({"/usr/bin/ffprobe", "-v", "error", "-show_entries",
                          "format=duration:stream=codec_name", "-of", "json", target.string()});
    ASSERT_EQ(probed.exitStatus, 0) << probed.err;
    const auto json = nlohmann::json::parse(probed.out);
    // ffprobe writes the duration as a JSON string, hence the conversion.
    const double seconds = std::stod(json["format"]["duration"].get<std::string>());
    std::printf("exported %.2f s in %.2f s\n", seconds, took);
    // One key frame a second in the lab.
    EXPECT_NEAR(seconds, 60, 1);
    EXPECT_EQ(json["streams"][0]["codec_name"], "h264");
    EXPECT_EQ(filesIn(folder.path()), 1u) << "the temporary file is gone";
}

TEST(RangeExportLabTest, CancelLeavesNothingBehind)
{
    Recorder recorder;
    test::TemporaryFolder folder;
    const auto target = folder.path() / "range.mp4";
    RangeExport exporter(rtspStreamFactory(), recorder.url, recorder.device.username,
                         recorder.password, target, 60s, 4);
    bool reported = false;
    ASSERT_TRUE(exporter.start([&](const std::optional<RTSPError>&) { reported = true; }));
    // Polls for at most 100 × 100 ms = 10 s. At speed 4, 4 s of recording needs about 1 s once
    // data flows.
    for (int i = 0; i < 100 && exporter.progress().written < 4s; ++i)
        std::this_thread::sleep_for(100ms);
    EXPECT_GE(exporter.progress().written, 4s);
    EXPECT_EQ(filesIn(folder.path()), 1u) << "written under a temporary name";
    exporter.cancel();
    EXPECT_FALSE(std::filesystem::exists(target));
    // Counting entries also catches a leftover temporary file, which the check on target alone
    // would miss.
    EXPECT_EQ(filesIn(folder.path()), 0u);
    EXPECT_FALSE(reported);
}

} // namespace
} // namespace kestrin::streaming
