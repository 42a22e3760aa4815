#pragma once

#include "window/Geometry.h"

#include <string>

namespace kestrin::window {

// The digital zoom of one tile: a factor 1…8 and the picture point shown at the tile's centre
// (fractions of the picture, origin top left). The video view's frame follows from both; the
// picture always covers the tile. Main thread.
class TileZoom
{
public:
    static constexpr double kMinimum = 1;
    static constexpr double kMaximum = 8;
    // Below this a zoom snaps back to exactly 1 and re-centres, so that wheel steps in and out
    // return to the unzoomed picture despite rounding.
    static constexpr double kSnapBelow = 1.02;
    static constexpr double kWheelFactor = 1.2;
    // Angle-delta units of one mouse-wheel notch; high-resolution wheels send fractions of it.
    static constexpr int kWheelNotch = 120;

    double zoom() const { return m_zoom; }
    Point centre() const { return m_centre; }
    bool isZoomed() const { return m_zoom > 1; }

    // The video's frame inside a tile of size `tile`; the centre is clamped so the picture
    // covers the tile, and the clamped centre is kept.
    Rect layout(Size tile);
    // Zooms to `factor` (clamped to 1…8) keeping the picture point under `at` in place.
    void setZoom(double factor, Point at, Size tile);
    // A mouse-wheel turn of `angleDelta` units (positive away from the user zooms in); parts of
    // a notch accumulate until they make a whole one. True when the zoom changed.
    bool wheel(int angleDelta, Point at, Size tile);
    // Pans by a pointer or touchpad movement in pixels. False (nothing done) when not zoomed,
    // so the caller passes the event on.
    bool pan(double dx, double dy, Size tile);
    // A pinch: `magnification` 0 keeps the size, 0.5 makes it 1.5 times larger.
    void pinch(double magnification, Point at, Size tile);
    void reset();

    // " 1.5× ": what the zoom label shows; it is hidden while not zoomed.
    std::string label() const;

private:
    double m_zoom = 1;
    Point m_centre{0.5, 0.5};
    int m_wheelRemainder = 0;
};

} // namespace kestrin::window
