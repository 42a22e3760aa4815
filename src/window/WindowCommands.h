#pragma once

#include "model/Device.h"
#include "streaming/Image.h"
#include "window/WallState.h"

#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace kestrin::window {

class DeviceCatalog;

inline constexpr const char* kWelcomeText =
    "Welcome to Kestrin\n\n"
    "Click + in the toolbar to add a camera or recorder (NVR/DVR) with its address, username and "
    "password.\n"
    "Use the radar button to find devices on this network, or the QR button to read a QR code "
    "image.";

// How long a short message stays in the banner when no call is going on.
inline constexpr std::chrono::milliseconds kBannerDuration{2500};

// A window-modal message box: a message and an informative text.
struct Alert {
    std::string message;
    std::string informative;
    // Drawn with the desktop's warning symbol: something the user asked for did not happen.
    bool warning = false;
    bool operator==(const Alert&) const = default;
};

// Alerts shown one after another: a second alert waits until the first is dismissed instead of
// stacking two modal boxes. Main thread.
class AlertQueue
{
public:
    // True when the alert is the one to show now (nothing else was showing).
    bool push(Alert alert);
    const Alert* current() const { return m_alerts.empty() ? nullptr : &m_alerts.front(); }
    // The shown alert was closed; returns the next one to show, if any.
    const Alert* dismiss();
    std::size_t size() const { return m_alerts.size(); }

private:
    std::deque<Alert> m_alerts;
};

// What to tell the user when a picture chosen for its QR code gave no image: `width` and
// `height` as the file states them (0 when unknown), `limitBytes` the most the image reader may
// allocate, `readerError` the reader's own words.
Alert unreadablePictureAlert(long long width, long long height, long long limitBytes,
                             const std::string& readerError);

// A snapshot asked for: the tile and its camera title as they were at the request, so a slot
// changed while the picture is decoded does not rename the file.
struct SnapshotRequest {
    int tile = 0;
    std::string title;
    bool operator==(const SnapshotRequest&) const = default;
};

// The tile "Save Snapshot" acts on: the enlarged one, else the selected one; absent (the caller
// beeps) when that tile shows no camera.
std::optional<int> snapshotTile(const WallState& state);

// How a snapshot ended: an alert, or the banner text after saving.
struct SnapshotResult {
    std::optional<Alert> alert;
    std::string banner;
    std::filesystem::path file;
};
// Writes the picture under the request's title ("Snapshot" when it is empty). `save` is
// FrameGrabber::save in the application and throws RTSPError on failure.
using SnapshotSaver =
    std::function<std::filesystem::path(const streaming::Image& image, const std::string& title)>;
// The application's saver: a JPEG in the desktop's pictures folder.
std::filesystem::path savePicture(const streaming::Image& image, const std::string& title);
SnapshotResult finishSnapshot(const std::optional<streaming::Image>& image,
                              const SnapshotRequest& request, const SnapshotSaver& save);

// What "Play Recordings…" on a tile leads to: an alert, or the device and channel to show.
struct PlaybackDecision {
    std::optional<Alert> alert;
    std::optional<model::Device> device;
    int channel = 0;
};
PlaybackDecision decidePlayback(const WallState& state, int tile, const DeviceCatalog& catalog);

// A camera refused to start moving.
Alert ptzErrorAlert(const std::string& message);

} // namespace kestrin::window
