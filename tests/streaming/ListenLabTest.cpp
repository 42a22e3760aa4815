// Listening to a camera of the device lab: the client sets the audio track up only once asked,
// in the session already playing, and what it hears is the camera's own tone.
#include "streaming/RTSPClient.h"

#include "streaming/AudioJitterBuffer.h"
#include "support/LabProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrin::streaming {
namespace {

using namespace std::chrono_literals;
using test::LabProcess;

// What a client's events said, gathered from its session thread.
struct Heard {
    std::mutex lock; // guards everything below
    std::condition_variable changed;
    bool playing = false;
    std::vector<std::int16_t> samples; // through a jitter buffer, as an output would take them
    // Empty until the first heard event, because the buffer needs the rate and only that event
    // brings it.
    std::optional<AudioJitterBuffer> buffer;
    int rate = 0;
    std::optional<std::string> listenFailure;
    std::optional<std::string> failure;
};

// Call this before start(), so that no event is missed. The callback shares ownership of the
// result, which therefore lives as long as either the client's callback or the test still holds
// it.
std::shared_ptr<Heard> watch(RTSPClient& client)
{
    auto heard = std::make_shared<Heard>();
    client.setOnEvent([heard](const RTSPClient::Event& event) {
        {
            std::lock_guard lock(heard->lock);
            using Kind = RTSPClient::Event::Kind;
            if (event.kind == Kind::playing) heard->playing = true;
            if (event.kind == Kind::failed) heard->failure = event.error->message;
            if (event.kind == Kind::listenFailed) heard->listenFailure = event.error->message;
            if (event.kind == Kind::heard) {
                if (!heard->buffer) heard->buffer.emplace(event.rate);
                heard->rate = event.rate;
                heard->buffer->push(event.rtpTimestamp, event.samples);
                // Asking for everything held right after each push empties the buffer, so samples
                // grow as events arrive instead of waiting for a playback clock.
                const auto taken = heard->buffer->pull(heard->buffer->held());
                heard->samples.insert(heard->samples.end(), taken.begin(), taken.end());
            }
        }
        // Notified after the inner block has released the lock, so a woken waiter does not at once
        // block on it.
        heard->changed.notify_all();
    });
    return heard;
}

// Rising zero crossings per second over the last second of `samples`.
int toneOf(const std::vector<std::int16_t>& samples, int rate)
{
    // Less than a second of sound cannot be counted as a frequency, so it gives 0, which fails the
    // tone checks.
    if (rate <= 0 || samples.size() < static_cast<std::size_t>(rate)) return 0;
    int crossings = 0;
    // Starting one past the window's first sample keeps i - 1 inside it. With 16000 samples at
    // 8000 Hz, i runs from 8001 to 15999; with exactly 8000 samples it starts at 1 and never reads
    // before the vector.
    for (auto i = samples.size() - static_cast<std::size_t>(rate) + 1; i < samples.size(); ++i) {
        // Zero counts as the positive side, so a wave that touches zero on its way up is counted
        // once. One rising crossing per cycle makes the count the frequency in hertz.
        if (samples[i - 1] < 0 && samples[i] >= 0) ++crossings;
    }
    return crossings;
}

// Lists the URI of each SETUP in the lab's request log, in log order and whatever its status, so a
// repeated or refused one would show in the count.
std::vector<std::string> setups(LabProcess& lab)
{
    std::vector<std::string> uris;
    const auto log = lab.get("/devices/cam/rtsp");
    for (const auto& request : log["requests"]) {
        if (request["method"] == "SETUP") uris.push_back(request["uri"]);
    }
    return uris;
}

struct Case {
    const char* name;
    const char* device;
    // Samples per second expected in the heard events; it also sets how much sound the test waits
    // for.
    int rate;
    // Frequency in hertz; it must match the tone= option in the device string.
    int tone;
};

class ListenLabTest : public testing::TestWithParam<Case>
{
};

TEST_P(ListenLabTest, HearsTheCamerasToneOnlyOnceAsked)
{
    const auto& c = GetParam();
    LabProcess lab({"--device", std::string("cam=") + c.device});
    const auto& device = lab.device("cam");
    auto client = std::make_shared<RTSPClient>(std::string(device["streams"]["1"]["sub"]),
                                               device["username"], device["password"]);
    const auto heard = watch(*client);
    client->start();
    {
        std::unique_lock lock(heard->lock);
        // The predicate is tested before waiting, so a playing event that came earlier is not
        // missed. The wait releases the lock, which the callback needs to record anything.
        ASSERT_TRUE(heard->changed.wait_for(lock, 20s, [&] { return heard->playing; }));
    }
    // Playing, and no one listens: the audio track is not set up.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(setups(lab).size(), 1u);

    client->setListening(true);
    {
        std::unique_lock lock(heard->lock);
        ASSERT_TRUE(heard->changed.wait_for(lock, 20s, [&] {
            // Two seconds of sound are awaited but toneOf() measures only the last one, which
            // leaves the start out of the count. Either failure ends the wait early, so the checks
            // below report it instead of a timeout.
            return heard->samples.size() >= static_cast<std::size_t>(c.rate) * 2 ||
                   heard->listenFailure.has_value() || heard->failure.has_value();
        }));
        EXPECT_FALSE(heard->listenFailure);
        EXPECT_FALSE(heard->failure);
        EXPECT_EQ(heard->rate, c.rate);
        // Three percent allows 18 crossings either way at 600 Hz and 30 at 1000 Hz. The lock is
        // still held, since the client may go on appending samples.
        EXPECT_NEAR(toneOf(heard->samples, c.rate), c.tone, c.tone * 0.03);
    }
    const auto uris = setups(lab);
    // Asserted rather than expected, because the next line indexes both entries.
    ASSERT_EQ(uris.size(), 2u);
    EXPECT_NE(uris[0], uris[1]);

    // Muted, nothing more is heard; the video goes on.
    client->setListening(false);
    // Gives audio already on its way time to arrive, so the count taken next is final and the
    // following half second can show that it stands still.
    std::this_thread::sleep_for(300ms);
    std::size_t before = 0;
    {
        std::lock_guard lock(heard->lock);
        before = heard->samples.size();
    }
    std::this_thread::sleep_for(500ms);
    {
        std::lock_guard lock(heard->lock);
        EXPECT_EQ(heard->samples.size(), before);
        EXPECT_FALSE(heard->failure);
    }
    client->stop();
    EXPECT_TRUE(client->waitUntilEnded(5s));
}

INSTANTIATE_TEST_SUITE_P(
    Formats, ListenLabTest,
    testing::Values(Case{"pcma", "dahua-camera,audio=pcma,tone=600,fps=5,http=off", 8000, 600},
                    Case{"aac", "hikvision-camera,audio=aac,tone=1000,fps=5,http=off", 16000,
                         1000}),
    [](const auto& param) { return std::string(param.param.name); });

// Listening when the session begins (a tile enlarged while heard, a stream that came back): the
// audio is set up with the video, and one PLAY starts both.
TEST(ListenLabTest, ListeningFromTheStartSetsTheAudioUpWithTheVideo)
{
    LabProcess lab({"--device", "cam=dahua-camera,audio=pcma,tone=600,fps=5,http=off"});
    const auto& device = lab.device("cam");
    auto client = std::make_shared<RTSPClient>(std::string(device["streams"]["1"]["sub"]),
                                               device["username"], device["password"]);
    const auto heard = watch(*client);
    // Set before start(), so the wish to listen is known when the session is set up; the test
    // above sets it only while playing.
    client->setListening(true);
    client->start();
    {
        std::unique_lock lock(heard->lock);
        ASSERT_TRUE(heard->changed.wait_for(lock, 20s, [&] {
            return heard->samples.size() >= 16000 || heard->listenFailure.has_value() ||
                   heard->failure.has_value();
        }));
        EXPECT_FALSE(heard->listenFailure);
        EXPECT_NEAR(toneOf(heard->samples, 8000), 600, 18);
    }
    std::vector<std::string> methods;
    // Read before stop(), so requests sent to end the session cannot enter the list compared
    // below.
    const auto log = lab.get("/devices/cam/rtsp");
    for (const auto& request : log["requests"]) {
        const std::string method = request["method"];
        // The challenge's 401 and the keep-alives are not what this is about.
        if (request["status"] == 200 && method != "GET_PARAMETER" && method != "OPTIONS") {
            methods.push_back(method);
        }
    }
    EXPECT_EQ(methods, (std::vector<std::string>{"DESCRIBE", "SETUP", "SETUP", "PLAY"}));
    client->stop();
    EXPECT_TRUE(client->waitUntilEnded(5s));
}

TEST(ListenLabTest, ACameraWithoutAudioSaysSoAndPlaysOn)
{
    LabProcess lab({"--device", "cam=reolink-camera,fps=5,http=off"});
    const auto& device = lab.device("cam");
    auto client = std::make_shared<RTSPClient>(std::string(device["streams"]["1"]["sub"]),
                                               device["username"], device["password"]);
    const auto heard = watch(*client);
    client->start();
    {
        std::unique_lock lock(heard->lock);
        ASSERT_TRUE(heard->changed.wait_for(lock, 20s, [&] { return heard->playing; }));
    }
    client->setListening(true);
    {
        std::unique_lock lock(heard->lock);
        ASSERT_TRUE(
            heard->changed.wait_for(lock, 10s, [&] { return heard->listenFailure.has_value(); }));
        EXPECT_EQ(*heard->listenFailure, "This camera sends no audio.");
    }
    // A session failure caused by the refused listening could come later than the event, so it
    // gets a second to show.
    std::this_thread::sleep_for(1s);
    {
        std::lock_guard lock(heard->lock);
        EXPECT_FALSE(heard->failure);
    }
    // The single SETUP is the video's: none was sent for audio.
    EXPECT_EQ(setups(lab).size(), 1u);
    EXPECT_GT(client->videoPacketsReceived(), 0u);
    client->stop();
    EXPECT_TRUE(client->waitUntilEnded(5s));
}

} // namespace
} // namespace kestrin::streaming
