/*
 * Exercises a single TileStream against fake sources and a fake clock: when it connects, what its
 * status line says, when it retries and which late events it ignores. Calling play opens a source
 * unless the address and login are the ones in use, and events from that source then change the
 * status through the main loop. Samples go into the snapshot buffer during the emit, so buffer
 * checks need no hop. The fixture shares the tile and the list of sources, so a test that loops
 * over cases must stop the stream and clear the list first.
 */
#include "window/TileStream.h"

#include "base/Dispatch.h"
#include "support/FakeClock.h"
#include "support/FakeStreamSource.h"

#include <gtest/gtest.h>

#include <map>

namespace kestrin::window {
namespace {

using Event = streaming::RTSPClient::Event;

using FakeSource = test::FakeStreamSource;

// Both kinds carry the same bytes; isKey is the one thing that differs between them.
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
    // Retries are timed by m_clock and not by this loop, so running the hops after a failure
    // schedules a retry but does not carry it out.
    RunLoop::main().runUntil(std::chrono::steady_clock::now());
}

class TileStreamTest : public ::testing::Test
{
protected:
    TileStreamTest()
    {
        m_tile = std::make_shared<TileStream>(m_streams.factory(), m_clock, nullptr);
        // Both callbacks write to the fixture, so a test can count ends and first frames without
        // an owner object.
        m_tile->onEnded = [this](const RTSPError& error) { m_ended.push_back(error); };
        m_tile->onFirstFrame = [this] { ++m_firstFrames; };
    }

    // Needs at least one play since the list was last cleared. Look it up again after a play or a
    // retry, because a new source then takes the last place.
    FakeSource& latest() { return *m_sources.back(); }

    // The clock and the streams are declared before the tile that is built on them, so they are
    // destroyed after it.
    test::FakeClock m_clock;
    test::FakeStreams m_streams;
    // An alias and not a copy: clearing it clears the list of the fake streams, and it has to be
    // declared after the object it refers to.
    std::vector<std::shared_ptr<FakeSource>>& m_sources = m_streams.sources;
    std::shared_ptr<TileStream> m_tile;
    std::vector<RTSPError> m_ended;
    int m_firstFrames = 0;
};

// Address, user and password together decide whether play connects. A change in any of the three
// replaces the stream, and an identical call does nothing.
TEST_F(TileStreamTest, SameKeyNeverReconnects)
{
    struct Step {
        std::string url, user, password;
    };
    struct Case {
        const char* name;
        std::vector<Step> plays;
        // The number of sources opened in total. Going from a/1 to a/2 and back gives 3, because
        // just the current stream is compared and a former one is not taken up again.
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
        // Makes the tile forget its key. The first case ends on the address and login the second
        // one starts with, so without the stop that first play would connect nothing and the count
        // would be one short.
        m_tile->stopStream();
        m_sources.clear();
        for (const Step& step : c.plays)
            m_tile->play(step.url, step.user, step.password);
        EXPECT_EQ(m_sources.size(), c.connections);
        // Checks all sources but the last. Writing i + 1 < size() keeps the bound right for an
        // empty list, where size() - 1 would wrap around.
        for (std::size_t i = 0; i + 1 < m_sources.size(); ++i)
            EXPECT_TRUE(m_sources[i]->stopped);
        EXPECT_FALSE(latest().stopped);
        EXPECT_EQ(latest().password, c.plays.back().password);
    }
}

TEST_F(TileStreamTest, EventsSetTheStatusLine)
{
    m_tile->play("rtsp://cam/1", "admin", "pw");
    // Set by play itself, before any event or hop.
    EXPECT_EQ(m_tile->status(), (TileStatus{"Connecting…", StatusTone::normal, true}));
    latest().emit(Event::connecting());
    latest().emit(Event::playing(model::VideoCodec::h264));
    runHops();
    EXPECT_EQ(m_tile->status(), (TileStatus{"Waiting for video…", StatusTone::normal, true}));
    EXPECT_FALSE(m_tile->hasVideo());

    // Two frames, a key frame and one that depends on it. Both are kept for snapshots, but the
    // first-frame callback is expected once.
    latest().emit(Event::frame(sample(true)));
    latest().emit(Event::frame(sample(false)));
    runHops();
    EXPECT_FALSE(m_tile->status().visible);
    EXPECT_TRUE(m_tile->hasVideo());
    EXPECT_EQ(m_firstFrames, 1);
    EXPECT_EQ(m_tile->keptSamples().size(), 2u);

    // Sound and talk events must leave the hidden status line alone, since the picture is still
    // running.
    latest().emit(Event::audio({1, 2}));
    latest().emit(Event::talkReady());
    runHops();
    EXPECT_FALSE(m_tile->status().visible);
}

// Two switches decide the outcome. With autoRetry on, the status shows the error, and a retryable
// one also schedules an attempt; with it off, the status stays as it was and onEnded gets the
// error, retryable or not.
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
        // The cases use the same address and login, so the key and any running stream of the case
        // before have to go, or play would open nothing.
        m_tile->stopStream();
        m_sources.clear();
        m_ended.clear();
        m_tile->autoRetry = c.autoRetry;
        m_tile->play("rtsp://cam/1", "admin", "pw");
        // Puts "Waiting for video…" in the status first. The playback cases expect exactly that
        // text afterwards, which shows that the failure did not touch it.
        latest().emit(Event::playing(model::VideoCodec::h264));
        latest().emit(
            Event::failed(RTSPError("Connection refused – check the RTSP port", c.retryable)));
        runHops();
        EXPECT_EQ(m_tile->status(), c.status);
        // The failed source is shut down in all four cases, even where no other one follows.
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
        // Where no retry was scheduled there is nothing to fire, and the count stays at one.
        m_clock.fireNext();
        EXPECT_EQ(m_sources.size(), c.retryScheduled ? 2u : 1u);
    }
}

TEST_F(TileStreamTest, RetryAfterFiveSecondsForeverUntilStopped)
{
    m_tile->play("rtsp://cam/1", "admin", "pw");
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Fetched anew in each round, because the retry before it has put another source at the
        // end of the list.
        latest().emit(Event::failed(RTSPError("Connection timed out", true)));
        runHops();
        ASSERT_TRUE(m_clock.nextDelay());
        m_clock.fireNext();
        EXPECT_EQ(m_tile->status(), (TileStatus{"Connecting…", StatusTone::normal, true}));
    }
    // The first connection plus three retries.
    EXPECT_EQ(m_sources.size(), 4u);

    latest().emit(Event::failed(RTSPError("Connection timed out", true)));
    runHops();
    m_tile->stopStream();
    // Stopping during the wait removes the timer itself. Firing the clock afterwards confirms that
    // no attempt is left over.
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
    // A shared pointer of its own keeps the replaced source alive, so that it can still emit once
    // the tile has moved on.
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
    // The old stream's failure was retryable. Had it been accepted, a retry would now be waiting
    // and would disturb the new stream.
    EXPECT_FALSE(m_clock.nextDelay());

    // After a stop, a late frame cannot refill the buffer either.
    m_tile->stopStream();
    // No hop follows on purpose: the buffer is filled during the emit, so a late frame that got
    // through would be visible right away.
    m_sources.back()->emit(Event::frame(sample(true)));
    EXPECT_TRUE(m_tile->keptSamples().empty());
}

TEST_F(TileStreamTest, ADestroyedTileIgnoresLateEvents)
{
    m_tile->play("rtsp://cam/1", "admin", "pw");
    auto source = m_sources.back();
    // Queues a hop and leaves it there, so that the tile is destroyed while an event for it is on
    // its way.
    source->emit(Event::playing(model::VideoCodec::h264));
    m_tile.reset();
    // Destruction stops the source without an explicit stopStream.
    EXPECT_TRUE(source->stopped);
    runHops(); // must not touch the destroyed tile
    // The second route: an event emitted after the tile is gone, as opposed to one queued before.
    source->emit(Event::frame(sample(true)));
    runHops();
}

TEST_F(TileStreamTest, ADeviceThatTakesAudioOnlyWithTheVideoGetsOneNewSession)
{
    m_tile->play("rtsp://cam/1", "admin", "pw");
    m_tile->setListening(true);
    Event playing = Event::playing(model::VideoCodec::h264);
    playing.listenOffer = streaming::ListenOffer::supported;
    latest().emit(playing);
    Event refused = Event::listenFailed(
        RTSPError("The camera refused to send its audio (RTSP status 459).", false));
    // This flag turns a refusal into a request to connect again. The first time, the tile does
    // that in place of showing the error.
    refused.newSession = true;
    latest().emit(refused);
    runHops();
    // Started again, listening from the start, and nothing said yet.
    ASSERT_EQ(m_sources.size(), 2u);
    EXPECT_TRUE(m_sources[0]->stopped);
    // The wish to listen survives the restart, so the new source asks for sound from its
    // beginning.
    EXPECT_TRUE(latest().listening);
    EXPECT_EQ(latest().url, "rtsp://cam/1");
    EXPECT_TRUE(m_tile->audioNote().empty());

    // Refused again: said, and not tried a third time.
    latest().emit(playing);
    // The same refusal on the second source. The one new session has been used up, so it becomes a
    // note; a restart each time would loop for as long as the device refuses.
    latest().emit(refused);
    runHops();
    EXPECT_EQ(m_sources.size(), 2u);
    EXPECT_EQ(m_tile->audioNote(), "The camera refused to send its audio (RTSP status 459).");
    EXPECT_EQ(m_tile->status().text, TileStream::kWaitingForVideo);
}

} // namespace
} // namespace kestrin::window
