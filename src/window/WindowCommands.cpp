/*
 * Turns requests for snapshots, playback and camera moves into plain values the window can show:
 * an alert, a banner text, or a device with its channel. Only AlertQueue keeps state; the other
 * functions work from their arguments. A snapshot gets its tile from snapshotTile, and
 * finishSnapshot later writes the decoded image through the saver it is handed.
 */
#include "window/WindowCommands.h"

#include "base/RTSPError.h"
#include "streaming/FrameGrabber.h"
#include "window/DeviceCatalog.h"

namespace kestrin::window {

std::filesystem::path savePicture(const streaming::Image& image, const std::string& title)
{
    return streaming::FrameGrabber::save(image, title);
}

bool AlertQueue::push(Alert alert)
{
    m_alerts.push_back(std::move(alert));
    // Counted after the append: 1 means the queue was empty, while 2 or more means another alert
    // is still showing.
    return m_alerts.size() == 1;
}

const Alert* AlertQueue::dismiss()
{
    // The front is the alert on screen. Removing it ends the life of the pointer current() gave
    // for it.
    if (!m_alerts.empty()) m_alerts.pop_front();
    return current();
}

std::optional<int> snapshotTile(const WallState& state)
{
    const int tile = state.maximized().value_or(state.selected());
    if (!state.slot(tile)) return std::nullopt;
    return tile;
}

SnapshotResult finishSnapshot(const std::optional<streaming::Image>& image,
                              const SnapshotRequest& request, const SnapshotSaver& save)
{
    if (!image) {
        return {
            Alert{"No picture yet", "Wait until the camera shows video, then try again."}, {}, {}};
    }
    const std::string title = request.title.empty() ? "Snapshot" : request.title;
    try {
        auto file = save(*image, title);
        return {std::nullopt,
                "\U0001F4F7  Saved to Pictures \u203A Kestrin \u203A " + file.filename().string(),
                file};
    } catch (const RTSPError& error) {
        return {Alert{"Couldn't save the snapshot", error.message}, {}, {}};
    } catch (const std::exception&) {
        // Other standard exceptions show a general message instead of their own text; anything not
        // derived from std::exception passes to the caller.
        return {Alert{"Couldn't save the snapshot", unexpectedError().message}, {}, {}};
    }
}

PlaybackDecision decidePlayback(const WallState& state, int tile, const DeviceCatalog& catalog)
{
    const auto slot = state.isTile(tile) ? state.slot(tile) : std::nullopt;
    // A stored channel below 1 shows as an empty tile; it has no recordings either.
    const bool usable = slot && slot->channel >= 1;
    const model::Device* device = usable ? catalog.find(slot->deviceID) : nullptr;
    if (!device) {
        return {Alert{"Choose a camera first",
                      "Click a tile showing a camera, then open its recordings."},
                std::nullopt, 0};
    }
    if (!device->hasRecordings()) {
        return {Alert{"Recordings aren't available for this device",
                      "Playback works with Dahua and Hikvision recorders and cameras with a "
                      "memory card."},
                std::nullopt, 0};
    }
    // The device is copied into the result, so the decision does not point into the catalog.
    return {std::nullopt, *device, slot->channel};
}

Alert ptzErrorAlert(const std::string& message)
{
    return {"Can't move this camera", message};
}

Alert unreadablePictureAlert(long long width, long long height, long long limitBytes,
                             const std::string& readerError)
{
    // Four bytes a pixel is what the reader allocates for a colour picture.
    if (width > 0 && height > 0 && limitBytes > 0 && width * height > limitBytes / 4) {
        // With a limit of 400 bytes, 11 x 10 pixels end here (110 > 100), but 10 x 10 do not. An
        // unknown size of 0 falls through to the reader's own words.
        return {"The picture is too large to read",
                "Choose a smaller picture, or a screenshot of just the QR code."};
    }
    std::string detail = readerError.empty() ? "It is not a picture Kestrin can open" : readerError;
    if (!detail.ends_with('.')) detail += '.';
    return {"The picture could not be read", detail};
}

} // namespace kestrin::window
