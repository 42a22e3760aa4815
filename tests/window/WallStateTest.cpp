/*
 * Exercises the rules by which the wall keeps its slots, layout, page, selection and enlarged tile
 * consistent with each other. Slots form one flat list, and a tile on screen stands for index page
 * × layout + tile, so many checks compare the list together with page and selection. Many tests
 * reach their starting state through arranged() and then apply one action. The show-all and drop
 * tests also need a catalog, because a device is looked up there and an unknown one changes
 * nothing. In the setup, slots and layout come before paging, which is limited by the slots in
 * use.
 */
#include "window/WallState.h"

#include "window/DeviceCatalog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace kestrin::window {
namespace {

model::Device device(const std::string& id, int channels)
{
    model::Device d;
    d.id = id;
    d.host = "10.0.0.1";
    d.channelCount = channels;
    return d;
}

Slot at(const std::string& id, int channel)
{
    return Slot{id, channel};
}

// A state with the given slots, layout, page and selection, reached through the public rules.
WallState arranged(SlotList slots, int layout, int page = 0, int selected = 0)
{
    // Slots go in first because nextPage moves at most one page past the used ones. A page out of
    // reach is reported by the expectation in the loop.
    WallState state;
    state.applyView(std::move(slots), layout);
    for (int i = 0; i < page; ++i)
        EXPECT_TRUE(state.nextPage());
    state.select(selected);
    return state;
}

// The selected tile's index is page × layout + tile: page 2 of layout 4 with tile 1 gives 9.
// Divided by the new layout, that is page 1, tile 0 for 9 tiles, page 9, tile 0 for one, and page
// 0, tile 9 for 16.
TEST(WallStateTest, LayoutChangeKeepsTheSelectedTilesAbsoluteIndex)
{
    struct Case {
        const char* name;
        int layout;
        int page;
        int selected;
        int newLayout;
        int expectedPage;
        int expectedSelected;
    } cases[] = {
        {"4 → 9 on the first page", 4, 0, 3, 9, 0, 3},
        {"page 2 of 4, tile 1 (index 9) → 9", 4, 2, 1, 9, 1, 0},
        {"index 9 → 1", 4, 2, 1, 1, 9, 0},
        {"index 9 → 16", 4, 2, 1, 16, 0, 9},
        {"a count that is no layout changes nothing", 4, 2, 1, 5, 2, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Enough slots that the pages can be reached.
        WallState state = arranged(SlotList(40, at("A", 1)), c.layout, c.page, c.selected);
        // Enlarged first, so that the layout change has something to undo.
        state.toggleMaximize(c.selected);
        state.setLayout(c.newLayout);
        EXPECT_EQ(state.page(), c.expectedPage);
        EXPECT_EQ(state.selected(), c.expectedSelected);
        // A count of 5 is rejected as a whole, so nothing is claimed about the enlarged tile in
        // that row.
        if (c.newLayout != 5) {
            EXPECT_FALSE(state.maximized());
        }
    }
}

TEST(WallStateTest, LayoutSegmentsMapToCountsAndNegativeCountsAsFirst)
{
    struct Case {
        int segment;
        int layout;
    } cases[] = {{-1, 1}, {0, 1}, {1, 4}, {2, 9}, {3, 16}, {4, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.segment);
        WallState state;
        state.setLayoutSegment(c.segment);
        EXPECT_EQ(state.layoutCount(), c.layout);
        // The segment read back is the corrected one: −1 comes back as 0, and 4, which is past the
        // last segment, as 1, the segment of four tiles.
        EXPECT_EQ(state.layoutSegment(), c.segment < 0 ? 0 : (c.segment > 3 ? 1 : c.segment));
    }
}

TEST(WallStateTest, PagesStepOnePastTheLastUsedPageAndNoFurther)
{
    // Slots at 0 and 5 only: used length 6, two pages of four.
    SlotList slots(6);
    slots[0] = at("A", 1);
    slots[5] = at("A", 2);
    WallState state = arranged(slots, 4);
    EXPECT_EQ(state.pageLabel(), "1/2");
    EXPECT_TRUE(state.nextPage());
    EXPECT_EQ(state.pageLabel(), "2/2");
    // This third page holds no slot. The label's total grows to include it while it is shown and
    // shrinks again on the way back.
    EXPECT_TRUE(state.nextPage());
    EXPECT_EQ(state.pageLabel(), "3/3");
    EXPECT_FALSE(state.nextPage());
    EXPECT_EQ(state.page(), 2);
    EXPECT_TRUE(state.previousPage());
    EXPECT_TRUE(state.previousPage());
    EXPECT_FALSE(state.previousPage());
    EXPECT_EQ(state.pageLabel(), "1/2");

    WallState empty;
    EXPECT_EQ(empty.pageLabel(), "1/1");
    // With nothing placed, the first page is already the one past the used ones, so there is no
    // step forward.
    EXPECT_FALSE(empty.nextPage());
    EXPECT_EQ(empty.pageLabel(), "1/1");

    // Trailing absent entries of a list taken over whole do not count as used.
    WallState trailing = arranged(
        {at("A", 1), std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}, 4);
    EXPECT_EQ(trailing.pageLabel(), "1/1");
    // Only index 0 counts here, which makes one used page: one step is allowed and the second is
    // refused.
    EXPECT_TRUE(trailing.nextPage());
    EXPECT_FALSE(trailing.nextPage());
}

TEST(WallStateTest, SetSlotGrowsAndTrimsTrailingEmptyEntries)
{
    WallState state;
    state.setSlot(at("A", 1), 0);
    // Writing index 5 fills 1 to 4 with empty entries, because a slot's position in the list
    // decides its tile.
    state.setSlot(at("A", 2), 5);
    EXPECT_EQ(state.slots().size(), 6u);
    EXPECT_FALSE(state.slots()[3]);

    // Closing the last occupied tile removes it and the empty entries before it.
    state.nextPage();
    state.closeTile(1); // index 5
    EXPECT_EQ(state.slots(), (SlotList{at("A", 1)}));

    // Emptying an index past the end must not lengthen the list to 1001 entries.
    state.setSlot(std::nullopt, 1000);
    EXPECT_EQ(state.slots().size(), 1u);
    state.setSlot(std::nullopt, 0);
    EXPECT_TRUE(state.slots().empty());
}

TEST(WallStateTest, ForgettingADeviceEmptiesItsTilesInPlace)
{
    WallState state = arranged({at("A", 1), at("A", 2), at("B", 1), at("C", 1), at("A", 3)}, 4);
    state.forgetDevice("A");
    // Entries are emptied, not erased, so B and C keep their tiles. The empty last entry stays
    // too, unlike after closeTile, which trims the tail.
    EXPECT_EQ(state.slots(), (SlotList{std::nullopt, std::nullopt, at("B", 1), at("C", 1),
                                       std::nullopt}));
}

TEST(WallStateTest, MaximizeOnlyEnlargesATileWithACameraInAGrid)
{
    struct Case {
        const char* name;
        int layout;
        std::optional<int> maximizedBefore;
        int tile;
        std::optional<int> maximizedAfter;
    } cases[] = {
        {"a camera tile enlarges", 4, std::nullopt, 0, 0},
        {"an empty tile is only selected", 4, std::nullopt, 2, std::nullopt},
        {"the enlarged tile returns to the grid", 4, 0, 0, std::nullopt},
        {"another camera tile replaces the enlarged one", 4, 0, 1, 1},
        {"never in the one-tile layout", 1, std::nullopt, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WallState state = arranged({at("A", 1), at("A", 2)}, c.layout);
        if (c.maximizedBefore) state.toggleMaximize(*c.maximizedBefore);
        // The enlarged tile toggles back, another camera tile replaces it in one step, and an
        // empty tile or the one-tile layout enlarges nothing.
        state.toggleMaximize(c.tile);
        EXPECT_EQ(state.maximized(), c.maximizedAfter);
        // The tile is selected in each case, even where nothing is enlarged.
        EXPECT_EQ(state.selected(), c.tile);
    }
}

TEST(WallStateTest, CloseAndClearAll)
{
    WallState state = arranged({at("A", 1), at("A", 2), at("A", 3)}, 4);
    state.toggleMaximize(1);
    state.closeTile(1);
    EXPECT_FALSE(state.maximized());
    // The gap stays because a used entry follows it; only empty entries at the end are trimmed.
    EXPECT_EQ(state.slots(), (SlotList{at("A", 1), std::nullopt, at("A", 3)}));

    // Moves page and selection off zero, so that the reset by clearAll can be seen.
    state.nextPage();
    state.select(2);
    state.clearAll();
    EXPECT_TRUE(state.slots().empty());
    EXPECT_EQ(state.page(), 0);
    EXPECT_EQ(state.selected(), 0);
}

class ShowAllTest : public ::testing::Test
{
protected:
    MemoryCatalog catalog;
    void add(const std::string& id, int channels) { catalog.list.push_back(device(id, channels)); }
};

TEST_F(ShowAllTest, FillsFreeTilesAndShowsTheFirstChannelsPage)
{
    add("NVR6", 6);
    add("NVR20", 20);
    add("ZERO", 0);
    add("B", 1);
    // The second row, traced: index 0 holds B and index 5 already holds channel 2, so channels 1,
    // 3, 4 and 5 take the free indexes 1 to 4, and channel 6 goes behind the end to index 6. Page
    // and selection then point at channel 1, which is index 1.
    struct Case {
        const char* name;
        SlotList before;
        int layout;
        std::string device;
        SlotList after;
        int layoutAfter;
        int page;
        int selected;
    } cases[] = {
        {"six channels into nothing choose layout 9",
         {},
         4,
         "NVR6",
         {at("NVR6", 1), at("NVR6", 2), at("NVR6", 3), at("NVR6", 4), at("NVR6", 5), at("NVR6", 6)},
         9,
         0,
         0},
        {"a channel already placed elsewhere is not placed again",
         {at("B", 1), std::nullopt, std::nullopt, std::nullopt, std::nullopt, at("NVR6", 2)},
         4,
         "NVR6",
         {at("B", 1), at("NVR6", 1), at("NVR6", 3), at("NVR6", 4), at("NVR6", 5), at("NVR6", 2),
          at("NVR6", 6)},
         4,
         0,
         1},
        {"zero channels still place channel 1", {}, 4, "ZERO", {at("ZERO", 1)}, 1, 0, 0},
        {"an unknown device changes nothing", {at("B", 1)}, 4, "GONE", {at("B", 1)}, 4, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WallState state = arranged(c.before, c.layout);
        state.showAll(catalog, c.device);
        EXPECT_EQ(state.slots(), c.after);
        // In these rows the layout is fitted only when the wall was empty: six channels give 9,
        // and a count of zero, treated as one channel, gives 1. With another camera present it
        // stays at 4.
        EXPECT_EQ(state.layoutCount(), c.layoutAfter);
        EXPECT_EQ(state.page(), c.page);
        EXPECT_EQ(state.selected(), c.selected);
    }

    WallState twenty;
    ASSERT_TRUE(twenty.showAll(catalog, "NVR20"));
    // Twenty channels exceed the largest layout, so 16 is used and the last four fall on a second
    // page.
    EXPECT_EQ(twenty.layoutCount(), 16);
    EXPECT_EQ(twenty.slots().size(), 20u);
    EXPECT_EQ(twenty.slots()[19], at("NVR20", 20));
    EXPECT_EQ(twenty.pageLabel(), "1/2");
}

TEST_F(ShowAllTest, StartsAtTheCurrentPage)
{
    add("NVR6", 6);
    WallState state = arranged({at("X", 1), at("X", 2), at("X", 3), at("X", 4), at("X", 5)}, 4);
    state.nextPage(); // page 1: index 4 is taken, 5–7 free
    // Tile 0 on this page is index 4, channel 5 of X, so it does enlarge and showAll has to undo
    // that.
    state.toggleMaximize(0);
    state.showAll(catalog, "NVR6");
    EXPECT_FALSE(state.maximized());
    // Filling starts at index 5, the first free one from this page on, and runs over the page's
    // end to index 10. Index 5 is page 1, tile 1, and that tile gets selected.
    EXPECT_EQ(state.slots()[5], at("NVR6", 1));
    EXPECT_EQ(state.slots()[10], at("NVR6", 6));
    EXPECT_EQ(state.page(), 1);
    EXPECT_EQ(state.selected(), 1);
}

TEST_F(ShowAllTest, AnAbsurdChannelCountStaysFast)
{
    add("TYPO", 100000);
    // Half of the channels placed already, so a per-channel search of the list would be
    // quadratic: seconds, not milliseconds.
    SlotList slots;
    // The 50,000 even channels sit at indexes 0 to 49,999. The odd ones are still to be placed and
    // go behind them, so channel 1 lands at index 50,000 and the list ends with 100,000 entries.
    for (int channel = 2; channel <= 100000; channel += 2)
        slots.push_back(at("TYPO", channel));
    WallState state = arranged(slots, 16);
    // A steady clock never runs backwards, so setting the system time does not distort the
    // measurement.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(state.showAll(catalog, "TYPO"));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_LT(elapsed, std::chrono::seconds(1));
    EXPECT_EQ(state.slots().size(), 100000u);
    EXPECT_EQ(state.slots()[50000], at("TYPO", 1));
    // 50,000 ÷ 16 = 3,125 exactly, so channel 1 is the first tile of that page.
    EXPECT_EQ(state.page(), 50000 / 16);
}

class DropTest : public ::testing::Test
{
protected:
    MemoryCatalog catalog;
    DropTest()
    {
        catalog.list.push_back(device("CAM", 1));
        catalog.list.push_back(device("NVR", 4));
    }
};

TEST_F(DropTest, PayloadsAndTheirEffects)
{
    const SlotList start{at("CAM", 1), std::nullopt, at("NVR", 2)};
    const std::string huge = "99999999999999999999999";
    struct Case {
        const char* name;
        int tile;
        // The first text names a source tile, the second a device and a channel separated by a
        // bar. The tile is tried first; when it cannot be used, the second text decides.
        DropPayload payload;
        // Accepted does not mean that a slot changed: a known device with an unusable channel,
        // such as CAM|0, is taken and selects the tile, yet leaves the slots alone.
        bool accepted;
        SlotList after;
        int selected;
    } cases[] = {
        {"tile 0 onto tile 1 swaps",
         1,
         {"0", {}},
         true,
         {std::nullopt, at("CAM", 1), at("NVR", 2)},
         1},
        {"tile 2 onto tile 0 swaps",
         0,
         {"+2", {}},
         true,
         {at("NVR", 2), std::nullopt, at("CAM", 1)},
         0},
        {"a tile onto itself is refused", 0, {"0", {}}, false, start, 3},
        {"a source beyond the layout is refused", 0, {"4", {}}, false, start, 3},
        {"a negative source is refused", 0, {"-1", {}}, false, start, 3},
        {"a source too large for any integer is refused", 0, {huge, {}}, false, start, 3},
        {"a source with junk is refused", 0, {"1x", {}}, false, start, 3},
        {"a channel goes into the tile",
         1,
         {{}, "CAM|1"},
         true,
         {at("CAM", 1), at("CAM", 1), at("NVR", 2)},
         1},
        {"empty pieces are dropped",
         1,
         {{}, "|NVR||3|"},
         true,
         {at("CAM", 1), at("NVR", 3), at("NVR", 2)},
         1},
        {"channel 0 changes no slot", 1, {{}, "CAM|0"}, true, start, 1},
        {"a negative channel changes no slot", 1, {{}, "CAM|-3"}, true, start, 1},
        {"a channel that does not read changes no slot", 1, {{}, "CAM|two"}, true, start, 1},
        {"an unknown device is refused", 1, {{}, "GONE|1"}, false, start, 3},
        {"three pieces are refused", 1, {{}, "CAM|1|2"}, false, start, 3},
        {"one piece is refused", 1, {{}, "CAM"}, false, start, 3},
        {"a bad tile payload falls through to the channel",
         1,
         {"9", "CAM|1"},
         true,
         {at("CAM", 1), at("CAM", 1), at("NVR", 2)},
         1},
        {"nothing the tiles know is refused", 1, {}, false, start, 3},
        {"a drop on a tile outside the layout is refused", 5, {{}, "CAM|1"}, false, start, 3},
    };
    // A source must be a whole number within the layout: +2 reads as 2, while 1x, −1, 4 and a
    // number too large for an integer are refused. Channel texts lose their empty pieces before
    // the pieces are counted, so |NVR||3| is just NVR and 3, while CAM|1|2 is one too many.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The selection starts at 3, a tile no row drops on: an accepted drop moves it to the
        // target, and a refused one leaves it at 3.
        WallState state = arranged(start, 4, 0, 3);
        EXPECT_EQ(state.drop(c.tile, c.payload, catalog), c.accepted);
        EXPECT_EQ(state.slots(), c.after);
        EXPECT_EQ(state.selected(), c.selected);
    }
}

TEST_F(DropTest, AWholeRecorderEmptiesTheTargetAndShowsAllItsChannels)
{
    WallState state = arranged({at("CAM", 1), at("CAM", 1)}, 4);
    state.toggleMaximize(0);
    // Tile 1 is emptied first, so channel 1 takes index 1 and the others follow behind it. The
    // camera on tile 0 is not touched.
    EXPECT_TRUE(state.drop(1, {{}, "NVR|all"}, catalog));
    EXPECT_FALSE(state.maximized());
    EXPECT_EQ(state.slots(),
              (SlotList{at("CAM", 1), at("NVR", 1), at("NVR", 2), at("NVR", 3), at("NVR", 4)}));
    EXPECT_EQ(state.selected(), 1);
}

TEST(WallStateTest, RestoreFallsBackAndKeepsThePageWithinReach)
{
    const SlotList nine(9, at("A", 1)); // three pages of four
    struct Case {
        const char* name;
        SlotList slots;
        // Wider than int, so that out-of-range values reach restore unchanged. The largest one cut
        // to 32 bits would read as −1 and end on page 0 instead of page 3.
        long long layout;
        long long page;
        int expectedLayout;
        int expectedPage;
    } cases[] = {
        {"a valid arrangement", nine, 4, 2, 4, 2},
        {"one page past the last used one", nine, 4, 3, 4, 3},
        {"a page far beyond is clamped", nine, 4, 1000000, 4, 3},
        {"a page beyond the int range is clamped", nine, 4, std::numeric_limits<long long>::max(),
         4, 3},
        {"a negative page becomes 0", nine, 4, -5, 4, 0},
        {"no slots: page 0", {}, 4, 7, 4, 0},
        {"a missing layout reads 0 and becomes 4", nine, 0, 0, 4, 0},
        {"a layout of 5 becomes 4", nine, 5, 0, 4, 0},
        {"a layout beyond the int range becomes 4", nine, 1LL << 40, 0, 4, 0},
        {"layout 9", nine, 9, 1, 9, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WallState state;
        // Nine slots make three pages of four, 0 to 2, and one more may be open, so 3 is the
        // limit. With layout 9 they make a single page, and page 1 is the limit.
        state.restore(c.slots, c.layout, c.page, true);
        EXPECT_EQ(state.layoutCount(), c.expectedLayout);
        EXPECT_EQ(state.page(), c.expectedPage);
        EXPECT_TRUE(state.hdInGrid());
        EXPECT_EQ(state.slots(), c.slots);
        // Whatever was restored, paging on stays bounded.
        int steps = 0;
        // The step limit ends the loop even if nextPage kept returning true.
        while (state.nextPage() && steps < 10)
            ++steps;
        EXPECT_LE(state.page(), 3);
    }
}

TEST(WallStateTest, PlaceInSelectedTileAdvancesUntilTheLastTile)
{
    WallState state;
    state.select(2);
    state.placeInSelectedTile(at("A", 1));
    EXPECT_EQ(state.selected(), 3);
    // Tile 3 is the last of four, so the selection stays there and the next camera replaces
    // channel 2.
    state.placeInSelectedTile(at("A", 2));
    EXPECT_EQ(state.selected(), 3);
    state.placeInSelectedTile(at("A", 3));
    EXPECT_EQ(state.slots(), (SlotList{std::nullopt, std::nullopt, at("A", 1), at("A", 3)}));
}

TEST(WallStateTest, ARingingStationsFirstTileIsBroughtIntoViewAndEnlarged)
{
    const struct {
        int layout;
        std::size_t index; // where the station's first channel sits
        int page, selected;
        std::optional<int> maximized;
    } rows[] = {{4, 5, 1, 1, 1}, {9, 2, 0, 2, 2}, {1, 3, 3, 0, std::nullopt}};
    for (const auto& row : rows) {
        SlotList slots(20, at("CAM", 1));
        slots[row.index] = at("VTO", 1);
        // A second tile of the same station, to tell the first match from a later one.
        slots[row.index + 1] = at("VTO", 1);
        WallState state = arranged(slots, row.layout);
        ASSERT_TRUE(state.focusDevice("VTO"));
        // The index divided by the layout gives the page and the remainder gives the tile: index 5
        // in layout 4 is page 1, tile 1. In the one-tile layout turning to page 3 is enough, and
        // nothing is enlarged.
        EXPECT_EQ(state.page(), row.page);
        EXPECT_EQ(state.selected(), row.selected);
        EXPECT_EQ(state.maximized(), row.maximized);
    }
    // No tile shows the station here, so there is nothing to bring into view.
    WallState state = arranged(SlotList(4, at("CAM", 1)), 4);
    EXPECT_FALSE(state.focusDevice("VTO"));
}

} // namespace
} // namespace kestrin::window
