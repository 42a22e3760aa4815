#pragma once

#include "base/RTSPError.h"
#include "model/Device.h"
#include "streaming/RTSPClient.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace kestrin::intercom {

// Microphone samples handed to the talk channel: mono signed 16-bit at the channel's rate.
using MicHandler = std::function<void(std::span<const std::int16_t> samples)>;

// Cuts the microphone into packets of exactly 20 ms, whatever buffer sizes the sound server
// delivers; a remainder waits for the next buffer. Muted input still produces packets, filled
// with zeros, so the door station keeps receiving a steady stream. One thread at a time.
class MicPacketizer
{
public:
    explicit MicPacketizer(int rate) : m_chunk(static_cast<std::size_t>(rate / 50)) {}
    std::size_t chunk() const { return m_chunk; }
    std::size_t pending() const { return m_pending.size(); }
    void push(std::span<const std::int16_t> samples, bool muted, const MicHandler& out);

private:
    std::size_t m_chunk;
    std::vector<std::int16_t> m_pending;
};

// Speaker and microphone of a call.
class TalkAudio
{
public:
    virtual ~TalkAudio() = default;
    // Opens the speaker at `speakerRate` and the microphone at `micRate` (mono, 16-bit) and
    // hands `onMic` 20 ms packets from the audio thread. All or nothing: on failure it throws
    // RTSPError and leaves no device open. Main thread.
    virtual void start(int speakerRate, int micRate, MicHandler onMic) = 0;
    // Queues received samples for the speaker; dropped before `start` and after `stop`.
    // Any thread.
    virtual void play(std::span<const std::int16_t> samples) = 0;
    // Closes both devices and returns once no more `onMic` call can begin. Safe more than once
    // and without `start`. Main thread.
    virtual void stop() = 0;

    // Read by the audio thread for every buffer, written by the window at any time.
    std::atomic<bool> muted{false};
};

// Desktop Linux has no per-program microphone permission outside sandboxes, but the session
// asks anyway so that a sandboxed or locked-down desktop can say no.
class MicrophoneAccess
{
public:
    enum class State { granted, undecided, refused };
    virtual ~MicrophoneAccess() = default;
    virtual State state() = 0;
    // Asks the user; `answer` may run on any thread.
    virtual void request(std::function<void(bool granted)> answer) = 0;
};

// The network side of a call: a talk-mode RTSP session in production, a script in tests.
class TalkChannel
{
public:
    virtual ~TalkChannel() = default;
    // Starts the session; `onEvent` runs on the session's thread until `stop`.
    virtual void start(streaming::RTSPClient::EventHandler onEvent) = 0;
    // No event begins after it returns; the connection is shut down.
    virtual void stop() = 0;
    virtual void send(std::span<const std::int16_t> samples) = 0;
    // Rates of the audio received and of the audio sent, once talkReady was reported.
    virtual int inRate() const = 0;
    virtual int outRate() const = 0;
};

// A call with one door station: the talk channel, then the speaker and microphone once the
// channel is ready. Created, started, stopped and reported on the main thread.
class TalkSession : public std::enable_shared_from_this<TalkSession>
{
public:
    enum class Phase { connecting, talking, ended, failed };
    struct State {
        Phase phase = Phase::connecting;
        std::string message; // failed: a sentence for the user
        bool operator==(const State&) const = default;
    };

    // The talk channel for `device`: its channel 1 sub stream address (Dahua door stations
    // answer the ONVIF back channel only with "&unicast=true&proto=Onvif") in talk mode.
    static std::shared_ptr<TalkChannel> rtspChannel(const model::Device& device,
                                                    const std::string& password);
    static std::string talkAddress(const model::Device& device);

    TalkSession(std::string deviceID, std::shared_ptr<TalkChannel> channel,
                std::shared_ptr<TalkAudio> audio, std::shared_ptr<MicrophoneAccess> access);
    ~TalkSession();
    TalkSession(const TalkSession&) = delete;
    TalkSession& operator=(const TalkSession&) = delete;

    std::function<void(const State&)> onState;
    const std::string& deviceID() const { return m_deviceID; }

    void start();
    // Idempotent. Later hops already queued to the main thread find the session stopped and
    // return, so the microphone cannot open after a hang-up.
    void stop();
    void setMuted(bool muted) { m_audio->muted = muted; }
    bool isMuted() const { return m_audio->muted; }

    static constexpr int kMinRate = 8000;
    static constexpr int kMaxRate = 48000;
    static constexpr const char* kNoMicrophone = "No microphone found on this computer";
    static constexpr const char* kMicrophoneRefused =
        "Kestrin isn't allowed to use the microphone. Allow it in your desktop's privacy "
        "settings.";

private:
    void openChannel();
    void channelReady();
    void channelFailed(const RTSPError& error);
    void report(const State& state);

    const std::string m_deviceID;
    const std::shared_ptr<TalkChannel> m_channel;
    const std::shared_ptr<TalkAudio> m_audio;
    const std::shared_ptr<MicrophoneAccess> m_access;
    bool m_started = false; // the audio runs
    bool m_stopped = false; // stop() or a failure: nothing more happens
};

} // namespace kestrin::intercom
