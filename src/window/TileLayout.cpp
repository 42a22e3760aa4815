/*
 * Places a tile's overlays from their wanted sizes, with y growing downwards, and decides when a
 * press becomes a drag. Nothing is kept between calls. The intercom bar is placed first because
 * the title's width depends on it.
 */
#include "window/TileLayout.h"

#include <algorithm>

namespace kestrin::window {

TileOverlayFrames layoutTileOverlays(const TileOverlayInput& input)
{
    const double w = input.tile.width;
    const double h = input.tile.height;
    TileOverlayFrames frames;

    frames.intercomBar = {w - input.intercomBar.width - 6, h - input.intercomBar.height - 6,
                          input.intercomBar.width, input.intercomBar.height};

    double titleWidth = std::min(input.title.width, std::max(w - 8, 0.0));
    if (input.intercomBarVisible) {
        // The title starts at 4, so this leaves a gap of 6: a bar at x 214 limits the title to
        // 204, ending at 208.
        titleWidth = std::min(titleWidth, std::max(frames.intercomBar.x - 10, 0.0));
    }
    frames.title = {4, h - input.title.height - 4, titleWidth, input.title.height};
    frames.zoom = {4, 4, input.zoom.width, input.zoom.height};

    // The width is settled first because the wrapped height depends on it.
    const double statusWidth = std::max(w - 24, 40.0);
    const double statusHeight =
        std::min(input.statusHeightForWidth ? input.statusHeightForWidth(statusWidth) : 0.0, h);
    frames.status = {(w - statusWidth) / 2, (h - statusHeight) / 2, statusWidth, statusHeight};

    frames.hoverBar = {w - input.hoverBar.width - 6, 6, input.hoverBar.width,
                       input.hoverBar.height};

    // The bar ends 6 above the tile's bottom, so adding 14 leaves 8 between pad and bar.
    const double margin = input.intercomBarVisible ? input.intercomBar.height + 14 : 8;
    frames.ptzPad = {(w - kPTZPadSize.width) / 2, h - kPTZPadSize.height - margin,
                     kPTZPadSize.width, kPTZPadSize.height};

    const double badgeWidth = std::min(input.eventBadge.width, std::max(w - 8, 0.0));
    frames.eventBadge = {(w - badgeWidth) / 2, 4, badgeWidth, input.eventBadge.height};
    return frames;
}

Rect ptzButtonFrame(int column, int row)
{
    // Column 2, row 3 ends at 100 by 132; a border of 6 gives kPTZPadSize.
    return {column * 32.0 + 6, row * 32.0 + 6, 30, 30};
}

bool shouldStartTileDrag(const TileDragInput& input)
{
    // pressedAt is tested before it is read; a distance of exactly kDragThreshold starts nothing.
    return input.hasContent && !input.isPlaybackTile && !input.zoomed && !input.dragStarted &&
           input.pressedAt && distance(*input.pressedAt, input.pointer) > kDragThreshold;
}

} // namespace kestrin::window
