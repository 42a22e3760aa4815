#pragma once

#include "base/RTSPError.h"
#include "streaming/LiveVideo.h"
#include "streaming/StreamSource.h"
#include "window/Clock.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrin::streaming {
class VideoSink;
}

namespace kestrin::window {

enum class StatusTone { normal, warning };

// The centred status line of a tile.
struct TileStatus {
    std::string text;
    StatusTone tone = StatusTone::normal;
    bool visible = false;
    friend bool operator==(const TileStatus&, const TileStatus&) = default;
};

// The stream side of a video tile: what it plays, its status line and its retries, over the
// tile's live video. Every member function runs on the main thread unless it says otherwise.
class TileStream
{
public:
    static constexpr std::chrono::seconds kRetryDelay{5};
    static constexpr const char* kConnecting = "Connecting…";
    static constexpr const char* kWaitingForVideo = "Waiting for video…";
    static constexpr const char* kRetrying = "Retrying…";

    // `sink` (may be null) receives the pictures for display; `clock` outlives the tile.
    TileStream(streaming::StreamFactory factory, Clock& clock,
               std::shared_ptr<streaming::VideoSink> sink);
    ~TileStream();
    TileStream(const TileStream&) = delete;
    TileStream& operator=(const TileStream&) = delete;

    // Plays an address. The same address, user and password as now does nothing (the stream
    // or its pending retry goes on); anything else replaces the stream. True when a new stream
    // started.
    bool play(const std::string& url, const std::string& user, const std::string& password,
              const streaming::StreamOptions& options = {});
    // Ends the stream and any pending retry; forgets what was playing and the kept pictures.
    void stopStream();
    // (Re)starts the stream of the current address; nothing when there is none.
    void connect();

    // Failures are retried after kRetryDelay; when false they end in onEnded instead.
    bool autoRetry = true;

    const TileStatus& status() const { return m_status; }
    bool hasVideo() const { return m_hasVideo; }
    bool isPlaying() const { return m_key.has_value(); }
    bool isRetryPending() const { return m_retry != nullptr; }
    // The samples since the last key frame, for a snapshot. Any thread.
    std::vector<std::shared_ptr<const streaming::Sample>> keptSamples() const
    {
        return m_video.keptSamples();
    }

    // Recording clips of the stream (see streaming::LiveVideo): a new stream, a cleared tile or
    // a failure ends the recording. `background` finishes the files off the main thread.
    void setBackground(streaming::LiveVideo::Background background)
    {
        m_video.background = std::move(background);
    }
    bool startRecording(const std::filesystem::path& folder, const std::string& title,
                        std::function<void(const RTSPError&)> onFailed)
    {
        return m_video.startRecording(folder, title, std::move(onFailed));
    }
    void stopRecording() { m_video.stopRecording(); }
    bool isRecording() const { return m_video.isRecording(); }

    // Played-back recordings: the recording time played since the first picture (absent for
    // live video), and the Scale of the device's PLAY answer, reported as the stream plays.
    std::optional<std::chrono::milliseconds> played() const { return m_video.played(); }
    std::function<void(const std::optional<std::string>& scale)> onPlaying;

    // Listening (see streaming::LiveVideo): the choice holds for later streams. What the
    // running stream offers comes with its answer; `audioNote` is the sentence of audio that
    // cannot be played (the video plays on), kept until another address plays.
    void setListening(bool listening) { m_video.setListening(listening); }
    bool isListening() const { return m_video.isListening(); }
    const std::shared_ptr<streaming::HeardAudio>& heardAudio() const
    {
        return m_video.heardAudio();
    }
    streaming::ListenOffer listenOffer() const { return m_listenOffer; }
    const std::string& audioNote() const { return m_audioNote; }
    // The offer or the note changed.
    std::function<void()> onAudioChanged;

    std::function<void()> onStatusChanged;
    // The first picture of a stream arrived.
    std::function<void()> onFirstFrame;
    // A stream failed while autoRetry is off.
    std::function<void(const RTSPError&)> onEnded;

private:
    void handle(const streaming::LiveVideo::Event& event);
    void setStatus(TileStatus status);
    void setAudio(streaming::ListenOffer offer, std::string note);

    Clock& m_clock;
    std::unique_ptr<Timer> m_retry;
    streaming::LiveVideo m_video;
    std::optional<std::string> m_key; // address, user and password, line-feed separated
    struct Params {
        std::string url, user, password;
        streaming::StreamOptions options;
    };
    std::optional<Params> m_params;
    bool m_hasVideo = false;
    TileStatus m_status;
    streaming::ListenOffer m_listenOffer = streaming::ListenOffer::none;
    std::string m_audioNote;
    // The stream of this address was started again to carry its audio.
    bool m_restartedForAudio = false;
};

} // namespace kestrin::window
