#pragma once

#include "base/Dispatch.h"
#include "base/RTSPError.h"
#include "ptz/PTZ.h"
#include "streaming/Image.h"
#include "streaming/StreamSource.h"
#include "window/Clock.h"
#include "window/Executor.h"
#include "window/PlaybackWindowModel.h"
#include "window/TileStream.h"
#include "window/WallPlan.h"
#include "window/WallState.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kestrin::streaming {
class VideoSink;
}

namespace kestrin::window {

// Camera events: the badge of the latest event on a tile's channel, empty for none.
struct EventBadge {
    std::string text;        // the kind ("Motion")
    std::string description; // for the accessible description, a whole sentence
    bool operator==(const EventBadge&) const = default;
};

// What a tile shows, as one value the skin draws.
struct TileLook {
    std::string title; // empty: no title tag
    TileStatus status;
    // A camera is shown: zoom, pan and dragging the tile's camera away apply.
    bool hasContent = false;
    // The recordings window's tile: no hover bar, no drags in or out.
    bool playbackTile = false;
    bool hoverBar = false; // snapshot, recordings and PTZ buttons
    bool playbackButton = true;
    bool ptzButtonChecked = false;
    bool ptzPad = false;
    bool intercomBar = false;    // talk, and open door when `openDoorButton`
    bool openDoorButton = false; // a door station's; a camera that talks back has none
    std::string talkTitle = "Talk";
    std::string talkIcon = "mic.fill";
    bool talkTintedRed = false;
    int borderWidth = 0; // 2 selected, 3 under a drag that may drop
    bool acceptsDrops = true;
    // Counts the times the picture was replaced or cleared: the skin repaints and zooms out.
    std::uint64_t pictureChanges = 0;
    // Camera events.
    EventBadge eventBadge;

    // Listening: the speaker button of the hover bar (a stream with audio the program plays),
    // its title for the screen reader ("Listen", "Mute"), and the sentence of audio that cannot
    // be played, for the tooltip and the menu.
    bool speakerButton = false;
    bool listening = false;
    std::string speakerTitle = "Listen";
    std::string audioNote;

    // Recording a clip: the red dot with the time recorded so far ("0:42"), and the sentence
    // of a recording that ended by itself (a full disk), which stays until the next recording
    // or camera.
    bool recording = false;
    std::string recordingTime;
    std::string recordingNote;

    friend bool operator==(const TileLook&, const TileLook&) = default;
};

// Gestures on a tile that concern the whole wall rather than the tile itself.
enum class TileGesture { click, doubleClick, talk, openDoor, snapshot, playback, listen };

// Whoever holds the tiles: the wall of the main window, or the recordings window. Main thread.
class TileOwner
{
public:
    virtual ~TileOwner() = default;
    virtual void tileGesture(int tile, TileGesture gesture) = 0;
    // A PTZ pad button pressed (true) or its hold ended (false); one release per press.
    virtual void tilePTZ(int tile, ptz::PTZDirection direction, bool pressed) = 0;
    // True when the drop was taken.
    virtual bool tileDropped(int tile, const DropPayload& payload) = 0;
    // The first picture of a stream; a stream's failure while automatic retries are off.
    virtual void tileFirstFrame(int tile) = 0;
    virtual void tileEnded(int tile, const RTSPError& error) = 0;
    // A stream plays; `scale` is the Scale header of the device's PLAY answer, if any.
    virtual void tilePlaying(int tile, const std::optional<std::string>& scale) = 0;
    // What the tile's stream offers to listen to, or its audio's failure, changed.
    virtual void tileAudioChanged(int) {}
};

// One video tile without widgets: it owns the tile's stream and the sink its pictures are
// decoded into, applies what the wall plans for it, keeps the tile's own state (hover, drop
// highlight, PTZ pad) and turns all of it into the look the skin draws. Gestures come in from
// the skin; those that concern the wall go on to the owner. Main thread only.
class TileController final : public PlaybackPlayer
{
public:
    // A wall tile retries failed streams by itself; the recordings window's tile reports the
    // end of a stream instead, takes no drops and has no hover bar.
    enum class Mode { wall, playback };

    // `clock` and `executor` outlive the controller.
    TileController(int index, Mode mode, streaming::StreamFactory streams, Clock& clock,
                   Executor& executor);
    ~TileController() override;
    TileController(const TileController&) = delete;
    TileController& operator=(const TileController&) = delete;

    int index() const { return m_index; }
    // Set once by the owner, which outlives the controller or clears it first.
    void setOwner(TileOwner* owner) { m_owner = owner; }

    const TileLook& look() const { return m_look; }
    // Set by the skin: the look changed; the camera flash of a snapshot.
    std::function<void()> onLookChanged;
    std::function<void()> onFlash;

    // What the skin paints. Shared with the stream's thread, which decodes into it.
    const std::shared_ptr<streaming::VideoSink>& sink() const { return m_sink; }
    const TileStream& stream() const { return m_stream; }

    // The wall's plan for this tile: play it, or stop and show the hint. An empty tile that
    // already shows the hint is left alone.
    void apply(const TilePlan& plan);

    // PlaybackPlayer: plays under `title` (the same address and credentials keep their stream);
    // stops; stops and shows `text` in place of a picture.
    void play(const std::string& url, const std::string& user, const std::string& password,
              const std::string& title, const streaming::StreamOptions& options = {}) override;
    std::optional<std::chrono::milliseconds> played() const override { return m_stream.played(); }
    void stopStream() override;
    void showEmpty(const std::string& text, StatusTone tone) override;

    // A still picture from the kept samples, decoded on the executor. `done` runs on the main
    // thread, with nothing when no picture could be made, and not at all once the controller
    // is gone.
    void snapshot(std::function<void(std::optional<streaming::Image>)> done);

    // Records the live stream into a clip in `folder` (see streaming::ClipWriter), or ends the
    // recording. Starting needs a playing stream; false otherwise.
    bool startRecording(const std::filesystem::path& folder);
    void stopRecording();
    bool isRecording() const { return m_stream.isRecording(); }
    // How long a recording has run, for the tile: "0:07", "12:30", "1:02:03".
    static std::string recordingTime(std::chrono::seconds elapsed);

    // Listening (the wall decides which tile is audible): the tile's stream sets up its audio
    // and hands it to `heardAudio` while listening; the choice holds for the tile's later
    // streams until it is emptied.
    void setListening(bool listening);
    bool isListening() const { return m_stream.isListening(); }
    const std::shared_ptr<streaming::HeardAudio>& heardAudio() const
    {
        return m_stream.heardAudio();
    }
    streaming::ListenOffer listenOffer() const { return m_stream.listenOffer(); }
    const std::string& audioNote() const { return m_stream.audioNote(); }

    void setShowsPTZ(bool shows);
    void togglePTZ() { setShowsPTZ(!m_showsPTZ); }

    // Gestures the skin forwards.
    void clicked() { forward(TileGesture::click); }
    void doubleClicked() { forward(TileGesture::doubleClick); }
    void talkPressed() { forward(TileGesture::talk); }
    void openDoorPressed() { forward(TileGesture::openDoor); }
    void snapshotPressed() { forward(TileGesture::snapshot); }
    void playbackPressed() { forward(TileGesture::playback); }
    void listenPressed() { forward(TileGesture::listen); }
    void ptzPressed(ptz::PTZDirection direction, bool pressed);
    void hoverEntered();
    void hoverLeft();
    // A drag of a tile or a channel came over the tile (from elsewhere): true when it may drop.
    bool dragEntered();
    void dragLeft();
    // True when the owner took the drop.
    bool dropped(const DropPayload& payload);

    // Camera events: the badge the wall computed for the tile's channel.
    void setEventBadge(EventBadge badge);

private:
    void forward(TileGesture gesture);
    void statusChanged();
    void publish();

    int m_index;
    Mode m_mode;
    Clock& m_clock;
    Executor& m_executor;
    std::shared_ptr<streaming::VideoSink> m_sink;
    TileStream m_stream;
    TileOwner* m_owner = nullptr;

    std::string m_title;
    // What the status line shows: the stream's while it plays, else what `showEmpty` put there.
    TileStatus m_status;
    bool m_selected = false;
    bool m_hasContent = false;
    bool m_intercom = false;
    bool m_opensDoor = false;
    std::string m_talkTitle = "Talk";
    std::string m_talkIcon = "mic.fill";
    bool m_talkTintedRed = false;
    bool m_showsPTZ = false;
    bool m_showsPlaybackButton = true;
    bool m_hovering = false;
    bool m_dropHighlight = false;
    std::uint64_t m_pictureChanges = 0;
    EventBadge m_eventBadge; // camera events
    TileLook m_look;

    // Recording: when it started (monotonic), the timer that moves the shown time on, and the
    // sentence of one that ended by itself.
    std::chrono::steady_clock::time_point m_recordingStarted;
    std::unique_ptr<Timer> m_recordingTick;
    std::string m_recordingNote;

    // Snapshots still decoding when the controller goes are dropped.
    Lifetime m_lifetime;
};

} // namespace kestrin::window
