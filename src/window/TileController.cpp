/*
 * Brings together one tile's stream, the wall's plan and the skin's gestures, and condenses them
 * into a single look. Methods change member state first and then call publish, which builds the
 * look afresh from all of it and tells the skin only if something differs. Stream callbacks and
 * gestures that concern the wall are passed to the owner with the tile's index, and dropped while
 * there is no owner. Decoding a snapshot is the one job here that is handed to the executor; its
 * result returns to the main thread under a lifetime token.
 */
#include "window/TileController.h"

#include "streaming/FrameGrabber.h"
#include "streaming/VideoSink.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace kestrin::window {

// Members are initialized in the order the class declares them, so m_sink has to stay declared
// before m_stream, which receives it. The callbacks capture `this` and test m_owner on each call,
// because the owner is set after construction.
TileController::TileController(int index, Mode mode, streaming::StreamFactory streams, Clock& clock,
                               Executor& executor)
    : m_index(index), m_mode(mode), m_clock(clock), m_executor(executor),
      m_sink(std::make_shared<streaming::VideoSink>()), m_stream(std::move(streams), clock, m_sink)
{
    m_stream.autoRetry = mode == Mode::wall;
    if (mode == Mode::playback) m_showsPlaybackButton = false;
    // Capturing the executor by reference holds beyond the constructor because the executor
    // outlives the controller.
    m_stream.setBackground([&executor](std::function<void()> task) {
        executor.background(Priority::userInitiated, std::move(task));
    });
    m_stream.onStatusChanged = [this] { statusChanged(); };
    m_stream.onFirstFrame = [this] {
        if (m_owner) m_owner->tileFirstFrame(m_index);
    };
    m_stream.onPlaying = [this](const std::optional<std::string>& scale) {
        if (m_owner) m_owner->tilePlaying(m_index, scale);
    };
    m_stream.onEnded = [this](const RTSPError& error) {
        if (m_owner) m_owner->tileEnded(m_index, error);
    };
    m_stream.onAudioChanged = [this] {
        publish();
        if (m_owner) m_owner->tileAudioChanged(m_index);
    };
    // Gives m_look its mode-dependent values, such as no drops on a playback tile. No
    // onLookChanged can be set yet, so the skin has to read look() once by itself.
    publish();
}

TileController::~TileController()
{
    // The program quits: a recording's last fragment is written before the workers may be gone.
    m_stream.setBackground({});
    // Cleared before the stop, so an audio change reported during it neither publishes nor reaches
    // the owner.
    m_stream.onAudioChanged = {};
    m_stream.stopStream();
}

void TileController::apply(const TilePlan& plan)
{
    if (plan.plays) {
        play(plan.url, plan.username, plan.password, plan.title);
        // A camera that talks back gets the talk bar through the first flag but no door button
        // through the second. Both are set after play has published once; the publish at the end
        // of apply delivers the complete look.
        m_intercom = plan.isIntercom || plan.talksBack;
        m_opensDoor = plan.isIntercom;
        m_talkTitle = plan.talkTitle;
        m_talkIcon = plan.talkIcon;
        m_talkTintedRed = plan.talkTintedRed;
        m_showsPlaybackButton = plan.showsPlaybackButton;
        m_hasContent = true;
    } else {
        // m_opensDoor may keep its old value, since publish shows the door button only together
        // with m_intercom.
        m_intercom = false;
        // Emptying again what is empty already would only flicker.
        if (m_hasContent || m_stream.isPlaying() || m_status.text != plan.hint) {
            showEmpty(plan.hint, StatusTone::normal);
        }
    }
    m_selected = plan.isSelected;
    publish();
}

void TileController::play(const std::string& url, const std::string& user,
                          const std::string& password, const std::string& title,
                          const streaming::StreamOptions& options)
{
    m_title = title;
    if (m_stream.play(url, user, password, options)) {
        // Runs only when the stream reports a new start. Counting a picture change for a stream
        // that was kept would make the skin repaint and zoom out for nothing.
        m_recordingNote.clear();
        ++m_pictureChanges;
    } else {
        m_status = m_stream.status();
    }
    publish();
}

void TileController::stopStream()
{
    // Title and m_hasContent stay as they are, so the tile still counts as showing its camera;
    // showEmpty is the call that clears them.
    m_stream.stopStream();
    ++m_pictureChanges;
    publish();
}

void TileController::showEmpty(const std::string& text, StatusTone tone)
{
    // Nothing is heard from a tile that shows nothing, whoever forgets to say so.
    m_stream.setListening(false);
    m_stream.stopStream();
    ++m_pictureChanges;
    m_title.clear();
    // This one flag also takes away the hover bar, PTZ pad, speaker button, audio note and event
    // badge when publish builds the look.
    m_hasContent = false;
    m_showsPTZ = false;
    m_status = {text, tone, !text.empty()};
    m_recordingNote.clear();
    publish();
}

bool TileController::startRecording(const std::filesystem::path& folder)
{
    if (!m_stream.isPlaying()) return false;
    // The callback keeps the sentence of a recording that ended by itself. Its publish then finds
    // no recording running and drops the timer.
    const bool started = m_stream.startRecording(folder, m_title, [this](const RTSPError& error) {
        m_recordingNote = error.message;
        publish();
    });
    if (!started) return false;
    m_recordingNote.clear();
    m_recordingStarted = m_clock.monotonic();
    // The tick only triggers a publish; the time is computed anew from m_recordingStarted, so late
    // ticks add up to no error.
    m_recordingTick = m_clock.start(std::chrono::seconds(1), true, [this] { publish(); });
    publish();
    return true;
}

void TileController::stopRecording()
{
    m_stream.stopRecording();
    publish();
}

std::string TileController::recordingTime(std::chrono::seconds elapsed)
{
    // Negative durations count as zero and give "0:00".
    const auto total = std::max<long long>(0, elapsed.count());
    const auto two = [](long long value) {
        return (value < 10 ? "0" : "") + std::to_string(value);
    };
    const long long hours = total / 3600;
    // Whole minutes without the full hours: 3725 seconds are 62 minutes, 62 % 60 leaves 2, and
    // with 1 hour and 5 seconds the text is "1:02:05".
    const long long minutes = total / 60 % 60;
    const long long seconds = total % 60;
    if (hours > 0) return std::to_string(hours) + ":" + two(minutes) + ":" + two(seconds);
    return std::to_string(minutes) + ":" + two(seconds);
}

void TileController::snapshot(std::function<void(std::optional<streaming::Image>)> done)
{
    // Copied now: the tile may show another camera by the time the decoding starts.
    auto samples = m_stream.keptSamples();
    // The flash answers the press at once, before it is known whether a picture can be made.
    if (onFlash) onFlash();
    // The task works on its own samples and token and touches no member, since the controller may
    // be gone while it runs. It is mutable so that `done` can be moved on instead of copied.
    m_executor.background(Priority::userInitiated, [samples = std::move(samples),
                                                    token = m_lifetime.token(),
                                                    done = std::move(done)]() mutable {
        std::optional<streaming::Image> image;
        try {
            if (!samples.empty()) image = streaming::FrameGrabber::image(samples);
        } catch (...) {
            // A picture that cannot be made is reported as none, as an empty group is.
            image.reset();
        }
        Dispatch::main(token, [done = std::move(done), image = std::move(image)] {
            if (done) done(image);
        });
    });
}

void TileController::setListening(bool listening)
{
    m_stream.setListening(listening);
    publish();
}

void TileController::setShowsPTZ(bool shows)
{
    m_showsPTZ = shows;
    publish();
}

void TileController::ptzPressed(ptz::PTZDirection direction, bool pressed)
{
    if (m_owner) m_owner->tilePTZ(m_index, direction, pressed);
}

void TileController::hoverEntered()
{
    m_hovering = true;
    publish();
}

void TileController::hoverLeft()
{
    m_hovering = false;
    publish();
}

bool TileController::dragEntered()
{
    if (m_mode == Mode::playback) return false;
    m_dropHighlight = true;
    publish();
    return true;
}

void TileController::dragLeft()
{
    m_dropHighlight = false;
    publish();
}

bool TileController::dropped(const DropPayload& payload)
{
    // The highlight goes first, whether or not the owner takes the drop, and before the owner has
    // a chance to change the tile.
    m_dropHighlight = false;
    publish();
    return m_mode == Mode::wall && m_owner && m_owner->tileDropped(m_index, payload);
}

void TileController::forward(TileGesture gesture)
{
    if (m_owner) m_owner->tileGesture(m_index, gesture);
}

void TileController::setEventBadge(EventBadge badge)
{
    // Stored even for an empty tile; publish holds it back until the tile has content.
    m_eventBadge = std::move(badge);
    publish();
}

void TileController::statusChanged()
{
    // A stream that was stopped leaves the status line to whoever emptied the tile.
    if (!m_stream.isPlaying()) return;
    m_status = m_stream.status();
    publish();
}

void TileController::publish()
{
    const bool playback = m_mode == Mode::playback;
    TileLook look;
    look.title = m_title;
    look.status = m_status;
    look.hasContent = m_hasContent;
    look.playbackTile = playback;
    look.hoverBar = m_hovering && m_hasContent && !playback;
    look.playbackButton = m_showsPlaybackButton;
    look.ptzButtonChecked = m_showsPTZ;
    look.ptzPad = m_showsPTZ && m_hasContent;
    look.intercomBar = m_intercom;
    look.openDoorButton = m_intercom && m_opensDoor;
    look.talkTitle = m_talkTitle;
    look.talkIcon = m_talkIcon;
    look.talkTintedRed = m_talkTintedRed;
    // A drag outranks the selection: a selected tile under a drag gets 3, and returns to 2 when
    // the drag leaves.
    look.borderWidth = m_dropHighlight ? 3 : (m_selected ? 2 : 0);
    look.acceptsDrops = !playback;
    look.pictureChanges = m_pictureChanges;
    look.eventBadge = m_hasContent && !playback ? m_eventBadge : EventBadge{};
    look.speakerButton =
        m_hasContent && !playback && m_stream.listenOffer() == streaming::ListenOffer::supported;
    look.listening = m_stream.isListening();
    look.speakerTitle = look.listening ? "Mute" : "Listen";
    look.audioNote = m_hasContent ? m_stream.audioNote() : std::string();

    // Any way a recording ends (Stop, another camera, a failed stream, a full disk) shows here.
    look.recording = m_stream.isRecording();
    if (look.recording) {
        // The cast cuts off fractions, so 42.9 seconds show as "0:42".
        look.recordingTime = recordingTime(std::chrono::duration_cast<std::chrono::seconds>(
            m_clock.monotonic() - m_recordingStarted));
    } else {
        // Runs on each publish without a recording; resetting an empty pointer does nothing.
        m_recordingTick.reset();
    }
    look.recordingNote = m_recordingNote;

    // Callers may publish freely because an unchanged look ends here. Without this test each call
    // would make the skin draw again.
    if (look == m_look) return;
    // Stored before the callback, as the skin reads the new look through look().
    m_look = std::move(look);
    if (onLookChanged) onLookChanged();
}

} // namespace kestrin::window
