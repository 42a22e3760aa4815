#pragma once

#include "window/Geometry.h"

#include <functional>
#include <optional>

namespace kestrin::window {

// Where a tile's overlays go, in tile coordinates (y down), from the sizes the widgets want.
struct TileOverlayInput {
    Size tile;
    Size title;       // the title label's fitting size
    Size zoom;        // the zoom label's fitting size
    Size intercomBar; // fitting size of the talk/door bar
    bool intercomBarVisible = false;
    Size hoverBar; // fitting size of the snapshot/recordings/PTZ bar
    // The status label's height when wrapped at a given width.
    std::function<double(double width)> statusHeightForWidth;
    // Camera events: the badge's fitting size.
    Size eventBadge;
};

struct TileOverlayFrames {
    Rect title;
    Rect zoom;
    Rect status;
    Rect intercomBar;
    Rect hoverBar;
    Rect ptzPad;
    // Camera events: centred at the top, between the zoom tag and the hover bar.
    Rect eventBadge;
};

TileOverlayFrames layoutTileOverlays(const TileOverlayInput& input);

// The PTZ pad: six 30-pixel buttons on a 32-pixel grid, three columns by four rows.
inline constexpr Size kPTZPadSize{106, 138};
Rect ptzButtonFrame(int column, int row);

// A drag of the tile's content starts once the pointer has left the press point by more than
// this many pixels.
inline constexpr double kDragThreshold = 6;

struct TileDragInput {
    bool hasContent = false;
    bool isPlaybackTile = false;
    bool zoomed = false; // a drag then pans instead
    bool dragStarted = false;
    std::optional<Point> pressedAt;
    Point pointer;
};

bool shouldStartTileDrag(const TileDragInput& input);

} // namespace kestrin::window
