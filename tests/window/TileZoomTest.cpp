/*
 * Checks the arithmetic behind a video tile: zooming and panning the picture, starting a drag,
 * placing the overlays, and pairing presses with releases. TileZoom carries state from call to
 * call, so its tests run wheel, pan and pinch in sequence and read the picture's frame from
 * layout(). That frame is in tile units and has a negative origin once the picture is larger than
 * the tile. The drag and overlay functions are given all their input in one struct, and HoldLatch
 * is watched through two counters.
 */
#include "window/TileZoom.h"

#include "window/HoldLatch.h"
#include "window/TileLayout.h"

#include <gtest/gtest.h>

namespace kestrin::window {
namespace {

constexpr Size kTile{400, 300};

// Where a picture point (fractions) lands in the tile for the zoom's current frame.
Point onScreen(TileZoom& zoom, Point picture)
{
    const Rect frame = zoom.layout(kTile);
    return {frame.x + picture.x * frame.width, frame.y + picture.y * frame.height};
}

TEST(TileZoomTest, WheelZoomsAboutThePointer)
{
    TileZoom zoom;
    const Point pointer{100, 75};
    EXPECT_TRUE(zoom.wheel(120, pointer, kTile));
    // One notch is 120 and multiplies the zoom by 1.2. The picture becomes 480 × 360, and keeping
    // its quarter point at (100, 75) puts the frame's origin at 100 - 120 = -20 and 75 - 90 = -15.
    EXPECT_DOUBLE_EQ(zoom.zoom(), 1.2);
    // The picture point that was under the pointer (1/4, 1/4) stays under it.
    const Point p = onScreen(zoom, {0.25, 0.25});
    EXPECT_NEAR(p.x, pointer.x, 1e-9);
    EXPECT_NEAR(p.y, pointer.y, 1e-9);
    EXPECT_EQ(zoom.label(), " 1.2× ");

    // One notch back lands below 1.02, which snaps to exactly 1 and re-centres.
    EXPECT_TRUE(zoom.wheel(-120, {300, 200}, kTile));
    EXPECT_EQ(zoom.zoom(), 1);
    EXPECT_EQ(zoom.centre(), (Point{0.5, 0.5}));
    EXPECT_EQ(zoom.layout(kTile), (Rect{0, 0, 400, 300}));
    EXPECT_FALSE(zoom.wheel(-120, {300, 200}, kTile)); // cannot go below 1

    for (int i = 0; i < 30; ++i)
        zoom.wheel(120, {200, 150}, kTile);
    // 1.2 to the 11th is about 7.43 and to the 12th about 8.92, so the limit of 8 is reached at
    // the twelfth notch and the other 18 change nothing.
    EXPECT_EQ(zoom.zoom(), 8);
}

TEST(TileZoomTest, WheelStepsAccumulateFromPartsOfANotch)
{
    struct Case {
        const char* name;
        std::vector<int> deltas;
        double zoom;
    };
    // Parts add up until they reach 120: 60 + 59 = 119 is still no step, while 240 is two steps,
    // 1.2 × 1.2 = 1.44.
    const Case cases[] = {
        {"one notch", {120}, 1.2},
        {"two halves", {60, 60}, 1.2},
        {"high-resolution wheel", {15, 15, 15, 15, 15, 15, 15, 15}, 1.2},
        {"not yet a notch", {60, 59}, 1},
        {"two notches at once", {240}, 1.44},
        {"a change of direction forgets the half notch", {60, -60, 60}, 1},
        {"no vertical movement", {0}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh zoom per case keeps a leftover part of a notch from counting towards the next
        // case.
        TileZoom zoom;
        for (int delta : c.deltas)
            zoom.wheel(delta, {200, 150}, kTile);
        EXPECT_NEAR(zoom.zoom(), c.zoom, 1e-9);
    }
}

TEST(TileZoomTest, PanningStopsAtThePictureEdges)
{
    TileZoom zoom;
    EXPECT_FALSE(zoom.pan(50, 0, kTile)); // unzoomed: the event goes on
    zoom.setZoom(2, {200, 150}, kTile);
    // Zooming about the tile's middle puts the origin at 200 - 800 / 2 = -200 and 150 - 600 / 2 =
    // -150.
    EXPECT_EQ(zoom.layout(kTile), (Rect{-200, -150, 800, 600}));

    EXPECT_TRUE(zoom.pan(100, 0, kTile)); // dragging right shows more of the left side
    EXPECT_EQ(zoom.layout(kTile), (Rect{-100, -150, 800, 600}));
    EXPECT_TRUE(zoom.pan(1000, 1000, kTile));
    // The origin may not rise above 0, or a gap would open beside the picture. The tile's middle
    // then shows the point 200 / 800 = 0.25 across and 150 / 600 = 0.25 down.
    EXPECT_EQ(zoom.layout(kTile), (Rect{0, 0, 800, 600}));
    EXPECT_EQ(zoom.centre(), (Point{0.25, 0.25}));
    EXPECT_TRUE(zoom.pan(-5000, -5000, kTile));
    // The lower limit is tile size minus picture size: 400 - 800 = -400 and 300 - 600 = -300.
    EXPECT_EQ(zoom.layout(kTile), (Rect{-400, -300, 800, 600}));

    zoom.pinch(-0.5, {200, 150}, kTile); // 2 × 0.5 = 1
    EXPECT_EQ(zoom.zoom(), 1);
    EXPECT_EQ(zoom.layout(kTile), (Rect{0, 0, 400, 300}));
}

TEST(TileLayoutTest, DragStartsPastSixPixelsOnlyFromAFilledGridTile)
{
    struct Case {
        const char* name;
        TileDragInput input;
        bool starts;
    };
    const Point down{100, 100};
    // The straight-line distance must exceed 6, so exactly 6 does not start a drag. The later
    // cases move 20 px, far enough, and are each held back by a single other condition.
    const Case cases[] = {
        {"6 px", {true, false, false, false, down, {106, 100}}, false},
        {"7 px", {true, false, false, false, down, {107, 100}}, true},
        {"diagonal 5,5 (7.07 px)", {true, false, false, false, down, {105, 105}}, true},
        {"diagonal 4,4 (5.66 px)", {true, false, false, false, down, {104, 104}}, false},
        {"empty tile", {false, false, false, false, down, {120, 100}}, false},
        {"playback tile", {true, true, false, false, down, {120, 100}}, false},
        {"zoomed tile pans", {true, false, true, false, down, {120, 100}}, false},
        {"already dragging", {true, false, false, true, down, {120, 100}}, false},
        {"no press", {true, false, false, false, std::nullopt, {120, 100}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(shouldStartTileDrag(c.input), c.starts);
    }
}

TEST(TileLayoutTest, OverlaysAndThePTZPad)
{
    TileOverlayInput input;
    input.tile = {640, 360};
    input.title = {700, 16};
    input.zoom = {40, 16};
    input.hoverBar = {90, 26};
    input.intercomBar = {180, 26};
    // Stands in for text that wraps: a narrow status needs two lines, 40 high instead of 20.
    input.statusHeightForWidth = [](double width) { return width > 500 ? 20.0 : 40.0; };

    TileOverlayFrames frames = layoutTileOverlays(input);
    EXPECT_EQ(frames.title, (Rect{4, 340, 632, 16})); // truncated to the tile
    EXPECT_EQ(frames.zoom, (Rect{4, 4, 40, 16}));
    // The width is 640 - 2 × 12 = 616, which gives a height of 20, centred at (360 - 20) / 2 =
    // 170.
    EXPECT_EQ(frames.status, (Rect{12, 170, 616, 20}));
    EXPECT_EQ(frames.hoverBar, (Rect{544, 6, 90, 26}));
    EXPECT_EQ(frames.ptzPad, (Rect{267, 214, 106, 138}));

    input.intercomBarVisible = true;
    frames = layoutTileOverlays(input);
    EXPECT_EQ(frames.intercomBar, (Rect{454, 328, 180, 26}));
    // The bar starts at 640 - 180 - 6 = 454. The title starts at 4 and ends 6 before the bar, so
    // 448 - 4 = 444 remain.
    EXPECT_EQ(frames.title.width, 444); // stops short of the bar
    // The pad's bottom margin grows from 8 to 40 to clear the bar, which is 26 high and sits 6
    // from the edge.
    EXPECT_EQ(frames.ptzPad.y, 360 - 138 - 40);

    input.tile = {30, 20}; // tiny tiles never give negative sizes
    frames = layoutTileOverlays(input);
    EXPECT_EQ(frames.title.width, 0);
    EXPECT_EQ(frames.status.width, 40);
    // The callback asks for 40 at this width, but the status is held to the tile's height of 20.
    EXPECT_EQ(frames.status.height, 20);

    // Buttons are 30 wide with a gap of 2, so column c starts at 6 + 32c: 6, 38, 70. Rows follow
    // the same rule, and row 3 starts at 102.
    const struct {
        int column, row;
        Rect frame;
    } buttons[] = {{1, 0, {38, 6, 30, 30}},  {0, 1, {6, 38, 30, 30}},  {2, 1, {70, 38, 30, 30}},
                   {1, 2, {38, 70, 30, 30}}, {0, 3, {6, 102, 30, 30}}, {2, 3, {70, 102, 30, 30}}};
    for (const auto& b : buttons)
        EXPECT_EQ(ptzButtonFrame(b.column, b.row), b.frame);
}

TEST(HoldLatchTest, EveryPressGetsExactlyOneRelease)
{
    int presses = 0;
    int releases = 0;
    {
        HoldLatch latch;
        latch.onPress = [&] { ++presses; };
        // The counters live outside the inner scope because the latch's destructor still calls
        // this when it is destroyed while held.
        latch.onRelease = [&] { ++releases; };
        latch.release(); // nothing held
        latch.press();
        latch.press(); // a second press while held is not a new one
        latch.release();
        latch.release(); // the hide after the release
        EXPECT_EQ(presses, 1);
        EXPECT_EQ(releases, 1);
        latch.press();
    } // destroyed while held
    EXPECT_EQ(presses, 2);
    EXPECT_EQ(releases, 2);
}

} // namespace
} // namespace kestrin::window
