// The talk and listen audio back ends against a real sound server (with-sound-server.sh), and
// without one.
#include "ui/QtTalkAudio.h"
#include "streaming/HeardAudio.h"
#include "ui/QtListenAudio.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

namespace kestrin::ui {
namespace {

using namespace std::chrono_literals;

// Packets the microphone handed over, as the talk channel would receive them.
struct Received {
    std::mutex lock;
    std::vector<std::vector<std::int16_t>> packets;
    std::thread::id thread;

    intercom::MicHandler handler()
    {
        return [this](std::span<const std::int16_t> samples) {
            std::lock_guard guard(lock);
            packets.emplace_back(samples.begin(), samples.end());
            thread = std::this_thread::get_id();
        };
    }
    std::size_t count()
    {
        std::lock_guard guard(lock);
        return packets.size();
    }
    bool waitFor(std::size_t n, std::chrono::seconds limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (count() < n && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        return count() >= n;
    }
};

bool silent(const std::vector<std::int16_t>& packet)
{
    return std::all_of(packet.begin(), packet.end(), [](std::int16_t s) { return s == 0; });
}

TEST(QtTalkAudioTest, TheMicrophoneLeavesInTwentyMillisecondPacketsOffTheMainThread)
{
    if (qEnvironmentVariableIsEmpty("PULSE_SERVER") ||
        qEnvironmentVariableIsSet("KESTRIN_NO_SOUND"))
        GTEST_SKIP() << "needs with-sound-server.sh";
    QtTalkAudio audio;
    Received received;
    audio.start(8000, 16000, received.handler());
    ASSERT_TRUE(received.waitFor(25, 10s));
    {
        std::lock_guard guard(received.lock);
        for (const auto& packet : received.packets)
            EXPECT_EQ(packet.size(), 320u); // 20 ms at 16 kHz
        EXPECT_NE(received.thread, std::this_thread::get_id());
        EXPECT_FALSE(silent(received.packets.back())); // the tone
    }

    audio.muted = true;
    const std::size_t mark = received.count();
    ASSERT_TRUE(received.waitFor(mark + 25, 10s));
    {
        std::lock_guard guard(received.lock);
        // A packet or two may have been cut before the switch; the rest is silence.
        EXPECT_TRUE(silent(received.packets.back()));
    }

    // The speaker keeps at most its backlog, whatever a device sends.
    audio.play(std::vector<std::int16_t>(8000 * 10, 100));
    std::vector<std::int16_t> out(8000 * 10);
    EXPECT_LE(audio.takeSpeaker(out.data(), out.size()),
              std::size_t(8000) * QtTalkAudio::kSpeakerBacklogMilliseconds / 1000);

    audio.stop();
    const std::size_t after = received.count();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(received.count(), after);
    audio.stop(); // twice is harmless
    audio.play(std::vector<std::int16_t>(160, 1));
    EXPECT_EQ(audio.takeSpeaker(out.data(), out.size()), 0u); // closed: dropped
}

TEST(QtTalkAudioTest, WithoutASoundServerTheCallSaysSoAndOpensNothing)
{
    // A process of its own, pointed at a server that does not exist: Qt looks for the sound
    // server once per process.
    if (!qEnvironmentVariableIsSet("KESTRIN_NO_SOUND")) GTEST_SKIP() << "runs without sound";
    QtTalkAudio audio;
    Received received;
    try {
        audio.start(8000, 8000, received.handler());
        FAIL() << "started without a sound card";
    } catch (const RTSPError& error) {
        EXPECT_EQ(error.message, "No microphone found on this computer");
        EXPECT_FALSE(error.retryable);
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(received.count(), 0u);
    audio.stop();
}

TEST(QtTalkAudioTest, WithoutASoundServerAListenedTileIsSilentAndTheVideoUnharmed)
{
    if (!qEnvironmentVariableIsSet("KESTRIN_NO_SOUND")) GTEST_SKIP() << "runs without sound";
    QtListenAudio speaker;
    auto heard = std::make_shared<streaming::HeardAudio>();
    heard->reset(1);
    speaker.play(heard, 0.5);
    for (std::uint32_t packet = 0; packet < 20; ++packet) {
        heard->push(1, packet * 160, std::vector<std::int16_t>(160, 1000), 8000);
        std::this_thread::sleep_for(20ms);
    }
    // Nothing took the audio: it waits, bounded, in the tile's buffer.
    EXPECT_EQ(heard->pull(8000).size(), 8000u * 150 / 1000);
    speaker.setVolume(1);
    speaker.stop();
    speaker.stop();
}

} // namespace
} // namespace kestrin::ui

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
