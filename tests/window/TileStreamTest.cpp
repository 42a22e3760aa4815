#include "window/TileStream.h"

#include "base/Dispatch.h"
#include "support/FakeClock.h"

#include <gtest/gtest.h>

#include <map>

namespace kestrin::window {
namespace {

using Event = streaming::RTSPClient::Event;

struct FakeSource : StreamSource {
    std::string url, user, password;
    EventHandler handler;
    bool stopped = false;
    void start(EventHandler onEvent) override { handler = std::move(onEvent); }
    void stop() override { stopped = true; }
    // Reports on "its thread" the way the client does; the hop runs in `deliver`.
    void emit(const Event& event) const { handler(event); }
};

std::shared_ptr<const streaming::Sample> sample(bool key)
{
    auto s = std::make_shared<streaming::Sample>();
    s->isKey = key;
    s->data = {0, 0, 0, 1, 0x65};
    return s;
}

// Runs the main-thread hops the stream's events queued.
void runHops()
{
    RunLoop::main().runUntil(std::chrono::steady_clock::now());
}

class TileStreamTest : public ::testing::Test
{
protected:
    TileStreamTest()
    {
        m_tile = std::make_shared<TileStream>(
            [this](const std::string& url, const std::string& user, const std::string& password) {
                auto source = std::make_shared<FakeSource>();
                source->url = url;
                source->user = user;
                source->password = password;
                m_sources.push_back(source);
                return source;
            },
            m_clock, nullptr);
        m_tile->onEnded = [this](const RTSPError& error) { m_ended.push_back(error); };
        m_tile->onFirstFrame = [this] { ++m_firstFrames; };
    }

    FakeSource& latest() { return *m_sources.back(); }

    test::FakeClock m_clock;
    std::shared_ptr<TileStream> m_tile;
    std::vector<std::shared_ptr<FakeSource>> m_sources;
    std::vector<RTSPError> m_ended;
    int m_firstFrames = 0;
};

TEST_F(TileStreamTest, SameKeyNeverReconnects)
{
    struct Step {
        std::string url, user, password;
    };
    struct Case {
        const char* name;
        std::vector<Step> plays;
        std::size_t connections;
    };
    const Case cases[] = {
        {"same thrice",
         {{"rtsp://a/1", "u", "p"}, {"rtsp://a/1", "u", "p"}, {"rtsp://a/1", "u", "p"}},
         1},
        {"password changed", {{"rtsp://a/1", "u", "p"}, {"rtsp://a/1", "u", "q"}}, 2},
        {"user changed", {{"rtsp://a/1", "u", "p"}, {"rtsp://a/1", "v", "p"}}, 2},
        {"address changed and back",
         {{"rtsp://a/1", "u", "p"}, {"rtsp://a/2", "u", "p"}, {"rtsp://a/1", "u", "p"}},
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_tile->stopStream();
        m_sources.clear();
        for (const Step& step : c.plays)
            m_tile->play(step.url, step.user, step.password);
        EXPECT_EQ(m_sources.size(), c.connections);
        for (std::size_t i = 0; i + 1 < m_sources.size(); ++i)
            EXPECT_TRUE(m_sources[i]->stopped);
        EXPECT_FALSE(latest().stopped);
        EXPECT_EQ(latest().password, c.plays.back().password);
    }
}

TEST_F(TileStreamTest, EventsSetTheStatusLine)
{
    m_tile->play("rtsp://cam/1", "admin", "pw");
    EXPECT_EQ(m_tile->status(), (TileStatus{"Connecting…", StatusTone::normal, true}));
    latest().emit(Event::connecting());
    latest().emit(Event::playing(model::VideoCodec::h264));
    runHops();
    EXPECT_EQ(m_tile->status(), (TileStatus{"Waiting for video…", StatusTone::normal, true}));
    EXPECT_FALSE(m_tile->hasVideo());

    latest().emit(Event::frame(sample(true)));
    latest().emit(Event::frame(sample(false)));
    runHops();
    EXPECT_FALSE(m_tile->status().visible);
    EXPECT_TRUE(m_tile->hasVideo());
    EXPECT_EQ(m_firstFrames, 1);
    EXPECT_EQ(m_tile->keptSamples().size(), 2u);

    latest().emit(Event::audio({1, 2}));
    latest().emit(Event::talkReady());
    runHops();
    EXPECT_FALSE(m_tile->status().visible);
}

TEST_F(TileStreamTest, FailuresRetryOrStayAccordingToTheError)
{
    struct Case {
        const char* name;
        bool retryable;
        bool autoRetry;
        TileStatus status; // after the failure
        bool retryScheduled;
        bool ended;
    };
    const Case cases[] = {
        {"network error",
         true,
         true,
         {"Connection refused – check the RTSP port\nRetrying…", StatusTone::warning, true},
         true,
         false},
        {"wrong password",
         false,
         true,
         {"Connection refused – check the RTSP port", StatusTone::warning, true},
         false,
         false},
        {"playback tile",
         true,
         false,
         {"Waiting for video…", StatusTone::normal, true},
         false,
         true},
        {"playback tile, wrong password",
         false,
         false,
         {"Waiting for video…", StatusTone::normal, true},
         false,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_tile->stopStream();
        m_sources.clear();
        m_ended.clear();
        m_tile->autoRetry = c.autoRetry;
        m_tile->play("rtsp://cam/1", "admin", "pw");
        latest().emit(Event::playing(model::VideoCodec::h264));
        latest().emit(
            Event::failed(RTSPError("Connection refused – check the RTSP port", c.retryable)));
        runHops();
        EXPECT_EQ(m_tile->status(), c.status);
        EXPECT_TRUE(latest().stopped);
        EXPECT_FALSE(m_tile->hasVideo());
        EXPECT_EQ(m_clock.nextDelay().has_value(), c.retryScheduled);
        if (c.retryScheduled) {
            EXPECT_EQ(*m_clock.nextDelay(), std::chrono::seconds(5));
        }
        ASSERT_EQ(m_ended.size(), c.ended ? 1u : 0u);
        // The playback window tells a recording's end from a failure that would recur.
        if (c.ended) {
            EXPECT_EQ(m_ended[0].retryable, c.retryable);
        }
        // The key stays: the same play during the wait starts nothing, the retry does.
        m_tile->play("rtsp://cam/1", "admin", "pw");
        EXPECT_EQ(m_sources.size(), 1u);
        m_clock.fireNext();
        EXPECT_EQ(m_sources.size(), c.retryScheduled ? 2u : 1u);
    }
}

TEST_F(TileStreamTest, RetryAfterFiveSecondsForeverUntilStopped)
{
    m_tile->play("rtsp://cam/1", "admin", "pw");
    for (int attempt = 0; attempt < 3; ++attempt) {
        latest().emit(Event::failed(RTSPError("Connection timed out", true)));
        runHops();
        ASSERT_TRUE(m_clock.nextDelay());
        m_clock.fireNext();
        EXPECT_EQ(m_tile->status(), (TileStatus{"Connecting…", StatusTone::normal, true}));
    }
    EXPECT_EQ(m_sources.size(), 4u);

    latest().emit(Event::failed(RTSPError("Connection timed out", true)));
    runHops();
    m_tile->stopStream();
    EXPECT_FALSE(m_clock.nextDelay());
    EXPECT_FALSE(m_tile->isRetryPending());
    m_clock.fireNext();
    EXPECT_EQ(m_sources.size(), 4u);
}

// A frame or a failure still on its way from a stream the tile has replaced must not touch
// the new stream's status, picture or snapshot buffer.
TEST_F(TileStreamTest, EventsOfAReplacedStreamAreIgnored)
{
    m_tile->play("rtsp://old/1", "admin", "pw");
    auto old = m_sources.back();
    old->emit(Event::frame(sample(true)));
    runHops();
    ASSERT_EQ(m_tile->keptSamples().size(), 1u);

    m_tile->play("rtsp://new/1", "admin", "pw");
    EXPECT_TRUE(m_tile->keptSamples().empty());
    old->emit(Event::frame(sample(true)));
    old->emit(Event::failed(RTSPError("Connection reset", true)));
    runHops();
    EXPECT_TRUE(m_tile->keptSamples().empty());
    EXPECT_EQ(m_tile->status(), (TileStatus{"Connecting…", StatusTone::normal, true}));
    EXPECT_FALSE(m_clock.nextDelay());

    // After a stop, a late frame cannot refill the buffer either.
    m_tile->stopStream();
    m_sources.back()->emit(Event::frame(sample(true)));
    EXPECT_TRUE(m_tile->keptSamples().empty());
}

TEST_F(TileStreamTest, ADestroyedTileIgnoresLateEvents)
{
    m_tile->play("rtsp://cam/1", "admin", "pw");
    auto source = m_sources.back();
    source->emit(Event::playing(model::VideoCodec::h264));
    m_tile.reset();
    EXPECT_TRUE(source->stopped);
    runHops(); // must not touch the destroyed tile
    source->emit(Event::frame(sample(true)));
    runHops();
}

TEST(GOPBufferTest, KeepsOneGroupFromAKeyFrameOfTheCurrentStream)
{
    auto key = sample(true);
    auto delta = sample(false);
    struct Case {
        const char* name;
        std::vector<std::pair<std::uint64_t, bool>> appends; // generation, key
        std::size_t kept;
    };
    std::vector<std::pair<std::uint64_t, bool>> overflow{{1, true}};
    for (int i = 0; i < 700; ++i)
        overflow.push_back({1, false});
    const Case cases[] = {
        {"nothing before a key frame", {{1, false}, {1, false}}, 0},
        {"key frame and what follows", {{1, false}, {1, true}, {1, false}, {1, false}}, 3},
        {"a key frame starts afresh", {{1, true}, {1, false}, {1, true}}, 1},
        {"other generations refused", {{0, true}, {2, true}, {1, true}, {2, false}}, 1},
        {"at most 600", overflow, 600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GOPBuffer gop;
        gop.reset(1);
        for (auto [generation, isKey] : c.appends)
            gop.append(generation, isKey ? key : delta);
        const auto kept = gop.copy();
        EXPECT_EQ(kept.size(), c.kept);
        if (!kept.empty()) {
            EXPECT_TRUE(kept.front()->isKey);
        }
        gop.reset(2);
        EXPECT_TRUE(gop.copy().empty());
    }
}

TEST(GOPBufferTest, BoundsTheGroupByBytesUntilTheNextKeyFrame)
{
    // P frames padded with filler to 15 MiB each: legal, and without a byte bound 600 of them
    // would be kept.
    auto padded = std::make_shared<streaming::Sample>();
    padded->data.assign(15 * 1024 * 1024, 0);
    auto small = sample(false);
    GOPBuffer gop;
    gop.reset(1);
    gop.append(1, sample(true));
    for (int i = 0; i < 10; ++i)
        gop.append(1, padded);
    gop.append(1, small); // would follow a gap: not kept either
    auto kept = gop.copy();
    ASSERT_EQ(kept.size(), 1u + GOPBuffer::kMaximumBytes / padded->data.size());
    std::size_t bytes = 0;
    for (const auto& s : kept)
        bytes += s->data.size();
    EXPECT_LE(bytes, GOPBuffer::kMaximumBytes);
    EXPECT_EQ(kept.back(), padded);

    gop.append(1, sample(true));
    gop.append(1, small);
    EXPECT_EQ(gop.copy().size(), 2u);
}

} // namespace
} // namespace kestrin::window
