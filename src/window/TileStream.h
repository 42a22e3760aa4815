#pragma once

#include "streaming/RTSPClient.h"
#include "window/Clock.h"
#include "window/GOPBuffer.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kestrin::streaming {
class VideoSink;
}

namespace kestrin::window {

// A running stream as a tile sees it: the application's RTSP client, or a test's stand-in.
class StreamSource
{
public:
    using EventHandler = std::function<void(const streaming::RTSPClient::Event&)>;
    virtual ~StreamSource() = default;
    // Starts the stream; `onEvent` runs on the stream's own thread.
    virtual void start(EventHandler onEvent) = 0;
    // Ends the stream at once; no event is reported after it returns. Main thread.
    virtual void stop() = 0;
};

using StreamFactory = std::function<std::shared_ptr<StreamSource>(
    const std::string& url, const std::string& user, const std::string& password)>;

// Streams through RTSPClient.
StreamFactory rtspStreamFactory();

enum class StatusTone { normal, warning };

// The centred status line of a tile.
struct TileStatus {
    std::string text;
    StatusTone tone = StatusTone::normal;
    bool visible = false;
    friend bool operator==(const TileStatus&, const TileStatus&) = default;
};

// The stream side of a video tile: what it plays, its status line, retries, and the pictures
// kept for snapshots. Owned through a std::shared_ptr (stream events hold it weakly); every
// member function runs on the main thread unless it says otherwise.
class TileStream : public std::enable_shared_from_this<TileStream>
{
public:
    static constexpr std::chrono::seconds kRetryDelay{5};
    static constexpr const char* kConnecting = "Connecting…";
    static constexpr const char* kWaitingForVideo = "Waiting for video…";
    static constexpr const char* kRetrying = "Retrying…";

    // `sink` (may be null) receives the pictures for display; `clock` outlives the tile.
    TileStream(StreamFactory factory, Clock& clock, std::shared_ptr<streaming::VideoSink> sink);
    ~TileStream();
    TileStream(const TileStream&) = delete;
    TileStream& operator=(const TileStream&) = delete;

    // Plays an address. The same address, user and password as now does nothing (the stream
    // or its pending retry goes on); anything else replaces the stream. True when a new stream
    // started.
    bool play(const std::string& url, const std::string& user, const std::string& password);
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
        return m_gop->copy();
    }

    std::function<void()> onStatusChanged;
    // The first picture of a stream arrived.
    std::function<void()> onFirstFrame;
    // A stream failed while autoRetry is off.
    std::function<void(const RTSPError&)> onEnded;

    // Handles one event of the stream started as `generation`; events of any other stream are
    // ignored. Main thread (the stream's events are handed over to it).
    void handle(std::uint64_t generation, const streaming::RTSPClient::Event& event);
    std::uint64_t generation() const { return m_generation; }

private:
    void setStatus(TileStatus status);
    void dropSource();
    void newGeneration();

    StreamFactory m_factory;
    Clock& m_clock;
    std::unique_ptr<Timer> m_retry;
    std::shared_ptr<streaming::VideoSink> m_sink;
    std::shared_ptr<StreamSource> m_source;
    std::optional<std::string> m_key; // address, user and password, line-feed separated
    struct Params {
        std::string url, user, password;
    };
    std::optional<Params> m_params;
    bool m_hasVideo = false;
    TileStatus m_status;
    std::uint64_t m_generation = 0;
    // Shared with the stream's thread, which adds samples of the current generation.
    std::shared_ptr<GOPBuffer> m_gop = std::make_shared<GOPBuffer>();
};

} // namespace kestrin::window
