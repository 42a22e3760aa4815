/*
 * Lets a user browse one camera's recorded day: it finds the day's recordings, plays them from a
 * chosen moment, follows the position and exports stretches of them. Opening a device or changing
 * the camera or day goes through `loadDay`, whose search answers later in `searchFinished`; that
 * fills the timeline and may start playback through `seek`. The player then reports back through
 * `streamPlaying`, `firstFrame` and `streamEnded`, and a ticker moves the position between those
 * calls. `m_position`, `m_playStart` and `m_firstFrameAt` together say where playback stands, and
 * `m_searchToken` tells a current search answer from a stale one.
 */
#include "window/PlaybackWindowModel.h"

#include "base/DateFormat.h"
#include "base/Dispatch.h"
#include "streaming/ClipWriter.h"
#include "streaming/SamplePacer.h"
#include "window/DeviceCatalog.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <utility>

namespace kestrin::window {

using namespace std::chrono_literals;
using playback::Recordings::Segment;

namespace {

// Searches on a background thread and delivers on the main thread. Failures travel inside the
// `Result`, so the receiver has one path for success and error.
class BackgroundSearch final : public RecordingSearch
{
public:
    void start(const model::Device& device, const std::string& password, int channel,
               playback::TimePoint day, std::function<void(Result)> done) override
    {
        // Everything is captured by value: the references passed to `start` may be gone by the
        // time the work runs.
        Dispatch::background(
            Priority::userInitiated, [device, password, channel, day, done = std::move(done)] {
                Result result;
                try {
                    result.segments = playback::Recordings::search(device, password, channel, day);
                } catch (const RTSPError& error) {
                    result.error = error;
                } catch (...) {
                    // Catching everything here turns an unforeseen exception into an answer too;
                    // without it `done` would not run and the window would go on searching.
                    result.error = unexpectedError();
                }
                Dispatch::main([done, result = std::move(result)] { done(result); });
            });
    }
};

// Adds up the recorded time and words it for the status line: 5400 seconds read as "1.5 h". A
// recording from 23:30 the evening before to 00:30 adds half an hour.
std::string hoursRecorded(const std::vector<Segment>& segments, const Timeline& day)
{
    // Only what lies within the day: a recording that began the evening before counts with
    // the part the timeline shows.
    std::chrono::duration<double> total{0};
    for (const Segment& segment : segments) {
        const auto from = std::max(segment.start, day.day());
        const auto to = std::min(segment.end, day.end());
        // A recording wholly outside the day ends up with `to` before `from` and would otherwise
        // subtract from the total.
        if (to > from) total += to - from;
    }
    char text[96];
    std::snprintf(text, sizeof text, "%.1f h recorded. Click the timeline to jump.",
                  total.count() / 3600);
    return text;
}

} // namespace

std::unique_ptr<RecordingSearch> backgroundRecordingSearch()
{
    return std::make_unique<BackgroundSearch>();
}

// One reading of the clock seeds the day, its maximum, the timeline and the positions, so they
// agree. Members are initialized in the order of their declaration, so `m_time` has to be declared
// before `m_pickerDay`, and that before the members copied from it.
PlaybackWindowModel::PlaybackWindowModel(DeviceCatalog& catalog, PlaybackPlayer& player,
                                         std::unique_ptr<RecordingSearch> search, Clock& clock,
                                         streaming::StreamFactory exportStreams)
    : m_catalog(catalog), m_player(player), m_search(std::move(search)), m_time(clock),
      m_pickerDay(m_time.now()), m_pickerMaximum(m_pickerDay), m_timeline(m_pickerDay),
      m_position(m_pickerDay), m_playStart(m_pickerDay), m_exports(std::move(exportStreams), clock)
{
    m_exports.onChanged = [this] { notify(); };
}

PlaybackWindowModel::~PlaybackWindowModel() = default;

void PlaybackWindowModel::show(const model::Device& device, int channel)
{
    open(device, channel, std::nullopt);
}

void PlaybackWindowModel::showAt(const model::Device& device, int channel, TimePoint at)
{
    open(device, channel, at);
}

// Common path of `show` and `showAt`. Without `at` the window opens on today and `searchFinished`
// picks the moment to play; with it, the day of `at` is loaded and the moment waits in `m_startAt`
// until the recordings are known.
void PlaybackWindowModel::open(const model::Device& device, int channel,
                               std::optional<TimePoint> at)
{
    m_device = device;
    m_channel = channel;
    // A device that reports no channels still gets one entry, named after the device or, failing
    // that, its host.
    const int channels = std::max(device.channelCount, 1);
    m_cameraItems.clear();
    if (channels < 2) {
        m_cameraItems.push_back(device.name.empty() ? device.host : device.name);
    } else {
        for (int c = 1; c <= channels; ++c)
            m_cameraItems.push_back(device.channelName(c));
    }
    // Also the latest day on offer: a window first opened yesterday must offer today.
    m_pickerDay = at.value_or(m_time.now());
    m_pickerMaximum = m_time.now();
    m_startAt = at;
    m_windowTitle = "Recordings \u2013 " + device.channelTitle(channel);
    loadDay(m_pickerDay, true);
    notify();
}

// Ends what the window has running but keeps the device and the day. Raising the token makes
// `searchFinished` drop an answer that is still under way.
void PlaybackWindowModel::closed()
{
    m_exports.cancelAll();
    stop();
    // A search still running would otherwise start playing in the closed window.
    ++m_searchToken;
    m_searching = false;
    notify();
}

void PlaybackWindowModel::cameraChanged(int index)
{
    if (!m_device || index < 0 || index >= static_cast<int>(m_cameraItems.size())) return;
    // List entries count from 0, channels from 1: the third entry is channel 3.
    m_channel = index + 1;
    m_windowTitle = "Recordings \u2013 " + m_device->channelTitle(m_channel);
    loadDay(m_pickerDay, false);
    notify();
}

void PlaybackWindowModel::dayChanged(TimePoint day)
{
    m_pickerDay = day;
    loadDay(day, false);
    notify();
}

void PlaybackWindowModel::today()
{
    m_pickerDay = m_time.now();
    // The maximum moves along because midnight may have passed since the window was opened.
    m_pickerMaximum = m_pickerDay;
    loadDay(m_pickerDay, true);
    notify();
}

void PlaybackWindowModel::playPause()
{
    if (m_playing) {
        stop();
    } else {
        // Snapping lets Play work from a gap: it goes on at the next recording, or beeps when none
        // follows.
        seek(m_position, true);
    }
    notify();
}

// Brings the position up to the present moment first, since `m_position` is only as fresh as the
// last tick. A step back does not snap, because snapping looks forward and could undo the step. As
// `seek` starts playback, this also plays from a pause.
void PlaybackWindowModel::back()
{
    tick();
    seek(m_position - kStep, false);
    notify();
}

// Unlike `back`, this snaps: a step that lands in a gap goes on to the next recording. With none
// left, `seek` beeps and leaves the running playback alone.
void PlaybackWindowModel::forward()
{
    tick();
    seek(m_position + kStep, true);
    notify();
}

void PlaybackWindowModel::timelineClicked(TimePoint t)
{
    seek(t, true);
    notify();
}

std::optional<ExportRange> PlaybackWindowModel::suggestedExport() const
{
    return defaultExportRange(m_timeline, m_timeline.position);
}

std::string PlaybackWindowModel::exportFileName(const ExportRange& range) const
{
    const std::string title = m_device ? m_device->channelTitle(m_channel) : std::string();
    return streaming::ClipWriter::fileName(title, range.from);
}

// Returns the reason for a refusal, or nothing once the export is queued. It uses its own URL and
// length, so playback is not disturbed; a range from 10:00:00 to 10:01:30 is queued as 90000 ms.
std::optional<std::string> PlaybackWindowModel::exportRange(const ExportRange& range,
                                                            const std::filesystem::path& target)
{
    if (!m_device) return "Choose a recorder first.";
    if (auto problem = exportRangeProblem(m_timeline, range)) return problem;
    const auto url = playback::Recordings::url(*m_device, m_channel, range.from);
    if (!url) return "This device offers no recordings to export.";
    m_exports.add(*url, m_device->username, m_catalog.password(m_device->id), target,
                  std::chrono::duration_cast<std::chrono::milliseconds>(range.to - range.from));
    return std::nullopt;
}

std::optional<std::string> PlaybackWindowModel::closeQuestion() const
{
    if (!m_exports.isBusy()) return std::nullopt;
    return "An export is still running. Close the window and cancel it?";
}

void PlaybackWindowModel::setSpeed(double speed)
{
    // The exact comparison of doubles is intended: only values taken from `kSpeeds` are accepted,
    // which `faster` and `slower` rely on to find their place in the list.
    if (std::find(kSpeeds.begin(), kSpeeds.end(), speed) == kSpeeds.end()) return;
    m_speed = speed;
    m_shownSpeed = speed;
    m_speedNote.clear();
    if (m_playing) {
        // The device takes a new speed with a new PLAY; from where the picture is now.
        const TimePoint at = playedPosition();
        stop();
        seek(at, false);
    }
    notify();
}

void PlaybackWindowModel::faster()
{
    // Needs `kSpeeds` in ascending order. In a list of 1, 2 and 4, a speed of 2 gives 4 here, and
    // 4 gives the end, which beeps.
    const auto next = std::upper_bound(kSpeeds.begin(), kSpeeds.end(), m_speed);
    if (next == kSpeeds.end()) {
        if (hooks.beep) hooks.beep();
        return;
    }
    setSpeed(*next);
}

void PlaybackWindowModel::slower()
{
    // `lower_bound` lands on the current speed itself, so the entry before it is the next slower
    // one; at the first entry there is none.
    const auto at = std::lower_bound(kSpeeds.begin(), kSpeeds.end(), m_speed);
    if (at == kSpeeds.begin()) {
        if (hooks.beep) hooks.beep();
        return;
    }
    setSpeed(*std::prev(at));
}

std::string PlaybackWindowModel::speedLabel(double speed)
{
    if (speed == 0.5) return "\u00BD\u00D7";
    char text[16];
    // `to_chars` writes the shortest form whatever the locale, so 2 becomes "2" and 1.5 becomes
    // "1.5". It adds no terminator, hence the end taken from `written.ptr`.
    const auto written = std::to_chars(text, text + sizeof text, speed);
    return std::string(text, written.ptr) + "\u00D7";
}

// At normal speed `seek` asks for no scale, so the answer is not consulted. Otherwise an answer
// without a usable scale counts as normal speed.
double PlaybackWindowModel::answeredSpeed(double requested, const std::optional<std::string>& scale)
{
    if (requested == 1) return 1;
    return streaming::SamplePacer::parseScale(scale).value_or(1);
}

// Compares the speed asked for with the one the device answered. Asked for 4, an answer without a
// scale shows 1 and says the speed is ignored; a scale of 2 shows 2 "instead of" 4. The shown
// speed also drives the clock in `playedPosition`. An answer that comes after playback stopped is
// dropped.
void PlaybackWindowModel::streamPlaying(const std::optional<std::string>& scale)
{
    if (!m_playing) return;
    m_shownSpeed = answeredSpeed(m_speed, scale);
    if (m_shownSpeed == m_speed) {
        m_speedNote.clear();
    } else if (!streaming::SamplePacer::parseScale(scale)) {
        m_speedNote =
            "This recorder ignores the speed: it plays at " + speedLabel(m_shownSpeed) + ".";
    } else {
        m_speedNote = "This recorder plays at " + speedLabel(m_shownSpeed) + " instead of " +
                      speedLabel(m_speed) + ".";
    }
    notify();
}

void PlaybackWindowModel::timelineKey(TimelineKey key)
{
    // While playing, the key counts from where the picture is now, not from the last tick.
    const auto target = m_timeline.keyTarget(key, m_playing ? playedPosition() : m_position);
    if (!target || !m_device) {
        if (hooks.beep) hooks.beep();
        return;
    }
    seek(*target, true);
    notify();
}

void PlaybackWindowModel::firstFrame()
{
    // Only the first picture after a seek counts. Taking a later one would restart the elapsed
    // time while `m_playStart` stays put, and the position would jump back.
    if (!m_playing || m_firstFrameAt) return;
    m_firstFrameAt = m_time.now();
}

// Goes on with the next recording when one ends or fails in a way worth retrying. `m_playing` is
// saved first because `stop` clears it; `stop` also sets `m_position` to the last moment played,
// from which the next recording is sought.
void PlaybackWindowModel::streamEnded(const RTSPError& error)
{
    const bool wasPlaying = m_playing;
    stop();
    if (wasPlaying) {
        if (!error.retryable) {
            // A wrong password, an unsupported codec or a refused address fails the same way
            // at every later recording; walking through them would only hide the reason.
            m_player.showEmpty(error.message, StatusTone::warning);
        } else {
            const auto next = std::find_if(
                m_timeline.segments.begin(), m_timeline.segments.end(), [this](const Segment& s) {
                    // The margin passes over recordings that start at or just after the position,
                    // so one that fails right at its start is not asked for again.
                    return s.start > m_position + kNextMargin && s.start < m_timeline.end();
                });
            if (next != m_timeline.segments.end()) {
                seek(next->start, false);
            } else {
                m_player.showEmpty(kEndOfDay, StatusTone::normal);
            }
        }
    }
    notify();
}

std::string PlaybackWindowModel::snapshotTitle() const
{
    const std::string title = m_device ? m_device->channelTitle(m_channel) : std::string();
    return title + " (recording " + formatLocalTime(m_position, "%Y-%m-%d %H.%M.%S") + ")";
}

// A failed save becomes status text and no exception leaves this method. Without an image there is
// only a beep, and the status stays as it was.
void PlaybackWindowModel::snapshotDelivered(const std::optional<streaming::Image>& image,
                                            const std::string& title, const SnapshotSaver& save)
{
    if (!image) {
        if (hooks.beep) hooks.beep();
        return;
    }
    try {
        const auto file = save(*image, title);
        m_status = "\U0001F4F7 Saved to Pictures \u203A Kestrin \u203A " + file.filename().string();
    } catch (const RTSPError& error) {
        m_status = "Couldn't save the snapshot: " + error.message;
    } catch (...) {
        m_status = "Couldn't save the snapshot: " + unexpectedError().message;
    }
    notify();
}

void PlaybackWindowModel::loadDay(TimePoint day, bool autoplay)
{
    if (!m_device) return;
    m_timeline.setDay(day);
    m_timeline.segments.clear();
    stop();
    m_player.showEmpty({}, StatusTone::normal);
    // Each search gets a new number. If one day is asked for as 5 and another as 6 before the
    // first answers, answer 5 no longer matches and is dropped.
    const int token = ++m_searchToken;
    // Set before the search starts, so that even an answer delivered at once is not overwritten by
    // the searching text.
    m_searching = true;
    m_status = kSearching;
    m_search->start(*m_device, m_catalog.password(m_device->id), m_channel, m_timeline.day(),
                    m_lifetime.guard([this, token, autoplay](RecordingSearch::Result result) {
                        searchFinished(token, std::move(result), autoplay);
                    }));
}

void PlaybackWindowModel::searchFinished(int token, RecordingSearch::Result result, bool autoplay)
{
    if (token != m_searchToken || !m_device) return;
    m_searching = false;
    // A start moment is for the search it came with, whatever that finds.
    const auto startAt = std::exchange(m_startAt, std::nullopt);
    if (result.error) {
        m_status.clear();
        m_player.showEmpty("Couldn't search the recordings: " + result.error->message +
                               "\nThe recorder's web port (" + std::to_string(m_device->httpPort) +
                               ") must be reachable.",
                           StatusTone::warning);
    } else if (result.segments.empty()) {
        m_status = kNoRecordings;
        m_player.showEmpty(kNoRecordingsForCamera, StatusTone::normal);
    } else {
        m_timeline.segments = std::move(result.segments);
        m_status = hoursRecorded(m_timeline.segments, m_timeline);
        if (autoplay && startAt) {
            seek(*startAt, true);
        } else if (autoplay) {
            // The code takes the list to be in order of start time: `back` is the latest
            // recording, `front` the earliest. Playback begins `kAutoplayLead` before the latest
            // one's end, or at its start if it is shorter than that.
            const Segment& last = m_timeline.segments.back();
            seek(last.end - last.start < kAutoplayLead ? last.start : last.end - kAutoplayLead,
                 false);
        } else {
            // Without autoplay the position is only placed. A first recording that began at 23:30
            // the evening before puts it at midnight.
            m_position = clampToDay(m_timeline.segments.front().start);
            positionChanged();
            m_player.showEmpty(kClickToPlay, StatusTone::normal);
        }
    }
    notify();
}

// Starts playback at `t`. The ways out, for no device, no recording ahead or no URL, all come
// before any playback state changes, so a refused seek leaves what is playing untouched.
void PlaybackWindowModel::seek(TimePoint t, bool snapToRecording)
{
    if (!m_device) return;
    // The right end of the timeline is the next midnight and a step may cross midnight either
    // way; playing there would show another day than the one on the timeline.
    t = clampToDay(t);
    if (snapToRecording) {
        const auto& segments = m_timeline.segments;
        const bool inside = std::any_of(segments.begin(), segments.end(), [t](const Segment& s) {
            // The end is exclusive. With recordings from 8:00 to 9:00 and from 10:00 to 11:00, a
            // click at 9:00 plays from 10:00, and one at 11:30 beeps.
            return s.start <= t && t < s.end;
        });
        if (!inside) {
            const auto next = std::find_if(segments.begin(), segments.end(), [&](const Segment& s) {
                return s.start > t && s.start < m_timeline.end();
            });
            if (next == segments.end()) {
                if (hooks.beep) hooks.beep();
                return;
            }
            t = next->start;
        }
    }
    const auto url = playback::Recordings::url(*m_device, m_channel, t);
    if (!url) return;
    m_position = t;
    m_playStart = t;
    // Forgetting the old first picture holds the position at `t` until the new stream calls
    // `firstFrame`.
    m_firstFrameAt.reset();
    // Set before `play`, because `streamPlaying` and `firstFrame` ignore reports while this is
    // false.
    m_playing = true;
    m_player.stopStream();
    streaming::StreamOptions options;
    options.paced = true;
    if (m_speed != 1) options.scale = m_speed;
    m_shownSpeed = m_speed;
    m_player.play(*url, m_device->username, m_catalog.password(m_device->id),
                  m_device->channelTitle(m_channel), options);
    m_ticker = m_time.start(kTick, true, [this] {
        tick();
        notify();
    });
    positionChanged();
    // Said once per seek, not as the clock runs on.
    m_announcement = m_timeline.announcement(m_position);
}

void PlaybackWindowModel::stop()
{
    m_playing = false;
    m_ticker.reset();
    // Must come before the reset below: without a first picture `playedPosition` just returns the
    // old `m_position`, and the progress since the last tick would be lost.
    if (m_firstFrameAt) m_position = playedPosition();
    m_firstFrameAt.reset();
    m_player.stopStream();
    positionChanged();
}

// Moves the position without notifying, so that `back` and `forward` can call it and notify once,
// after their seek.
void PlaybackWindowModel::tick()
{
    // Before the first picture the position stands still: connecting is not playing.
    if (!m_playing || !m_firstFrameAt) return;
    m_position = playedPosition();
    positionChanged();
}

PlaybackWindowModel::TimePoint PlaybackWindowModel::playedPosition() const
{
    if (!m_firstFrameAt) return m_position;
    // The recording's own time when the player counts it: a device that stalls or runs
    // ahead moves the clock as its pictures do, not as the wall clock does.
    if (const auto played = m_player.played()) {
        return m_playStart + std::chrono::duration_cast<TimePoint::duration>(*played);
    }
    const auto elapsed = std::chrono::duration<double>(m_time.now() - *m_firstFrameAt);
    // Fallback on the wall clock: 5 seconds after the first picture at a shown speed of 2, the
    // position is 10 seconds past `m_playStart`. The player's own count above is recording time
    // already and is not multiplied.
    return m_playStart + std::chrono::duration_cast<TimePoint::duration>(elapsed * m_shownSpeed);
}

PlaybackWindowModel::TimePoint PlaybackWindowModel::clampToDay(TimePoint t) const
{
    // The day's end is the next midnight and belongs to the next day, so the last position allowed
    // is one second before it.
    return std::clamp(t, m_timeline.day(), m_timeline.end() - 1s);
}

// Copies `m_position` to the timeline and the clock text; call it after changing `m_position`, or
// the two go stale. It does not notify.
void PlaybackWindowModel::positionChanged()
{
    m_timeline.position = m_position;
    m_clock = formatLocalTime(m_position, "%a %-d %b  %H:%M:%S");
}

void PlaybackWindowModel::notify()
{
    if (hooks.changed) hooks.changed();
}

} // namespace kestrin::window
