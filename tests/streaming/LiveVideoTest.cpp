#include "streaming/LiveVideo.h"

#include "streaming/VideoSink.h"
#include "support/EncodedStream.h"
#include "support/FakeStreamSource.h"
#include "support/Fixtures.h"
#include "support/ScriptedCamera.h"

extern "C" {
#include <libavutil/log.h>
}

#include <gtest/gtest.h>

#include <algorithm>

namespace kestrin::streaming {
namespace {

using Event = LiveVideo::Event;
using Kind = Event::Kind;

void runHops()
{
    RunLoop::main().runUntil(std::chrono::steady_clock::now());
}

class LiveVideoTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { av_log_set_level(AV_LOG_QUIET); }

    LiveVideoTest()
    {
        m_sink->setTargetSize(64, 48);
        m_video = std::make_unique<LiveVideo>(m_streams.factory(), m_sink);
        m_video->onEvent = [this](const Event& event) { m_events.push_back(event.kind); };
    }

    const std::vector<std::shared_ptr<const Sample>>& samples()
    {
        if (m_samples.empty()) {
            test::StreamRecipe recipe;
            recipe.frames = 3;
            m_samples = test::assembledSamples(recipe, m_folder.path());
        }
        return m_samples;
    }
    void emitFrames(test::FakeStreamSource& source)
    {
        for (const auto& sample : samples())
            source.emit(Event::frame(sample));
    }

    test::TemporaryFolder m_folder;
    std::vector<std::shared_ptr<const Sample>> m_samples;
    test::FakeStreams m_streams;
    std::shared_ptr<VideoSink> m_sink = std::make_shared<VideoSink>();
    std::unique_ptr<LiveVideo> m_video;
    std::vector<Kind> m_events;
};

// Pictures and kept samples go straight from the stream's thread to the sink and the group;
// a frame still in flight from the stream that was replaced reaches neither.
TEST_F(LiveVideoTest, EachStreamIsAGenerationOfItsOwn)
{
    ASSERT_TRUE(m_video->start("rtsp://old/1", "u", "p"));
    auto old = m_streams.sources.back();
    emitFrames(*old);
    EXPECT_NE(m_sink->acquire(), nullptr);
    EXPECT_EQ(m_video->keptSamples().size(), samples().size());

    ASSERT_TRUE(m_video->start("rtsp://new/1", "u", "p"));
    EXPECT_TRUE(old->stopped);
    EXPECT_EQ(m_sink->acquire(), nullptr);
    EXPECT_TRUE(m_video->keptSamples().empty());
    emitFrames(*old);
    EXPECT_EQ(m_sink->acquire(), nullptr);
    EXPECT_TRUE(m_video->keptSamples().empty());

    emitFrames(m_streams.latest());
    EXPECT_NE(m_sink->acquire(), nullptr);
    EXPECT_EQ(m_video->keptSamples().size(), samples().size());
}

TEST_F(LiveVideoTest, OnlyTheFirstFrameOfAStreamReachesTheMainThread)
{
    m_video->start("rtsp://cam/1", "u", "p");
    m_streams.latest().emit(Event::playing(model::VideoCodec::h264));
    emitFrames(m_streams.latest());
    EXPECT_TRUE(m_events.empty()); // nothing runs before the main thread does
    runHops();
    EXPECT_EQ(m_events, (std::vector<Kind>{Kind::playing, Kind::frame}));

    m_video->start("rtsp://cam/1", "u", "p");
    emitFrames(m_streams.latest());
    runHops();
    EXPECT_EQ(m_events, (std::vector<Kind>{Kind::playing, Kind::frame, Kind::frame}));
}

TEST_F(LiveVideoTest, WhatStopAndClearKeep)
{
    struct Case {
        const char* name;
        std::function<void(LiveVideo&)> end;
        bool keepsPicture;
        bool keepsSamples;
    };
    const Case cases[] = {
        {"stop", [](LiveVideo& video) { video.stop(); }, true, true},
        {"clear keeping samples", [](LiveVideo& video) { video.clear(true); }, false, true},
        {"clear", [](LiveVideo& video) { video.clear(); }, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_events.clear();
        m_video->start("rtsp://cam/1", "u", "p");
        auto& source = m_streams.latest();
        emitFrames(source);
        m_sink->acquire();
        source.emit(Event::failed(RTSPError("Connection reset", true)));
        c.end(*m_video);
        EXPECT_TRUE(source.stopped);
        EXPECT_FALSE(m_video->isRunning());
        // The failure was queued before the end: it is dropped, and so is the first frame.
        runHops();
        EXPECT_TRUE(m_events.empty());
        EXPECT_EQ(m_sink->acquire() != nullptr, c.keepsPicture);
        EXPECT_EQ(m_video->keptSamples().size(), c.keepsSamples ? samples().size() : 0u);
    }
}

TEST_F(LiveVideoTest, ReportsQueuedForAVideoThatIsGoneAreDropped)
{
    int reports = 0;
    m_video->onEvent = [&reports](const Event&) { ++reports; };
    m_video->start("rtsp://cam/1", "u", "p");
    auto source = m_streams.sources.back();
    source->emit(Event::playing(model::VideoCodec::h264));
    m_video.reset();
    EXPECT_TRUE(source->stopped);
    runHops();
    EXPECT_EQ(reports, 0);
}

TEST_F(LiveVideoTest, ListeningHoldsAcrossStreamsAndMutingEmptiesTheAudio)
{
    m_video->setListening(true);
    ASSERT_TRUE(m_video->start("rtsp://cam/1", "", ""));
    auto& first = m_streams.latest();
    EXPECT_TRUE(first.listening);

    // Heard audio reaches the buffer on the stream's thread, with no hop to the main thread.
    first.emit(Event::heard(std::vector<std::int16_t>(160, 7), 1000, 8000));
    EXPECT_EQ(m_video->heardAudio()->rate(), 8000);
    EXPECT_EQ(m_video->heardAudio()->pull(1000), std::vector<std::int16_t>(160, 7));
    runHops();
    EXPECT_TRUE(m_events.empty());

    // A new stream listens too, and a late packet of the old one is not heard.
    ASSERT_TRUE(m_video->start("rtsp://cam/2", "", ""));
    auto& second = m_streams.latest();
    EXPECT_TRUE(second.listening);
    first.emit(Event::heard(std::vector<std::int16_t>(160, 1), 1160, 8000));
    EXPECT_TRUE(m_video->heardAudio()->pull(1000).empty());
    second.emit(Event::heard(std::vector<std::int16_t>(160, 2), 50, 8000));

    // Muting: the stream is told, and what was held goes at once.
    m_video->setListening(false);
    EXPECT_FALSE(second.listening);
    EXPECT_TRUE(m_video->heardAudio()->pull(1000).empty());
    ASSERT_TRUE(m_video->start("rtsp://cam/3", "", ""));
    EXPECT_FALSE(m_streams.latest().listening);

    // Its failure to play audio is a report like the others, on the main thread.
    m_streams.latest().emit(
        Event::listenFailed(RTSPError(std::string(ListenAudio::kUnsupported), false)));
    runHops();
    EXPECT_EQ(m_events, std::vector<Kind>{Kind::listenFailed});
}

TEST(HeardAudioTest, ARateChangeStartsAfreshAndOtherGenerationsAreDropped)
{
    HeardAudio heard;
    heard.reset(3);
    heard.push(2, 0, std::vector<std::int16_t>(10, 1), 8000);
    EXPECT_EQ(heard.rate(), 0);
    heard.push(3, 0, std::vector<std::int16_t>(10, 1), 8000);
    heard.push(3, 0, std::vector<std::int16_t>(10, 2), 16000);
    EXPECT_EQ(heard.rate(), 16000);
    EXPECT_EQ(heard.pull(100), std::vector<std::int16_t>(10, 2));
    // Bounded as its jitter buffer is: 150 ms at the rate.
    for (std::uint32_t t = 0; t < 16000; t += 320)
        heard.push(3, t, std::vector<std::int16_t>(320, 3), 16000);
    EXPECT_EQ(heard.pull(100000).size(), 2400u);
}

TEST_F(LiveVideoTest, NoStreamWithoutAFactoryOrASource)
{
    LiveVideo none({}, m_sink);
    EXPECT_FALSE(none.start("rtsp://cam/1", "u", "p"));
    EXPECT_FALSE(none.isRunning());
    LiveVideo refused([](const std::string&, const std::string&, const std::string&,
                         const StreamOptions&) { return std::shared_ptr<StreamSource>(); },
                      nullptr);
    EXPECT_FALSE(refused.start("rtsp://cam/1", "u", "p"));
}

// The RTSP client's own thread feeds the sink and the kept group while the main thread reads
// them; after a stop, nothing more arrives.
TEST_F(LiveVideoTest, PlaysAScriptedCameraOverTheRTSPClient)
{
    using namespace std::chrono_literals;
    test::StreamRecipe recipe;
    recipe.frames = 12;
    recipe.keyInterval = 30;
    const auto stream = test::encodeStream(recipe, m_folder.path());
    ASSERT_FALSE(stream.packets.empty());
    test::CameraScript script;
    for (const auto& packet : stream.packets)
        script.media.push_back(test::interleaved(0, packet));
    script.keepOpen = 1s;
    test::ScriptedPeer peer(test::cameraScript(script, std::make_shared<test::CameraLog>()));

    LiveVideo video(rtspStreamFactory(), m_sink);
    std::vector<Kind> events;
    video.onEvent = [&events](const Event& event) { events.push_back(event.kind); };
    ASSERT_TRUE(video.start(peer.url(), "", ""));
    const bool played = RunLoop::main().runUntil([&] { return video.keptSamples().size() == 12; },
                                                 std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(played) << video.keptSamples().size();
    RunLoop::main().runUntil(std::chrono::steady_clock::now() + 100ms);
    EXPECT_NE(std::find(events.begin(), events.end(), Kind::playing), events.end());
    EXPECT_EQ(std::count(events.begin(), events.end(), Kind::frame), 1);
    EXPECT_NE(m_sink->acquire(), nullptr);

    video.stop();
    const auto reported = events.size();
    RunLoop::main().runUntil(std::chrono::steady_clock::now() + 200ms);
    EXPECT_EQ(events.size(), reported);
    EXPECT_EQ(video.keptSamples().size(), 12u);
}

} // namespace
} // namespace kestrin::streaming
