/*
 * Runs a talk call from start to hang-up without a network or sound card. Tests feed events into a
 * fake channel; the session reacts by opening or closing a fake audio device and by reporting
 * phases, which the fixture collects in order. Ready and failed events take effect through the
 * main loop, so tests call runMainTasks before they check the result, while audio passes through
 * at once. The last tests cover cutting microphone input into 20 ms packets, converting sample
 * format and rate, and building the talk address.
 */
#include "intercom/AudioResampler.h"
#include "intercom/TalkSession.h"

#include "base/Dispatch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace kestrin::intercom {
namespace {

using Event = streaming::RTSPClient::Event;
using Phase = TalkSession::Phase;

// Gives the main loop a deadline of the current moment, so queued work can run without the test
// waiting for later timers. What the session posts to the main thread stays invisible to a test
// until this is called.
void runMainTasks()
{
    RunLoop::main().runUntil(std::chrono::steady_clock::now());
}

// Keeps the session's event handler so that a test can raise events itself. An empty handler
// doubles as the sign that the channel is closed: start stores it and stop clears it, and tests
// check it after a hang-up or a failure.
struct ScriptedChannel final : TalkChannel {
    streaming::RTSPClient::EventHandler handler;
    int starts = 0;
    int stops = 0;
    int in = 8000;
    int out = 8000;
    std::vector<std::size_t> sent;

    void start(streaming::RTSPClient::EventHandler onEvent) override
    {
        ++starts;
        handler = std::move(onEvent);
    }
    void stop() override
    {
        ++stops;
        handler = {};
    }
    void send(std::span<const std::int16_t> samples) override { sent.push_back(samples.size()); }
    int inRate() const override { return in; }
    int outRate() const override { return out; }
    void deliver(const Event& event)
    {
        if (handler) handler(event);
    }
};

struct RecordingAudio final : TalkAudio {
    std::optional<std::pair<int, int>> startedWith;
    MicHandler mic;
    bool open = false;
    std::optional<std::string> failWith;
    std::size_t played = 0;

    void start(int speakerRate, int micRate, MicHandler onMic) override
    {
        // Throws before anything is recorded, so after a failed start startedWith stays empty and
        // open stays false.
        if (failWith) throw RTSPError(*failWith, false);
        startedWith = {speakerRate, micRate};
        mic = std::move(onMic);
        open = true;
    }
    void play(std::span<const std::int16_t> samples) override { played += samples.size(); }
    void stop() override
    {
        open = false;
        mic = {};
    }
};

struct Access final : MicrophoneAccess {
    State now = State::granted;
    std::function<void(bool)> pending;
    State state() override { return now; }
    void request(std::function<void(bool)> answer) override { pending = std::move(answer); }
};

class TalkSessionTest : public ::testing::Test
{
protected:
    // The main loop is shared by the whole process, so work left queued by an earlier test is run
    // off before this one counts anything.
    void SetUp() override { runMainTasks(); }

    std::shared_ptr<TalkSession> make()
    {
        auto session = std::make_shared<TalkSession>("VTO", channel, audio, access);
        // The callback holds a bare pointer to the fixture, so a session must not report after its
        // test has ended. Sessions made by one test append to the same list.
        session->onState = [this](const TalkSession::State& state) { states.push_back(state); };
        return session;
    }
    std::vector<Phase> phases() const
    {
        std::vector<Phase> list;
        for (const auto& state : states)
            list.push_back(state.phase);
        return list;
    }

    std::shared_ptr<ScriptedChannel> channel = std::make_shared<ScriptedChannel>();
    std::shared_ptr<RecordingAudio> audio = std::make_shared<RecordingAudio>();
    std::shared_ptr<Access> access = std::make_shared<Access>();
    std::vector<TalkSession::State> states;
};

TEST_F(TalkSessionTest, ACallConnectsTalksSendsTheMicrophoneAndHangsUp)
{
    auto session = make();
    channel->in = 16000;
    session->start();
    ASSERT_EQ(channel->starts, 1);
    // start has already reported the connecting phase, so this event must not add a second one.
    channel->deliver(Event::connecting());
    channel->deliver(Event::audio({1, 2, 3})); // before the speaker opens: the audio drops it
    channel->deliver(Event::talkReady());
    EXPECT_EQ(phases(), std::vector<Phase>{Phase::connecting}); // the hop waits for the main loop
    runMainTasks();
    EXPECT_EQ(phases(), (std::vector<Phase>{Phase::connecting, Phase::talking}));
    // The speaker runs at the channel's incoming rate and the microphone at its outgoing rate, so
    // the pair is in = 16000, then out = 8000.
    EXPECT_EQ(audio->startedWith, (std::pair<int, int>{16000, 8000}));

    const std::vector<std::int16_t> packet(160, 7);
    audio->mic(packet);
    EXPECT_EQ(channel->sent, std::vector<std::size_t>{160});
    channel->deliver(Event::audio(std::vector<std::int16_t>(320, 1)));
    // 3 samples from before the call was ready plus 320 now; the fake counts both, open or not.
    EXPECT_EQ(audio->played, 323u);

    session->setMuted(true);
    EXPECT_TRUE(audio->muted);
    session->stop();
    session->stop();
    EXPECT_FALSE(audio->open);
    EXPECT_FALSE(channel->handler);
    EXPECT_EQ(phases(), (std::vector<Phase>{Phase::connecting, Phase::talking, Phase::ended}));
}

TEST_F(TalkSessionTest, AHangUpBeforeTheQueuedReadyNeverOpensTheMicrophone)
{
    auto session = make();
    session->start();
    channel->deliver(Event::talkReady()); // queued for the main thread
    session->stop();
    // The ready event is still queued when stop runs. When its turn comes it must notice that the
    // call is over, or the microphone would open after the user hung up.
    runMainTasks();
    EXPECT_FALSE(audio->startedWith);
    EXPECT_EQ(phases(), (std::vector<Phase>{Phase::connecting, Phase::ended}));
}

TEST_F(TalkSessionTest, FailuresReportTheirSentenceAndLeaveNothingOpen)
{
    {
        SCOPED_TRACE("the device refuses the talk channel");
        auto session = make();
        session->start();
        channel->deliver(Event::failed(RTSPError("This device doesn't offer a talk channel "
                                                 "(two-way audio may be disabled in its settings)",
                                                 false)));
        runMainTasks();
        ASSERT_EQ(states.size(), 2u);
        EXPECT_EQ(states[1], (TalkSession::State{Phase::failed,
                                                 "This device doesn't offer a talk channel "
                                                 "(two-way audio may be disabled in its settings)"}));
        EXPECT_FALSE(audio->startedWith);
        EXPECT_FALSE(channel->handler);
    }
    {
        SCOPED_TRACE("the sound card cannot open");
        states.clear();
        // The channel connects normally this time and the failure comes from audio->start, so the
        // session has to turn the exception into a failed state and close the channel that is
        // already open.
        audio->failWith = TalkSession::kNoMicrophone;
        auto session = make();
        session->start();
        channel->deliver(Event::talkReady());
        runMainTasks();
        EXPECT_EQ(phases(), (std::vector<Phase>{Phase::connecting, Phase::failed}));
        EXPECT_EQ(states.back().message, "No microphone found on this computer");
        EXPECT_FALSE(audio->open);
        EXPECT_FALSE(channel->handler);
        session->stop(); // the window hangs up afterwards: nothing more is reported
        EXPECT_EQ(states.size(), 2u);
    }
    {
        SCOPED_TRACE("the channel breaks during the call");
        states.clear();
        audio->failWith.reset();
        auto session = make();
        session->start();
        channel->deliver(Event::talkReady());
        runMainTasks();
        ASSERT_TRUE(audio->open);
        channel->deliver(Event::failed(RTSPError("Connection lost", true)));
        runMainTasks();
        EXPECT_FALSE(audio->open);
        EXPECT_EQ(states.back(), (TalkSession::State{Phase::failed, "Connection lost"}));
    }
}

TEST_F(TalkSessionTest, OnlyVoiceRatesReachTheSoundCard)
{
    // Both directions must lie between 8000 and 48000 Hz, ends included: 7999 and 48001 fail,
    // while 8000 and 48000 pass. One bad direction is enough to refuse the call, as 8000 in with
    // 49 out shows.
    const struct {
        int in, out;
        bool talks;
    } rows[] = {{8000, 8000, true},   {16000, 48000, true}, {0, 8000, false},
                {8000, 49, false},    {7999, 8000, false},  {8000, 48001, false},
                {-8000, 8000, false}, {96000, 8000, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.in) + " / " + std::to_string(row.out));
        states.clear();
        audio->startedWith.reset();
        channel->in = row.in;
        channel->out = row.out;
        auto session = make();
        session->start();
        channel->deliver(Event::talkReady());
        runMainTasks();
        EXPECT_EQ(audio->startedWith.has_value(), row.talks);
        if (!row.talks) {
            EXPECT_EQ(states.back(),
                      (TalkSession::State{Phase::failed, "The device's talk channel uses an audio "
                                                         "format the app doesn't support yet"}));
        }
        session->stop();
    }
}

TEST_F(TalkSessionTest, TheMicrophoneQuestionComesFirst)
{
    access->now = MicrophoneAccess::State::refused;
    make()->start();
    EXPECT_EQ(channel->starts, 0);
    EXPECT_EQ(states.back(), (TalkSession::State{Phase::failed, TalkSession::kMicrophoneRefused}));

    access->now = MicrophoneAccess::State::undecided;
    // False comes first because channel->starts is never reset: it must still be 0 after the
    // refusal and becomes 1 only after the grant. In the opposite order the refused pass would
    // read 1.
    for (const bool granted : {false, true}) {
        states.clear();
        auto session = make();
        session->start();
        ASSERT_TRUE(access->pending);
        EXPECT_EQ(channel->starts, 0);
        access->pending(granted);
        runMainTasks();
        EXPECT_EQ(channel->starts, granted ? 1 : 0);
        EXPECT_EQ(states.back().phase, granted ? Phase::connecting : Phase::failed);
        session->stop();
    }
}

TEST(MicPacketizerTest, PacketsAreTwentyMillisecondsWhateverTheBuffers)
{
    // A packet holds rate / 50 samples. At 16000 Hz that is 320, so 2048 samples give 6 packets
    // (1920) and leave 128; at 48000 Hz it is 960, so 4000 samples give 4 packets (3840) and leave
    // 160.
    const struct {
        int rate;
        std::vector<std::size_t> buffers;
        std::size_t packets;
        std::size_t pending;
    } rows[] = {
        {8000, {170}, 1, 10},           // a 1024-frame buffer at 48 kHz, converted to 8 kHz
        {8000, {170, 150}, 2, 0},       // the remainder completes the next packet
        {8000, {100, 50}, 0, 150},      // small buffers wait
        {16000, {1024, 1024}, 6, 128},  // 320 per packet
        {48000, {4000}, 4, 160},        // one big buffer gives several packets
        {0, {1024}, 0, 0},              // no packet size: nothing, and no endless loop
    };
    for (const auto& row : rows) {
        MicPacketizer packetizer(row.rate);
        std::size_t packets = 0;
        for (const std::size_t size : row.buffers) {
            packetizer.push(std::vector<std::int16_t>(size, 5), false,
                            [&](std::span<const std::int16_t> packet) {
                                EXPECT_EQ(packet.size(), static_cast<std::size_t>(row.rate / 50));
                                ++packets;
                            });
        }
        EXPECT_EQ(packets, row.packets) << row.rate;
        EXPECT_EQ(packetizer.pending(), row.pending) << row.rate;
    }
}

TEST(MicPacketizerTest, MutedKeepsThePaceWithSilence)
{
    MicPacketizer packetizer(8000);
    std::vector<std::vector<std::int16_t>> packets;
    const auto collect = [&](std::span<const std::int16_t> packet) {
        packets.emplace_back(packet.begin(), packet.end());
    };
    packetizer.push(std::vector<std::int16_t>(170, 900), false, collect);
    // The first push fills one packet of 160 and leaves 10 samples. The muted 170 bring that to
    // 180, enough for one more packet, with 20 silent samples left over.
    packetizer.push(std::vector<std::int16_t>(170, 900), true, collect);
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0], std::vector<std::int16_t>(160, 900));
    // The ten unmuted samples left over still go out; what was captured while muted does not.
    std::vector<std::int16_t> second(160, 0);
    std::fill_n(second.begin(), 10, 900);
    EXPECT_EQ(packets[1], second);
}

TEST(AudioResamplerTest, AStereoFloatMicrophoneBecomesMonoAtTheTalkRate)
{
    AudioResampler resampler(AudioResampler::SampleFormat::float32, 2, 48000, 8000);
    ASSERT_EQ(resampler.bytesPerFrame(), 8);
    // A 500 Hz tone on the left channel only, in 1024-frame buffers as the sound server sends.
    std::vector<std::int16_t> out;
    // Counts across buffers so that the sine continues without a jump from one buffer to the next.
    std::size_t frame = 0;
    for (int buffer = 0; buffer < 12; ++buffer) {
        std::vector<float> samples;
        for (int i = 0; i < 1024; ++i, ++frame) {
            samples.push_back(
                0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 500 * static_cast<double>(frame) / 48000.0)));
            samples.push_back(0.0f);
        }
        const auto converted = resampler.convert(std::span(
            reinterpret_cast<const std::uint8_t*>(samples.data()), samples.size() * sizeof(float)));
        out.insert(out.end(), converted.begin(), converted.end());
    }
    // 12 × 1024 / 6 = 2048 samples, less what the filter still holds.
    EXPECT_GT(out.size(), 2000u);
    EXPECT_LE(out.size(), 2048u);
    // Skips the first 200 samples, 25 ms at 8000 Hz, so that the filter's run-in does not affect
    // the peak. The comparison uses magnitudes, so the sample found may be negative, hence the
    // outer abs.
    const auto peak = std::abs(*std::max_element(out.begin() + 200, out.end(), [](auto a, auto b) {
        return std::abs(a) < std::abs(b);
    }));
    // The tone survives the mix-down at about half its level (one of two channels).
    EXPECT_GT(peak, 0.2 * 32767);
    // The input peaks at 0.5 on one channel, so averaging it with the silent one gives about 0.25
    // × 32767 ≈ 8192. The bounds are about 6553 and 19660, which leaves room for filter ripple but
    // not for silence or clipping.
    EXPECT_LT(peak, 0.6 * 32767);

    EXPECT_THROW(AudioResampler(AudioResampler::SampleFormat::int16, 0, 48000, 8000),
                 std::invalid_argument);
}

TEST(TalkSessionAddressTest, DahuaStationsAskForTheOnvifBackChannel)
{
    model::Device device;
    device.brand = model::Brand::dahua;
    device.host = "127.0.0.1";
    device.rtspPort = 554;
    EXPECT_TRUE(TalkSession::talkAddress(device).ends_with(
        "channel=1&subtype=1&unicast=true&proto=Onvif"));
    device.brand = model::Brand::onvif; // no stored stream address
    EXPECT_EQ(TalkSession::talkAddress(device), "");
}

} // namespace
} // namespace kestrin::intercom
