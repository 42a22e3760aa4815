/*
 * Runs one voice call with a door station, from the microphone permission through the network
 * channel to the sound devices. start() settles the permission and opens the channel; its ready
 * event then brings up speaker and microphone, after which received samples go straight to the
 * speaker and microphone packets go back to the channel. Channel events that change state hop to
 * the main thread, so m_started and m_stopped need no lock. m_stopped is never cleared: a session
 * serves a single call.
 */
#include "intercom/TalkSession.h"

#include "base/Dispatch.h"

#include <algorithm>

namespace kestrin::intercom {

using streaming::RTSPClient;

// Appends the buffer, sends the full packets from its front and keeps the rest. At 8000 Hz a
// packet is 160 samples: with 100 pending, a push of 300 makes 400, so two packets leave and 80
// wait. The span given to `out` points into m_pending and is valid only during that call.
void MicPacketizer::push(std::span<const std::int16_t> samples, bool muted, const MicHandler& out)
{
    // A rate below 50 gives a packet size of zero, and the loop below would then never end.
    if (m_chunk == 0) return;
    if (muted) {
        m_pending.insert(m_pending.end(), samples.size(), 0);
    } else {
        m_pending.insert(m_pending.end(), samples.begin(), samples.end());
    }
    std::size_t sent = 0;
    while (m_pending.size() - sent >= m_chunk) {
        if (out) out(std::span<const std::int16_t>(m_pending.data() + sent, m_chunk));
        sent += m_chunk;
    }
    m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(sent));
}

namespace {

class RTSPTalkChannel final : public TalkChannel
{
public:
    explicit RTSPTalkChannel(std::shared_ptr<RTSPClient> client) : m_client(std::move(client)) {}
    ~RTSPTalkChannel() override { stop(); }

    void start(RTSPClient::EventHandler onEvent) override
    {
        m_client->setOnEvent(std::move(onEvent));
        m_client->start();
    }
    void stop() override
    {
        // The handler goes first, so an event raised while the client shuts down has nowhere to
        // go.
        m_client->setOnEvent({});
        m_client->stop();
    }
    void send(std::span<const std::int16_t> samples) override { m_client->sendAudio(samples); }
    int inRate() const override { return m_client->talkState().talkInRate; }
    int outRate() const override { return m_client->talkState().talkOutRate; }

private:
    std::shared_ptr<RTSPClient> m_client;
};

} // namespace

// Empty when streamURL has nothing to offer, as for an ONVIF device without stored addresses. The
// Dahua suffix can start with & because that address already carries a query.
std::string TalkSession::talkAddress(const model::Device& device)
{
    std::string address = device.streamURL(1, model::StreamQuality::sub).value_or("");
    if (!address.empty() && device.brand == model::Brand::dahua) {
        address += "&unicast=true&proto=Onvif";
    }
    return address;
}

std::shared_ptr<TalkChannel> TalkSession::rtspChannel(const model::Device& device,
                                                      const std::string& password)
{
    auto client = std::make_shared<RTSPClient>(talkAddress(device), device.username, password);
    client->setTalkMode(true);
    return std::make_shared<RTSPTalkChannel>(std::move(client));
}

TalkSession::TalkSession(std::string deviceID, std::shared_ptr<TalkChannel> channel,
                         std::shared_ptr<TalkAudio> audio,
                         std::shared_ptr<MicrophoneAccess> access)
    : m_deviceID(std::move(deviceID)), m_channel(std::move(channel)), m_audio(std::move(audio)),
      m_access(std::move(access))
{
}

TalkSession::~TalkSession()
{
    // An owner that drops a session without hanging up must not leave the microphone open.
    m_channel->stop();
    if (m_started) m_audio->stop();
}

void TalkSession::report(const State& state)
{
    // The owner may drop its last reference while handling a failure.
    const auto keep = weak_from_this().lock();
    if (onState) onState(state);
}

void TalkSession::start()
{
    report({Phase::connecting, {}});
    // Without an access object there is nobody to ask, so the microphone counts as granted.
    switch (m_access ? m_access->state() : MicrophoneAccess::State::granted) {
    case MicrophoneAccess::State::granted:
        openChannel();
        return;
    case MicrophoneAccess::State::refused:
        // Set before reporting, so a stop() from the handler does not add an ended state after the
        // failure.
        m_stopped = true;
        report({Phase::failed, kMicrophoneRefused});
        return;
    case MicrophoneAccess::State::undecided:
        m_access->request([weak = weak_from_this()](bool granted) {
            Dispatch::main([weak, granted] {
                const auto self = weak.lock();
                // The user may have hung up while the question was open.
                if (!self || self->m_stopped) return;
                if (granted) {
                    self->openChannel();
                } else {
                    self->m_stopped = true;
                    self->report({Phase::failed, kMicrophoneRefused});
                }
            });
        });
        return;
    }
}

void TalkSession::openChannel()
{
    std::weak_ptr<TalkSession> weak = weak_from_this();
    // The audio is played straight from the session thread; `play` takes any thread and
    // drops what arrives before the speaker opens.
    std::weak_ptr<TalkAudio> audio = m_audio;
    // Both captures are weak: the session owns the channel, which is given this handler, so a
    // strong reference could keep the session alive through itself.
    m_channel->start([weak, audio](const RTSPClient::Event& event) {
        switch (event.kind) {
        case RTSPClient::Event::Kind::audio:
            if (const auto speaker = audio.lock()) speaker->play(event.samples);
            return;
        case RTSPClient::Event::Kind::talkReady:
            Dispatch::main([weak] {
                if (const auto self = weak.lock()) self->channelReady();
            });
            return;
        case RTSPClient::Event::Kind::failed: {
            const RTSPError error = event.error.value_or(unexpectedError());
            Dispatch::main([weak, error] {
                if (const auto self = weak.lock()) self->channelFailed(error);
            });
            return;
        }
        default:
            return;
        }
    });
}

void TalkSession::channelReady()
{
    // A ready event queued before a hang-up, or a second one, must not open the audio.
    if (m_stopped || m_started) return;
    const int in = m_channel->inRate();
    const int out = m_channel->outRate();
    // A rate below 50 Hz makes a 20 ms packet empty and the microphone loop spin; rates past
    // 48 kHz are not voice. Either comes only from a device's broken description.
    const auto usable = [](int rate) { return rate >= kMinRate && rate <= kMaxRate; };
    if (!usable(in) || !usable(out)) {
        channelFailed(RTSPError(
            "The device's talk channel uses an audio format the app doesn't support yet", false));
        return;
    }
    std::weak_ptr<TalkChannel> channel = m_channel;
    try {
        m_audio->start(in, out, [channel](std::span<const std::int16_t> samples) {
            if (const auto open = channel.lock()) open->send(samples);
        });
    } catch (const RTSPError& error) {
        channelFailed(error);
        return;
    } catch (const std::exception&) {
        channelFailed(unexpectedError());
        return;
    }
    // Set only once the audio's start has returned, so stop() and the destructor close audio that
    // really runs.
    m_started = true;
    report({Phase::talking, {}});
}

// The first failure wins, and one queued before a hang-up is ignored. The audio is stopped even if
// it never started, which TalkAudio allows.
void TalkSession::channelFailed(const RTSPError& error)
{
    if (m_stopped) return;
    m_stopped = true;
    m_channel->stop();
    m_audio->stop();
    m_started = false;
    report({Phase::failed, error.message});
}

void TalkSession::stop()
{
    if (m_stopped) return;
    m_stopped = true;
    m_channel->stop();
    if (m_started) m_audio->stop();
    m_started = false;
    report({Phase::ended, {}});
}

} // namespace kestrin::intercom
