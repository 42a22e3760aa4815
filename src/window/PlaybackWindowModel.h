#pragma once

#include "base/Dispatch.h"
#include "base/RTSPError.h"
#include "model/Device.h"
#include "playback/Recordings.h"
#include "streaming/Image.h"
#include "window/Clock.h"
#include "window/ExportQueue.h"
#include "window/TileStream.h"
#include "window/Timeline.h"
#include "window/WindowCommands.h"

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrin::window {

class DeviceCatalog;

// The video tile of the recordings window, as the window drives it. Main thread.
class PlaybackPlayer
{
public:
    virtual ~PlaybackPlayer() = default;
    // Plays `url` (without credentials) under `title`; a different address or other options
    // replace the stream.
    virtual void play(const std::string& url, const std::string& user, const std::string& password,
                      const std::string& title, const streaming::StreamOptions& options) = 0;
    // The recording time played since the stream's first picture, when the player counts it.
    virtual std::optional<std::chrono::milliseconds> played() const = 0;
    virtual void stopStream() = 0;
    // Stops the stream and shows `text` (may be empty) in place of the picture.
    virtual void showEmpty(const std::string& text, StatusTone tone) = 0;
};

// A search of one channel's recordings of one day, away from the main thread.
class RecordingSearch
{
public:
    struct Result {
        std::vector<playback::Recordings::Segment> segments;
        std::optional<RTSPError> error;
    };
    virtual ~RecordingSearch() = default;
    // `done` runs later on the main thread, once.
    virtual void start(const model::Device& device, const std::string& password, int channel,
                       playback::TimePoint day, std::function<void(Result)> done) = 0;
};

// Recordings::search on the worker pool, answered on the main thread.
std::unique_ptr<RecordingSearch> backgroundRecordingSearch();

// The recordings window without widgets: one device channel's recordings of a chosen day, the
// playback of them from any moment of that day, play/pause, 30-second steps, the clock of the
// playback position and snapshots. The position is counted in wall-clock time from the
// stream's first picture. Every moment it plays lies within the day the timeline shows.
// Main thread only.
class PlaybackWindowModel
{
public:
    using TimePoint = playback::TimePoint;

    static constexpr std::chrono::milliseconds kTick{500};
    static constexpr std::chrono::seconds kStep{30};
    // Autoplay starts this long before the end of the day's last recording.
    static constexpr std::chrono::seconds kAutoplayLead{60};
    // After a stream ends, a recording that starts within this much of the position is taken
    // for the one that just ended.
    static constexpr std::chrono::seconds kNextMargin{1};

    static constexpr const char* kSearching = "Looking for recordings…";
    static constexpr const char* kNoRecordings = "No recordings on this day.";
    static constexpr const char* kNoRecordingsForCamera =
        "No recordings on this day for this camera.";
    static constexpr const char* kClickToPlay = "Click the timeline or \u25B6\uFE0E to play.";
    static constexpr const char* kEndOfDay = "End of recordings for this day.";

    // `player`, `catalog` and `clock` outlive the model; exports play through `exportStreams`.
    PlaybackWindowModel(DeviceCatalog& catalog, PlaybackPlayer& player,
                        std::unique_ptr<RecordingSearch> search, Clock& clock,
                        streaming::StreamFactory exportStreams = {});
    ~PlaybackWindowModel();
    PlaybackWindowModel(const PlaybackWindowModel&) = delete;
    PlaybackWindowModel& operator=(const PlaybackWindowModel&) = delete;

    struct Hooks {
        // Something the window shows changed; the skin redraws from the accessors.
        std::function<void()> changed;
        std::function<void()> beep;
    } hooks;

    // Shows a device's channel: today's recordings, played from near the end of the last one.
    void show(const model::Device& device, int channel);
    // Camera events: shows a device's channel on the day of `at`, played from `at` (or the
    // recording nearest after it).
    void showAt(const model::Device& device, int channel, TimePoint at);
    // The window closed: playback stops and a search still running is forgotten.
    void closed();

    // Gestures.
    void cameraChanged(int index);
    // Any moment of the chosen day.
    void dayChanged(TimePoint day);
    void today();
    void playPause();
    void back();
    void forward();
    void timelineClicked(TimePoint t);
    // A key on the focused timeline (see TimelineKey): seeks as a click there would, and beeps
    // when there is nowhere to go.
    void timelineKey(TimelineKey key);
    // What a screen reader says after the last seek; empty before one.
    const std::string& announcement() const { return m_announcement; }

    // Playback speed: the steps offered, sent as RTSP Scale on PLAY. While playing, a new speed
    // plays again from the position. `faster` and `slower` step through kSpeeds and beep at
    // either end.
    static constexpr std::array<double, 5> kSpeeds{0.5, 1, 2, 4, 8};
    void setSpeed(double speed);
    void faster();
    void slower();
    // The speed asked for, and the one the device plays at (its answer decides; until it
    // answers, the one asked for).
    double requestedSpeed() const { return m_speed; }
    double speed() const { return m_shownSpeed; }
    // Empty, or the sentence saying that the device plays at another speed than asked.
    const std::string& speedNote() const { return m_speedNote; }
    // "½×", "1×", "2×"…
    static std::string speedLabel(double speed);
    // The speed a device plays at, from the Scale header of its PLAY answer: a device that
    // sends none (or none that reads as a forward speed) plays at normal speed.
    static double answeredSpeed(double requested, const std::optional<std::string>& scale);

    // The player's reports.
    void streamPlaying(const std::optional<std::string>& scale);
    void firstFrame();
    void streamEnded(const RTSPError& error);

    // The snapshot's title as of now; the skin grabs the picture and hands it to
    // `snapshotDelivered` with that title. `save` throws RTSPError.
    std::string snapshotTitle() const;
    // Saves through `save`, by default into the desktop's pictures folder.
    void snapshotDelivered(const std::optional<streaming::Image>& image, const std::string& title,
                           const SnapshotSaver& save = savePicture);

    // Exports of a range of the shown day into MP4 files (see ExportQueue). "Export…" offers
    // `suggestedExport` and the file name `exportFileName` gives it; `exportRange` queues it,
    // or returns why it cannot. While one runs or waits, closing asks `closeQuestion` first;
    // `closed` cancels them.
    std::optional<ExportRange> suggestedExport() const;
    std::string exportFileName(const ExportRange& range) const;
    std::optional<std::string> exportRange(const ExportRange& range,
                                           const std::filesystem::path& target);
    ExportQueue& exports() { return m_exports; }
    std::optional<std::string> closeQuestion() const;

    // What the window shows.
    const std::optional<model::Device>& device() const { return m_device; }
    int channel() const { return m_channel; }
    const std::string& windowTitle() const { return m_windowTitle; }
    const std::vector<std::string>& cameraItems() const { return m_cameraItems; }
    int selectedCamera() const { return m_channel - 1; }
    bool showsCameraPicker() const { return m_cameraItems.size() >= 2; }
    // Any moment of the day the date picker shows, and the latest day it offers.
    TimePoint pickerDay() const { return m_pickerDay; }
    TimePoint pickerMaximum() const { return m_pickerMaximum; }
    bool isSearching() const { return m_searching; }
    const std::string& status() const { return m_status; }
    bool isPlaying() const { return m_playing; }
    TimePoint position() const { return m_position; }
    // The position as "EEE d MMM  HH:mm:ss"; empty until there is one to show.
    const std::string& clockText() const { return m_clock; }
    const Timeline& timeline() const { return m_timeline; }
    int searchToken() const { return m_searchToken; }

private:
    void open(const model::Device& device, int channel, std::optional<TimePoint> at);
    void loadDay(TimePoint day, bool autoplay);
    void searchFinished(int token, RecordingSearch::Result result, bool autoplay);
    void seek(TimePoint t, bool snapToRecording);
    void stop();
    void tick();
    // The position the running stream has reached (recording time when the player counts it).
    TimePoint playedPosition() const;
    TimePoint clampToDay(TimePoint t) const;
    void positionChanged();
    void notify();

    DeviceCatalog& m_catalog;
    PlaybackPlayer& m_player;
    std::unique_ptr<RecordingSearch> m_search;
    Clock& m_time;
    std::unique_ptr<Timer> m_ticker;

    std::optional<model::Device> m_device;
    int m_channel = 1;
    std::string m_windowTitle = "Recordings";
    std::vector<std::string> m_cameraItems;
    TimePoint m_pickerDay;
    TimePoint m_pickerMaximum;
    Timeline m_timeline;
    bool m_searching = false;
    std::string m_status;
    std::string m_clock;
    bool m_playing = false;
    TimePoint m_position;
    TimePoint m_playStart;
    std::optional<TimePoint> m_firstFrameAt;
    std::string m_announcement;
    double m_speed = 1;
    double m_shownSpeed = 1;
    std::string m_speedNote;
    int m_searchToken = 0;
    std::optional<TimePoint> m_startAt; // camera events: where the next autoplay starts
    ExportQueue m_exports;
    // Search answers that come after the window closed are dropped.
    Lifetime m_lifetime;
};

} // namespace kestrin::window
