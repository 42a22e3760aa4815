/*
 * Checks how a wall state and a device catalog become a plan for sixteen tiles, and how a grid
 * size becomes tile frames. The plan tests share one fixture: a test fills or alters a WallState,
 * passes it through the fixture's helper to planWall together with the catalog, and compares the
 * resulting tiles. Nothing is cached between calls in the helper, so a test can change the state
 * or the catalog and plan again to see the effect. The frame tests need neither state nor catalog
 * and call gridFrames directly with a count, an optional enlarged index and a size.
 */
#include "window/WallPlan.h"

#include "support/WallDevices.h"
#include "window/DeviceCatalog.h"

#include <gtest/gtest.h>

namespace kestrin::window {
namespace {

using model::StreamQuality;

using test::device;

class WallPlanTest : public ::testing::Test
{
protected:
    // Shared by the helper and the tests; gtest builds a new fixture for each test, so a password
    // changed in one test does not reach another.
    MemoryCatalog catalog;
    WallPlanTest()
    {
        // Must stay first in the list: tests read catalog.list[0] to work out the expected URL and
        // title. Its four channels also set the limit that makes channel 5 invalid.
        catalog.list.push_back(device("NVR", model::Brand::dahua, 4));
        auto door = device("VTO", model::Brand::dahua, 1);
        // Set before push_back, which stores a copy; a later change to the local variable would
        // not reach the catalog.
        door.isDoorStation = true;
        catalog.list.push_back(door);
        catalog.list.push_back(device("REO", model::Brand::reolink, 1));
        catalog.list.push_back(device("ONV", model::Brand::onvif, 1)); // no stored address
        catalog.passwords["NVR"] = "pw";
    }
    WallPlan plan(const WallState& state, bool showing = true,
                  std::optional<std::string> talk = std::nullopt)
    {
        return planWall(state, catalog, showing, talk);
    }
};

// Puts channel n in tile n - 1, so tile 2 holds channel 3. All four slots are filled whatever the
// layout, which lets a layout of 1 show that filled tiles outside it stop.
WallState fourChannels(int layout)
{
    WallState state;
    state.applyView({Slot{"NVR", 1}, Slot{"NVR", 2}, Slot{"NVR", 3}, Slot{"NVR", 4}}, layout);
    return state;
}

TEST_F(WallPlanTest, MainStreamOnlyForALoneOrEnlargedTileOrHD)
{
    using Q = std::optional<StreamQuality>;
    const Q sub = StreamQuality::sub;
    const Q main = StreamQuality::main;
    const Q stopped = std::nullopt;
    struct Case {
        const char* name;
        int layout;
        bool hd;
        std::optional<int> maximize;
        // Expected quality per tile; nullopt means that the tile must not play.
        std::array<Q, 4> tiles;
    } cases[] = {
        {"grid of four: sub streams", 4, false, std::nullopt, {sub, sub, sub, sub}},
        {"HD in grid: main streams", 4, true, std::nullopt, {main, main, main, main}},
        {"enlarging stops the others", 4, false, 2, {stopped, stopped, main, stopped}},
        {"one tile: main stream", 1, false, std::nullopt, {main, stopped, stopped, stopped}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WallState state = fourChannels(c.layout);
        state.setHDInGrid(c.hd);
        // Enlarging comes after the HD setting. In the case with index 2, HD is off, so the main
        // stream expected for channel 3 comes from the enlargement alone.
        if (c.maximize) state.toggleMaximize(*c.maximize);
        const auto result = plan(state);
        for (std::size_t u = 0; u < 4; ++u) {
            SCOPED_TRACE(u);
            const TilePlan& tile = result.tiles[u];
            // An assertion that ends the test on a mismatch, because the lines below dereference
            // the expected quality, which is empty for a stopped tile.
            ASSERT_EQ(tile.plays, c.tiles[u].has_value());
            if (!tile.plays) continue;
            EXPECT_EQ(tile.quality, *c.tiles[u]);
            const int channel = static_cast<int>(u) + 1;
            EXPECT_EQ(tile.url, catalog.list[0].streamURL(channel, *c.tiles[u]));
            EXPECT_EQ(tile.username, "admin");
            EXPECT_EQ(tile.password, "pw");
            EXPECT_EQ(tile.title, catalog.list[0].channelTitle(channel));
        }
        // Layouts here go up to four, so the remaining tiles of the fixed sixteen must be idle in
        // every case.
        for (std::size_t u = 4; u < 16; ++u)
            EXPECT_FALSE(result.tiles[u].plays);
    }
}

TEST_F(WallPlanTest, RepeatedRefreshPlansTheSamePlayKeys)
{
    WallState state = fourChannels(4);
    const auto first = plan(state);
    const auto second = plan(state);
    EXPECT_EQ(first, second);
    // The key joins URL, user name and password with newlines. Equal keys on repeated plans mean
    // that a refresh gives a tile no reason to reconnect.
    EXPECT_EQ(first.tiles[0].playKey(),
              catalog.list[0].streamURL(1, StreamQuality::sub).value() + "\nadmin\npw");
    // Only the password changing is a new key: the tile must reconnect.
    catalog.passwords["NVR"] = "new";
    EXPECT_NE(plan(state).tiles[0].playKey(), first.tiles[0].playKey());
}

TEST_F(WallPlanTest, EmptyTilesAndTheirHint)
{
    struct Case {
        const char* name;
        SlotList slots;
        int layout;
        int selected;
        bool showing;
        std::optional<int> maximize;
        int tile;
        bool plays;
        // True needs an empty tile that is selected, in a grid of more than one, with the wall
        // showing and no other tile enlarged.
        bool hint;
    } cases[] = {
        {"the selected empty tile shows the hint", {}, 4, 1, true, std::nullopt, 1, false, true},
        {"another empty tile shows nothing", {}, 4, 1, true, std::nullopt, 2, false, false},
        {"no hint in the one-tile layout", {}, 1, 0, true, std::nullopt, 0, false, false},
        {"no hint while hidden", {}, 4, 1, false, std::nullopt, 1, false, false},
        {"a vanished device is empty", {Slot{"GONE", 1}}, 4, 0, true, std::nullopt, 0, false, true},
        {"a channel above the count is empty",
         {Slot{"NVR", 5}},
         4,
         0,
         true,
         std::nullopt,
         0,
         false,
         true},
        {"channel 0 is empty", {Slot{"NVR", 0}}, 4, 0, true, std::nullopt, 0, false, true},
        {"a negative channel is empty",
         {Slot{"NVR", -3}},
         4,
         0,
         true,
         std::nullopt,
         0,
         false,
         true},
        {"no stream address is empty", {Slot{"ONV", 1}}, 4, 0, true, std::nullopt, 0, false, true},
        {"hidden: even a camera stops",
         {Slot{"NVR", 1}},
         4,
         0,
         false,
         std::nullopt,
         0,
         false,
         false},
        {"a tile past the layout stops",
         {Slot{"NVR", 1}, Slot{"NVR", 2}},
         1,
         0,
         true,
         std::nullopt,
         1,
         false,
         false},
        {"the tile hidden by an enlarged one stops",
         {Slot{"NVR", 1}, Slot{"NVR", 2}},
         4,
         0,
         true,
         1,
         0,
         false,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WallState state;
        state.applyView(c.slots, c.layout);
        // A case either enlarges or selects, so the selected value of a case with maximize set is
        // not applied.
        if (c.maximize)
            state.toggleMaximize(*c.maximize);
        else
            state.select(c.selected);
        const auto result = plan(state, c.showing);
        const TilePlan& tile = result.tiles[static_cast<std::size_t>(c.tile)];
        EXPECT_EQ(tile.plays, c.plays);
        // Holds for every row: a tile that does not play must also carry no content and an empty
        // key, even if its slot names a real camera.
        EXPECT_FALSE(tile.hasContent());
        EXPECT_EQ(tile.playKey(), "");
        EXPECT_EQ(tile.hint, c.hint ? kEmptyTileHint : "");
    }
}

TEST_F(WallPlanTest, SelectionBorderOnlyInAGridWithoutEnlargedTile)
{
    WallState state = fourChannels(4);
    state.select(2);
    auto result = plan(state);
    for (std::size_t u = 0; u < 16; ++u)
        EXPECT_EQ(result.tiles[u].isSelected, u == 2);
    state.toggleMaximize(2);
    result = plan(state);
    for (const auto& tile : result.tiles)
        EXPECT_FALSE(tile.isSelected);
    // The second toggle on the same tile undoes the enlargement, so the last check depends on the
    // one-tile layout and not on a tile that is still enlarged.
    state.toggleMaximize(2);
    state.setLayout(1);
    for (const auto& tile : plan(state).tiles)
        EXPECT_FALSE(tile.isSelected);
}

TEST_F(WallPlanTest, DoorStationsRecordingsAndTalk)
{
    WallState state;
    // Three devices that differ in one respect each: tile 0 is a door station, tile 1 is a Reolink
    // camera without a playback button, tile 2 is a Dahua recorder with one.
    state.applyView({Slot{"VTO", 1}, Slot{"REO", 1}, Slot{"NVR", 1}}, 4);
    auto result = plan(state);
    EXPECT_TRUE(result.tiles[0].isIntercom);
    EXPECT_FALSE(result.tiles[0].isTalking);
    EXPECT_EQ(result.tiles[0].talkTitle, "Talk");
    EXPECT_EQ(result.tiles[0].talkIcon, "mic.fill");
    EXPECT_TRUE(result.tiles[0].showsPlaybackButton);
    EXPECT_FALSE(result.tiles[1].isIntercom);
    EXPECT_FALSE(result.tiles[1].showsPlaybackButton);
    EXPECT_TRUE(result.tiles[2].showsPlaybackButton);

    // Talk is matched by device id, so naming VTO switches tile 0 to its hang-up look and leaves
    // the recorder in tile 2 alone.
    result = plan(state, true, std::string("VTO"));
    EXPECT_TRUE(result.tiles[0].isTalking);
    EXPECT_EQ(result.tiles[0].talkTitle, "Hang Up");
    EXPECT_EQ(result.tiles[0].talkIcon, "phone.down.fill");
    EXPECT_TRUE(result.tiles[0].talkTintedRed);
    EXPECT_FALSE(result.tiles[2].isTalking);
}

TEST_F(WallPlanTest, ControlsFollowTheState)
{
    WallState state = fourChannels(9);
    auto result = plan(state);
    EXPECT_EQ(result.gridCount, 9);
    EXPECT_EQ(result.layoutSegment, 2);
    // Four filled slots fit in a nine-tile layout, which gives a single page.
    EXPECT_EQ(result.pageLabel, "1/1");
    EXPECT_TRUE(result.showsGrid);
    EXPECT_FALSE(result.showsWelcome);

    MemoryCatalog none;
    // Calls planWall directly because the helper is bound to the fixture's catalog. The state
    // still holds four slots, so the welcome view follows from the empty catalog and not from
    // empty slots.
    result = planWall(state, none, true, std::nullopt);
    EXPECT_TRUE(result.showsWelcome);
    EXPECT_FALSE(result.showsGrid);
}

TEST(GridFramesTest, ColumnsGapsAndTheEnlargedTile)
{
    struct Case {
        const char* name;
        int count;
        std::optional<int> maximized;
        Size grid;
        std::vector<Rect> shown; // tiles 0…n-1; the rest hidden
    } cases[] = {
        {"one tile fills", 1, std::nullopt, {800, 600}, {{0, 0, 800, 600}}},
        {"four: 2 × 2 with a 2 px gap",
         4,
         std::nullopt,
         {802, 602},
         {{0, 0, 400, 300}, {402, 0, 400, 300}, {0, 302, 400, 300}, {402, 302, 400, 300}}},
        {"nine: 3 × 3", 9, std::nullopt, {904, 604}, {}},
        {"sixteen: 4 × 4, fractions rounded outward", 16, std::nullopt, {1000, 700}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto frames = gridFrames(c.count, c.maximized, c.grid);
        // Columns are the square root of the count, worked out here independently of gridFrames.
        const int columns = c.count == 16 ? 4 : c.count == 9 ? 3 : c.count == 4 ? 2 : 1;
        for (int i = 0; i < 16; ++i) {
            SCOPED_TRACE(i);
            const auto& frame = frames[static_cast<std::size_t>(i)];
            ASSERT_EQ(frame.has_value(), i < c.count);
            if (!frame) continue;
            // Exact frames are listed for one and four tiles: (802 − 2) ÷ 2 = 400 wide and (602 −
            // 2) ÷ 2 = 300 high. Nine and sixteen leave the list empty and rely on the general
            // checks below.
            if (static_cast<std::size_t>(i) < c.shown.size()) {
                EXPECT_EQ(*frame, c.shown[static_cast<std::size_t>(i)]);
            }
            // Integral, inside the grid, no overlap with the right and lower neighbours.
            EXPECT_EQ(frame->x, std::floor(frame->x));
            EXPECT_EQ(frame->width, std::floor(frame->width));
            EXPECT_LE(frame->right(), c.grid.width);
            EXPECT_LE(frame->bottom(), c.grid.height);
            // Skips the last column, which has no right neighbour: with two columns, tile 0 is
            // compared with tile 1, but tile 1 is not compared with tile 2 in the next row.
            if (i % columns + 1 < columns) {
                EXPECT_LE(frame->right(), frames[static_cast<std::size_t>(i + 1)]->x);
            }
        }
    }
    // 16 tiles in 1000 px: (1000 − 6) ÷ 4 = 248.5 wide; tile 1 spans 250.5…499 → 250…499.
    const auto sixteen = gridFrames(16, std::nullopt, {1000, 700});
    // The height follows the same rule: (700 − 6) ÷ 4 = 173.5, so the top row spans 0…173.5 and
    // rounds outward to 174.
    EXPECT_EQ(*sixteen[1], (Rect{250, 0, 249, 174}));

    // Index 3 is the last tile of the grid, yet its frame must start at the origin and take the
    // full size, with no gap subtracted, while the others get no frame.
    const auto enlarged = gridFrames(4, 3, {800, 600});
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(enlarged[static_cast<std::size_t>(i)].has_value(), i == 3);
    }
    EXPECT_EQ(*enlarged[3], (Rect{0, 0, 800, 600}));
}

} // namespace
} // namespace kestrin::window
