#include "window/TileStream.h"

#include <utility>

namespace kestrin::window {

using Event = streaming::LiveVideo::Event;

TileStream::TileStream(streaming::StreamFactory factory, Clock& clock,
                       std::shared_ptr<streaming::VideoSink> sink)
    : m_clock(clock), m_video(std::move(factory), std::move(sink))
{
    m_video.onEvent = [this](const Event& event) { handle(event); };
}

TileStream::~TileStream()
{
    m_retry.reset();
    m_video.stop();
}

bool TileStream::play(const std::string& url, const std::string& user, const std::string& password,
                      const streaming::StreamOptions& options)
{
    std::string key = url + "\n" + user + "\n" + password;
    if (m_key == key && m_params && m_params->options == options) return false;
    stopStream();
    m_restartedForAudio = false;
    m_key = std::move(key);
    m_params = Params{url, user, password, options};
    connect();
    return true;
}

void TileStream::stopStream()
{
    m_retry.reset();
    m_video.clear();
    m_key.reset();
    m_params.reset();
    m_hasVideo = false;
    setAudio(streaming::ListenOffer::none, {});
}

void TileStream::connect()
{
    if (!m_params) return;
    m_retry.reset();
    setStatus({kConnecting, StatusTone::normal, true});
    m_hasVideo = false;
    m_video.start(m_params->url, m_params->user, m_params->password, m_params->options);
}

void TileStream::handle(const Event& event)
{
    using Kind = Event::Kind;
    switch (event.kind) {
    case Kind::connecting:
        setStatus({kConnecting, StatusTone::normal, true});
        break;
    case Kind::playing:
        setStatus({kWaitingForVideo, StatusTone::normal, true});
        setAudio(event.listenOffer, event.listenOffer == streaming::ListenOffer::unsupported
                                        ? std::string(streaming::ListenAudio::kUnsupported)
                                        : m_audioNote);
        if (onPlaying) onPlaying(event.scale);
        break;
    case Kind::frame:
        if (!m_hasVideo) {
            m_hasVideo = true;
            setStatus({});
            if (onFirstFrame) onFirstFrame();
        }
        break;
    case Kind::failed: {
        const RTSPError error = event.error.value_or(unexpectedError());
        m_hasVideo = false;
        if (!autoRetry) {
            m_video.stop();
            if (onEnded) onEnded(error);
            break;
        }
        // The picture of a stream that failed is not left standing as if it were live; the
        // kept samples stay for a snapshot until the next stream starts.
        m_video.clear(true);
        if (error.retryable) {
            setStatus({error.message + "\n" + kRetrying, StatusTone::warning, true});
            m_retry = m_clock.start(kRetryDelay, false, [this] {
                m_retry.reset();
                connect();
            });
        } else {
            setStatus({error.message, StatusTone::warning, true});
        }
        break;
    }
    case Kind::listenFailed:
        // A device that takes the audio only with the video: the session starts again, once
        // per address, with both (the video pauses for a moment).
        if (event.newSession && m_video.isListening() && !m_restartedForAudio) {
            m_restartedForAudio = true;
            connect();
            break;
        }
        setAudio(m_listenOffer, event.error ? event.error->message
                                            : std::string(streaming::ListenAudio::kUnsupported));
        break;
    // Heard audio goes from the stream's thread to the sound output directly; a tile's session
    // is never a talk session.
    case Kind::heard:
    case Kind::audio:
    case Kind::talkReady:
        break;
    }
}

void TileStream::setAudio(streaming::ListenOffer offer, std::string note)
{
    if (offer == m_listenOffer && note == m_audioNote) return;
    m_listenOffer = offer;
    m_audioNote = std::move(note);
    if (onAudioChanged) onAudioChanged();
}

void TileStream::setStatus(TileStatus status)
{
    if (status == m_status) return;
    m_status = std::move(status);
    if (onStatusChanged) onStatusChanged();
}

} // namespace kestrin::window
