#pragma once

#include "base/Dispatch.h"
#include "base/RTSPError.h"
#include "streaming/ClipRecorder.h"
#include "streaming/GOPBuffer.h"
#include "streaming/HeardAudio.h"
#include "streaming/RTSPClient.h"
#include "streaming/SamplePacer.h"
#include "streaming/StreamSource.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrin::streaming {

class VideoSink;

// A tile's live video: the stream source (the RTSP client), the samples kept since the last key
// frame for snapshots, and the sink that decodes them for display.
//
// Threads: the stream's own thread hands every sample to the kept group and to the sink
// directly, so that a picture never waits for the main thread. Everything else the stream
// reports (and the first frame of each stream, which ends its "Waiting for video…") is handed
// to the main thread and reaches `onEvent` there. Every member function runs on the main thread
// unless it says otherwise.
//
// Each stream is a generation: the sink and the kept group refuse samples of any other, and the
// main thread drops reports of a stream that was stopped or replaced, or that come after this
// object is gone, so a late frame or failure of the previous camera cannot show under the next.
class LiveVideo
{
public:
    using Event = RTSPClient::Event;

    // `sink` (may be null) receives the pictures for display. An empty `factory` starts nothing.
    LiveVideo(StreamFactory factory, std::shared_ptr<VideoSink> sink);
    // Ends the stream; reports still on their way are dropped.
    ~LiveVideo();
    LiveVideo(const LiveVideo&) = delete;
    LiveVideo& operator=(const LiveVideo&) = delete;

    // The reports of the running stream, on the main thread. Set once, before `start`.
    std::function<void(const Event&)> onEvent;

    // Ends any running stream and starts one of `url` as a new generation (see `clear`). False
    // when the factory gave no stream.
    // A paced stream (a recording) is shown at the pace of its time stamps, at the rate the
    // device's answer to `options.scale` names (see SamplePacer).
    bool start(const std::string& url, const std::string& user, const std::string& password,
               const StreamOptions& options = {});
    // The recording time played since the stream's first picture; absent for live video.
    std::optional<std::chrono::milliseconds> played() const;
    // Ends the stream; its last picture and kept samples stay (a recording that ended stays on
    // screen and can still be snapped).
    void stop();
    // Ends the stream and starts a new generation without one: the sink forgets its picture,
    // and the kept samples go too unless `keepSamples`.
    void clear(bool keepSamples = false);
    bool isRunning() const { return m_source != nullptr; }

    // The samples since the last key frame of the newest stream, for a snapshot. Any thread.
    std::vector<std::shared_ptr<const Sample>> keptSamples() const { return m_gop->copy(); }

    // Recording clips of the running stream. The stream's thread writes the files; see
    // ClipRecorder.
    //
    // Runs blocking work (finishing a file) off the main thread; set once, before `start`.
    // Unset, or while this object is destroyed, files are finished on the calling thread.
    using Background = std::function<void(std::function<void()>)>;
    Background background;
    // Starts recording the running stream into `folder` under `title`, from its last key frame
    // on. `onFailed` runs on the main thread when the recording ends by itself (the file could
    // not be made or written) or when finishing a file failed. False without a running stream.
    bool startRecording(const std::filesystem::path& folder, const std::string& title,
                        std::function<void(const RTSPError&)> onFailed);
    // Ends the recording; its file is finished through `background`. Stopping or clearing the
    // stream ends the recording too.
    void stopRecording();
    bool isRecording() const { return m_recording; }

    // Listening. The stream's audio goes straight from its thread into `heardAudio` (for the
    // sound output to pull) and never through the main thread; its listenFailed report comes
    // through `onEvent`. The choice holds for later streams too; muting empties what is held at
    // once.
    void setListening(bool listening);
    bool isListening() const { return m_listening; }
    const std::shared_ptr<HeardAudio>& heardAudio() const { return m_heard; }

private:
    void deliver(std::uint64_t generation, const Event& event);

    StreamFactory m_factory;
    std::shared_ptr<VideoSink> m_sink;
    std::shared_ptr<StreamSource> m_source;
    // The running stream's pacing, shared with its thread; none for live video.
    std::shared_ptr<SamplePacer> m_pacer;
    std::uint64_t m_generation = 0;
    // Shared with the stream's thread, which adds the samples of its generation.
    std::shared_ptr<GOPBuffer> m_gop = std::make_shared<GOPBuffer>();
    // Shared with the stream's thread, which writes the samples of the recorded generation.
    std::shared_ptr<ClipRecorder> m_recorder = std::make_shared<ClipRecorder>();
    bool m_recording = false;
    bool m_listening = false;
    // Shared with the stream's thread, which adds the audio of its generation.
    std::shared_ptr<HeardAudio> m_heard = std::make_shared<HeardAudio>();
    // Counts recordings, so a failure of an earlier one does not end a later one.
    std::uint64_t m_recordingSerial = 0;
    std::shared_ptr<std::function<void(const RTSPError&)>> m_recordingFailed;
    Lifetime m_lifetime;
};

} // namespace kestrin::streaming
