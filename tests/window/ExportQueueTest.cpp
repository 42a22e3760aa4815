/*
 * Tests the rules for choosing an export range and the queue that writes ranges of a recording to
 * MP4 files. Fake streams take the recorder's place: a test emits events on the newest stream,
 * lets the main loop run, then reads the job's state and text and counts the files in a temporary
 * folder. The encoded samples are prepared once for the suite, and a finished clip is opened again
 * to count its packets.
 */
#include "window/ExportQueue.h"

#include "support/ClipFile.h"
#include "support/EncodedStream.h"
#include "support/FakeClock.h"
#include "support/FakeStreamSource.h"
#include "support/Fixtures.h"
#include "support/TimeZone.h"

extern "C" {
#include <libavutil/log.h>
}

#include <gtest/gtest.h>

namespace kestrin::window {
namespace {

using namespace std::chrono_literals;
using playback::Recordings::DateFormat;
using Event = streaming::RTSPClient::Event;
using State = ExportQueue::Job::State;

// Dereferences the parse result unchecked, so the text must be a valid time. What it means depends
// on the time zone, which is why the test sets the zone before its first call.
playback::TimePoint local(const char* text)
{
    return *playback::Recordings::parse(text, DateFormat::dahua);
}

// Gives the main loop a turn with the present as its deadline, so no real waiting is asked for.
// Tests call it between the last event and the checks on a finished or failed job.
void runHops()
{
    RunLoop::main().runUntil(std::chrono::steady_clock::now());
}

std::size_t filesIn(const std::filesystem::path& folder)
{
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder),
                                                  std::filesystem::directory_iterator()));
}

TEST(ExportRangeTest, TheDefaultIsTheSpanUnderTheMarkerAndARangeMustHoldARecording)
{
    test::ScopedTimeZone zone("Europe/Berlin");
    Timeline timeline(local("2024-01-05 10:00:00"));
    // The first recording begins at 23:00 the evening before, but the range expected for it starts
    // at 00:00: the default is cut to the timeline's day.
    timeline.segments = {{local("2024-01-04 23:00:00"), local("2024-01-05 01:00:00")},
                         {local("2024-01-05 09:00:00"), local("2024-01-05 10:00:00")}};
    const ExportRange first{local("2024-01-05 00:00:00"), local("2024-01-05 01:00:00")};
    const ExportRange second{local("2024-01-05 09:00:00"), local("2024-01-05 10:00:00")};
    EXPECT_EQ(defaultExportRange(timeline, local("2024-01-05 09:30:00")), second);
    // 12:00 lies in no recording, so the choice falls back to the first one, as it does without a
    // marker. A day without recordings gives no range.
    EXPECT_EQ(defaultExportRange(timeline, local("2024-01-05 12:00:00")), first);
    EXPECT_EQ(defaultExportRange(timeline, std::nullopt), first);
    EXPECT_FALSE(defaultExportRange(Timeline(local("2024-01-05 10:00:00")), std::nullopt));

    const struct {
        const char* name;
        const char* from;
        const char* to;
        // Empty for a range that may be exported. Overlapping a recording in part is enough: 09:50
        // to 11:00 passes though the recording stops at 10:00.
        std::optional<std::string> problem;
    } cases[] = {
        {"a recorded span", "2024-01-05 09:10:00", "2024-01-05 09:20:00", std::nullopt},
        {"reaching into a gap", "2024-01-05 09:50:00", "2024-01-05 11:00:00", std::nullopt},
        {"end before start", "2024-01-05 09:20:00", "2024-01-05 09:10:00",
         "The end of the range must come after its start."},
        {"empty", "2024-01-05 09:20:00", "2024-01-05 09:20:00",
         "The end of the range must come after its start."},
        {"into the next day", "2024-01-05 23:00:00", "2024-01-06 01:00:00",
         "The range must lie within Fri 5 Jan."},
        {"before the day", "2024-01-04 23:30:00", "2024-01-05 00:30:00",
         "The range must lie within Fri 5 Jan."},
        {"nothing recorded", "2024-01-05 11:00:00", "2024-01-05 12:00:00",
         "Nothing was recorded between 11:00:00 and 12:00:00."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(exportRangeProblem(timeline, {local(c.from), local(c.to)}), c.problem);
    }
}

TEST(ExportRangeTest, ProgressNamesTheSpeedTheDevicePlaysAt)
{
    streaming::RangeExport::Progress progress;
    // Until the device has answered, no speed is claimed. After that the default speed reads as
    // real time, and 4 as a factor.
    EXPECT_EQ(ExportQueue::progressText(42s, 60s, progress), "0:42 of 1:00");
    progress.answered = true;
    EXPECT_EQ(ExportQueue::progressText(42s, 60s, progress), "0:42 of 1:00 \u00B7 real time");
    progress.speed = 4;
    EXPECT_EQ(ExportQueue::progressText(42s, 600s, progress), "0:42 of 10:00 \u00B7 4\u00D7");
}

class ExportQueueTest : public ::testing::Test
{
protected:
    // Runs once for the suite. Thirty pictures, 1.2 seconds at 25 a second, are more than the 500
    // ms exports need and far less than the 10 s ones, which therefore can't complete before a
    // failure arrives.
    static void SetUpTestSuite()
    {
        av_log_set_level(AV_LOG_QUIET);
        test::StreamRecipe recipe;
        recipe.frames = 30;
        recipe.keyInterval = 10;
        s_samples = test::assembledSamples(recipe, s_encoded.path());
    }

    void emitAll(std::size_t from = 0)
    {
        for (std::size_t i = from; i < s_samples.size(); ++i)
            m_streams.latest().emit(Event::frame(s_samples[i]));
    }

    static inline test::TemporaryFolder s_encoded;
    static inline std::vector<std::shared_ptr<const streaming::Sample>> s_samples;
    test::FakeClock m_clock;
    test::FakeStreams m_streams;
    test::TemporaryFolder m_folder;
};

TEST_F(ExportQueueTest, ExportsOneAtATimeAndRenamesOnlyAWholeFile)
{
    ExportQueue queue(m_streams.factory(), m_clock);
    const auto first = m_folder.path() / "first.mp4";
    const auto second = m_folder.path() / "second.mp4";
    queue.add("rtsp://nvr/a", "admin", "pw", first, 500ms);
    queue.add("rtsp://nvr/b", "admin", "pw", second, 500ms);
    ASSERT_EQ(m_streams.sources.size(), 1u) << "the second waits";
    EXPECT_EQ(m_streams.latest().options.scale, ExportQueue::kFastest);
    EXPECT_TRUE(queue.isBusy());
    EXPECT_EQ(queue.jobs()[1].text, "Waiting\u2026");

    Event playing = Event::playing(model::VideoCodec::h264);
    playing.scale = "4.000";
    m_streams.latest().emit(playing);
    // Five samples are 0.2 seconds of the 0.5 asked for, so the job must still be running. Its
    // length reads 0:00 because half a second is cut to whole seconds.
    for (std::size_t i = 0; i < 5; ++i)
        m_streams.latest().emit(Event::frame(s_samples[i]));
    m_clock.advance(ExportQueue::kTick);
    EXPECT_EQ(queue.jobs()[0].state, State::running);
    EXPECT_TRUE(queue.jobs()[0].text.ends_with(" of 0:00 \u00B7 4\u00D7")) << queue.jobs()[0].text;
    EXPECT_FALSE(std::filesystem::exists(first)) << "nothing under the name until it is whole";
    EXPECT_EQ(filesIn(m_folder.path()), 1u);

    // Goes on after the five samples already sent; the rest carries the clip past its 500 ms.
    emitAll(5);
    runHops();
    EXPECT_EQ(queue.jobs()[0].state, State::done);
    EXPECT_EQ(queue.jobs()[0].text, "Saved \u201Cfirst.mp4\u201D");
    const auto clip = test::readClip(first);
    ASSERT_TRUE(clip.opened);
    // Half a second of 25 pictures a second, from the first key frame.
    EXPECT_NEAR(static_cast<double>(clip.packets.size()), 13, 1);
    EXPECT_EQ(filesIn(m_folder.path()), 1u) << "no temporary file is left";

    // The second started by itself; cancelling it leaves nothing at all.
    ASSERT_EQ(m_streams.sources.size(), 2u);
    EXPECT_EQ(m_streams.latest().url, "rtsp://nvr/b");
    m_streams.latest().emit(Event::frame(s_samples[0]));
    // The second job had a stream but no file until this first sample: the count was still 1 just
    // before.
    EXPECT_EQ(filesIn(m_folder.path()), 2u);
    queue.cancel(queue.jobs()[1].id);
    EXPECT_TRUE(m_streams.latest().stopped);
    EXPECT_EQ(queue.jobs()[1].state, State::cancelled);
    EXPECT_EQ(filesIn(m_folder.path()), 1u);
    EXPECT_FALSE(std::filesystem::exists(second));
    EXPECT_FALSE(queue.isBusy());
}

TEST_F(ExportQueueTest, AFailureLeavesNoFileAndSaysWhy)
{
    ExportQueue queue(m_streams.factory(), m_clock);
    const auto target = m_folder.path() / "range.mp4";
    queue.add("rtsp://nvr/a", "admin", "pw", target, 10s);
    emitAll();
    m_streams.latest().emit(Event::failed(RTSPError("The recorder closed the connection", true)));
    runHops();
    EXPECT_EQ(queue.jobs()[0].state, State::failed);
    EXPECT_EQ(queue.jobs()[0].text,
              "Couldn't export \u201Crange.mp4\u201D: The recorder closed the connection");
    EXPECT_EQ(filesIn(m_folder.path()), 0u);

    // A folder that is gone: the file cannot even be started.
    queue.add("rtsp://nvr/a", "admin", "pw", m_folder.path() / "gone" / "range.mp4", 10s);
    emitAll();
    runHops();
    EXPECT_EQ(queue.jobs()[1].state, State::failed);
    EXPECT_NE(queue.jobs()[1].text.find("Couldn't save the clip in"), std::string::npos)
        << queue.jobs()[1].text;
}

} // namespace
} // namespace kestrin::window
