/*
 * Derives what a refresh should show from the wall's state, without changing that state.
 * `planWall` walks all 16 positions, has `planPlay` fill those on screen and leaves the others at
 * their defaults, which mean a stopped tile. `gridFrames` is independent of the plan and turns a
 * tile count and a grid size into pixel rectangles.
 */
#include "window/WallPlan.h"

#include "window/DeviceCatalog.h"

#include <algorithm>
#include <cmath>

namespace kestrin::window {

// The line breaks keep the parts apart: user "ab" with password "c" must not equal user "a" with
// "bc". A playing tile's key holds at least two of them, so it never matches the empty key of a
// stopped one.
std::string TilePlan::playKey() const
{
    if (!plays) return {};
    return url + "\n" + username + "\n" + password;
}

namespace {

// Fills the playing fields; false when the slot cannot play (no slot, vanished device, a
// channel outside 1…count, no address), which leaves the tile empty.
bool planPlay(TilePlan& tile, const std::optional<Slot>& slot, model::StreamQuality quality,
              DeviceCatalog& catalog, const std::optional<std::string>& talkDeviceID,
              const TalksBack& talksBack)
{
    // All checks come before the first write, so a refused tile keeps its defaults and no password
    // is read for it.
    if (!slot || slot->channel < 1) return false;
    const model::Device* device = catalog.find(slot->deviceID);
    if (!device || device->channelCount < slot->channel) return false;
    auto url = device->streamURL(slot->channel, quality);
    if (!url) return false;

    tile.plays = true;
    tile.url = std::move(*url);
    tile.username = device->username;
    tile.password = catalog.password(device->id);
    tile.title = device->channelTitle(slot->channel);
    tile.quality = quality;
    tile.deviceID = device->id;
    tile.channel = slot->channel;
    tile.isIntercom = device->isIntercom();
    // `talksBack` is empty by default, and calling an empty std::function throws, so it is tested
    // first.
    tile.talksBack =
        !tile.isIntercom && talksBack && talksBack(*device, tile.password, slot->channel);
    // Matched by device, not channel: if several tiles show the same device, all of them offer
    // "Hang Up".
    tile.isTalking = talkDeviceID == device->id;
    tile.talkTitle = tile.isTalking ? "Hang Up" : "Talk";
    tile.talkIcon = tile.isTalking ? "phone.down.fill" : "mic.fill";
    tile.talkTintedRed = tile.isTalking;
    tile.showsPlaybackButton = device->hasRecordings();
    return true;
}

} // namespace

WallPlan planWall(const WallState& state, DeviceCatalog& catalog, bool showing,
                  const std::optional<std::string>& talkDeviceID, const TalksBack& talksBack)
{
    WallPlan plan;
    const bool hasDevices = !catalog.devices().empty();
    plan.showsWelcome = !hasDevices;
    plan.showsGrid = hasDevices;
    const int layout = state.layoutCount();
    const auto maximized = state.maximized();

    for (int u = 0; u < WallState::kTileCount; ++u) {
        TilePlan& tile = plan.tiles[static_cast<std::size_t>(u)];
        // An enlarged tile takes its neighbours off screen: with layout 4 and tile 2 enlarged,
        // only u = 2 passes and the other streams stop.
        const bool onScreen = showing && u < layout && (!maximized || *maximized == u);
        if (onScreen) {
            const bool main = layout == 1 || maximized == u || state.hdInGrid();
            planPlay(tile, state.slot(u),
                     main ? model::StreamQuality::main : model::StreamQuality::sub, catalog,
                     talkDeviceID, talksBack);
        }
        if (!tile.plays && onScreen && u == state.selected() && layout >= 2) {
            tile.hint = kEmptyTileHint;
        }
        tile.isSelected = u == state.selected() && layout > 1 && !maximized;
    }

    plan.gridCount = layout;
    plan.maximized = maximized;
    plan.layoutSegment = state.layoutSegment();
    plan.pageLabel = state.pageLabel();
    return plan;
}

std::array<std::optional<Rect>, WallState::kTileCount>
gridFrames(int count, std::optional<int> maximized, Size grid)
{
    std::array<std::optional<Rect>, WallState::kTileCount> frames;
    if (maximized) {
        if (*maximized >= 0 && *maximized < WallState::kTileCount) {
            frames[static_cast<std::size_t>(*maximized)] = Rect{
                0, 0, std::ceil(std::max(grid.width, 0.0)), std::ceil(std::max(grid.height, 0.0))};
        }
        return frames;
    }
    // Keeps the divisions below from dividing by zero and the index within the array.
    count = std::clamp(count, 1, WallState::kTileCount);
    // For a count of 5: ⌈√5⌉ = 3 columns, and (5 + 2) / 3 = 2 rows.
    const int columns = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(count))));
    const int rows = (count + columns - 1) / columns;
    const double w = std::max((grid.width - (columns - 1) * kTileGap) / columns, 0.0);
    const double h = std::max((grid.height - (rows - 1) * kTileGap) / rows, 0.0);
    for (int i = 0; i < count; ++i) {
        const double x = (i % columns) * (w + kTileGap);
        const double y = (i / columns) * (h + kTileGap);
        // Outward to whole pixels, as an integral rectangle: no seam of background between
        // neighbours at fractional sizes.
        const double left = std::floor(x);
        // With 2 columns in a width of 101, w is 49.5: the first tile spans 0 to 50, the second
        // starts at ⌊51.5⌋ = 51 and ends at 101.
        const double top = std::floor(y);
        frames[static_cast<std::size_t>(i)] =
            Rect{left, top, std::ceil(x + w) - left, std::ceil(y + h) - top};
    }
    return frames;
}

} // namespace kestrin::window
