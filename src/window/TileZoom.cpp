/*
 * Keeps a zoom factor and the picture point at the tile's centre, and derives the video's frame
 * from them. Wheel and pinch both go through setZoom(); it and pan() finish with layout(), which
 * pulls the centre back until the picture covers the tile.
 */
#include "window/TileZoom.h"

#include <algorithm>
#include <cstdio>

namespace kestrin::window {

Rect TileZoom::layout(Size tile)
{
    const Size video{tile.width * m_zoom, tile.height * m_zoom};
    Point origin{tile.width / 2 - m_centre.x * video.width,
                 tile.height / 2 - m_centre.y * video.height};
    // With a tile 200 wide at zoom 2, the origin may run from -200 to 0. A centre of 0.1 asks for
    // 60, is clamped to 0 and is stored back as 0.25. The inner min keeps the bounds in order if
    // rounding makes the picture slightly smaller than the tile.
    origin.x = std::clamp(origin.x, std::min(tile.width - video.width, 0.0), 0.0);
    origin.y = std::clamp(origin.y, std::min(tile.height - video.height, 0.0), 0.0);
    if (video.width > 0 && video.height > 0) {
        m_centre = {(tile.width / 2 - origin.x) / video.width,
                    (tile.height / 2 - origin.y) / video.height};
    }
    return {origin.x, origin.y, video.width, video.height};
}

void TileZoom::setZoom(double factor, Point at, Size tile)
{
    const double z = std::clamp(factor, kMinimum, kMaximum);
    const Rect current = layout(tile);
    if (current.width > 0 && current.height > 0) {
        // `u` is the picture point under the pointer, taken from the frame at the old zoom. Going
        // from 1 to 2 at x 50 in a tile 200 wide, u.x is 0.25 and the new centre 0.375; the origin
        // becomes -50, and the point stays at 50.
        const Point u{(at.x - current.x) / current.width, (at.y - current.y) / current.height};
        const Size next{tile.width * z, tile.height * z};
        m_centre = {(tile.width / 2 - (at.x - u.x * next.width)) / next.width,
                    (tile.height / 2 - (at.y - u.y * next.height)) / next.height};
    }
    m_zoom = z;
    // The reset also clears the wheel remainder, which ends the zoom-out loop in wheel().
    if (z < kSnapBelow) reset();
    layout(tile);
}

bool TileZoom::wheel(int angleDelta, Point at, Size tile)
{
    // A turn in the other direction starts afresh rather than cancelling a half notch.
    if ((angleDelta > 0 && m_wheelRemainder < 0) || (angleDelta < 0 && m_wheelRemainder > 0)) {
        m_wheelRemainder = 0;
    }
    m_wheelRemainder += angleDelta;
    const double before = m_zoom;
    // Three turns of 40 make one step, on the third; a single turn of 240 makes two.
    while (m_wheelRemainder >= kWheelNotch) {
        m_wheelRemainder -= kWheelNotch;
        setZoom(m_zoom * kWheelFactor, at, tile);
    }
    while (m_wheelRemainder <= -kWheelNotch) {
        m_wheelRemainder += kWheelNotch;
        setZoom(m_zoom / kWheelFactor, at, tile);
    }
    return m_zoom != before;
}

bool TileZoom::pan(double dx, double dy, Size tile)
{
    if (!isZoomed() || tile.width <= 0 || tile.height <= 0) return false;
    // Divided by the zoomed size, so the picture follows the pointer one to one: 40 pixels at zoom
    // 2 in a tile 200 wide move the centre by 0.1.
    m_centre.x -= dx / (tile.width * m_zoom);
    m_centre.y -= dy / (tile.height * m_zoom);
    layout(tile);
    return true;
}

void TileZoom::pinch(double magnification, Point at, Size tile)
{
    setZoom((magnification + 1) * m_zoom, at, tile);
}

void TileZoom::reset()
{
    m_zoom = 1;
    m_centre = {0.5, 0.5};
    m_wheelRemainder = 0;
}

std::string TileZoom::label() const
{
    char text[32];
    std::snprintf(text, sizeof text, " %.1f\u00d7 ", m_zoom);
    return text;
}

} // namespace kestrin::window
