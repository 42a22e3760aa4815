/*
 * Checks how a camera wall's slots and named views become JSON and come back, how view names are
 * cleaned and matched, and how a store restores and saves the window state. The early tests call
 * the encode, decode and naming functions directly or use a SavedViews in memory. The store tests
 * run the same data through a MemorySettings, filling its values map by hand and reading its write
 * counter to see what a save touched. Where unchanged data must stay untouched, restore has to run
 * before save, because the later saves are judged against the restored state.
 */
#include "window/SavedViews.h"

#include <gtest/gtest.h>

namespace kestrin::window {
namespace {

Slot at(const std::string& id, int channel)
{
    return Slot{id, channel};
}

// Goes through applyView so that slots and layout arrive in one call. The list is taken by value
// and moved on, so callers can pass a braced list.
WallState arrangement(SlotList slots, int layout)
{
    WallState state;
    state.applyView(std::move(slots), layout);
    return state;
}

TEST(SavedViewsTest, JSONRoundTripInTheStoredForm)
{
    // The middle slot is an empty tile, written as null so that the tile after it keeps its
    // position. The quote in the last id has to be escaped.
    const SlotList slots{at("A", 2), std::nullopt, at("B\"x", 16)};
    EXPECT_EQ(encodeSlots(slots),
              R"([{"deviceID":"A","channel":2},null,{"deviceID":"B\"x","channel":16}])");
    EXPECT_EQ(decodeSlots(encodeSlots(slots)), slots);

    // The exact text pins the key order and shows that a view without slots still writes an empty
    // array.
    const std::vector<SavedView> views{{"Garage", 9, slots}, {"Night", 1, {}}};
    EXPECT_EQ(encodeViews(views),
              R"([{"name":"Garage","layout":9,"slots":[{"deviceID":"A","channel":2},null,)"
              R"({"deviceID":"B\"x","channel":16}]},{"name":"Night","layout":1,"slots":[]}])");
    EXPECT_EQ(decodeViews(encodeViews(views)), views);
}

TEST(SavedViewsTest, DecodesEachElementOnItsOwn)
{
    struct Case {
        const char* name;
        const char* text;
        // No value means the whole text was rejected, which differs from a list of empty tiles.
        std::optional<SlotList> slots;
    } cases[] = {
        {"null then a slot", R"([null,{"deviceID":"x","channel":2}])",
         SlotList{std::nullopt, at("x", 2)}},
        {"a slot without a channel is an empty tile",
         R"([{"deviceID":"x"},{"deviceID":"y","channel":1}])", SlotList{std::nullopt, at("y", 1)}},
        {"wrong types are empty tiles",
         R"([{"deviceID":1,"channel":1},{"deviceID":"y","channel":"1"},"z",7,[]])", SlotList(5)},
        {"a channel beyond int is an empty tile", R"([{"deviceID":"x","channel":4294967296}])",
         SlotList(1)},
        {"a fractional channel is an empty tile", R"([{"deviceID":"x","channel":1.5}])",
         SlotList(1)},
        {"channel 0 is kept as stored", R"([{"deviceID":"x","channel":0}])", SlotList{at("x", 0)}},
        {"extra keys are ignored", R"([{"deviceID":"x","channel":3,"more":true}])",
         SlotList{at("x", 3)}},
        {"not an array", R"({"deviceID":"x","channel":3})", std::nullopt},
        {"not JSON", "[{", std::nullopt},
    };
    // A bad element still takes up its place: five wrong elements give SlotList(5), five empty
    // tiles. 4294967296 is 2 to the power 32, so cutting it down to a 32-bit int would give 0, and
    // channel 0 is kept as a real slot; the expected empty tile rules that out.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decodeSlots(c.text), c.slots);
    }

    // Views are stricter than slots. Of these six elements, the ones with a missing layout, a
    // numeric name, an object for slots, or null in place of a view are dropped whole. View B
    // stays, and only its slot without a channel turns into an empty tile.
    const auto views = decodeViews(
        R"([{"name":"A","layout":4,"slots":[null]},)"
        R"({"name":"no layout","slots":[]},)"
        R"({"name":"B","layout":16,"slots":[{"deviceID":"x"},{"deviceID":"y","channel":2}]},)"
        R"(null,{"name":2,"layout":4,"slots":[]},{"name":"C","layout":4,"slots":{}}])");
    ASSERT_TRUE(views);
    EXPECT_EQ(*views, (std::vector<SavedView>{{"A", 4, {std::nullopt}},
                                              {"B", 16, {std::nullopt, at("y", 2)}}}));
}

TEST(SavedViewsTest, NamesAreTrimmedAndMatchedExactly)
{
    SavedViews views;
    const WallState four = arrangement({at("A", 1)}, 4);
    const WallState nine = arrangement({at("B", 1), at("B", 2)}, 9);
    // The steps share one SavedViews, so their order matters: count is the list size after that
    // step and everything before it.
    struct Step {
        const char* typed;
        const WallState* state;
        SavedViews::SaveResult result;
        std::size_t count;
    } steps[] = {
        {"  Garage\t", &four, SavedViews::SaveResult::added, 1},
        {"Outside", &four, SavedViews::SaveResult::added, 2},
        {"Garage", &nine, SavedViews::SaveResult::replaced, 2},
        {"garage", &four, SavedViews::SaveResult::added, 3},
        {"", &four, SavedViews::SaveResult::ignored, 3},
        {" \t ", &four, SavedViews::SaveResult::ignored, 3},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.typed);
        EXPECT_EQ(views.save(step.typed, *step.state), step.result);
        EXPECT_EQ(views.list().size(), step.count);
    }
    // Replaced in place, keeping its position.
    EXPECT_EQ(views.list()[0], (SavedView{"Garage", 9, {at("B", 1), at("B", 2)}}));
    // Case counts when matching, so this is a third view beside "Garage".
    EXPECT_EQ(views.list()[2].name, "garage");

    // Three views have indexes 0 to 2, so 3 is refused. Removing index 1, "Outside", then moves
    // "garage" from 2 to 1.
    EXPECT_FALSE(views.remove(3));
    EXPECT_TRUE(views.remove(1));
    EXPECT_EQ(views.list()[1].name, "garage");
}

TEST(SavedViewsTest, ViewNameIsTrimmedAndBlankIsNone)
{
    struct Case {
        const char* name;
        const char* typed;
        std::optional<std::string> saved;
    } cases[] = {
        {"plain", "Garage", "Garage"},
        {"spaces and tabs at both ends", "  Garage\t", "Garage"},
        {"inner spaces stay", " Front door ", "Front door"},
        {"empty", "", std::nullopt},
        {"spaces only", "   ", std::nullopt},
        {"spaces and tabs only", " \t ", std::nullopt},
        {"a no-break space only", "\u00A0", std::nullopt},
        {"a line break only", " \n", std::nullopt},
    };
    // The no-break space is not ASCII, so a trim that knew only spaces and tabs would let it
    // through as a name that looks blank.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(viewName(c.typed), c.saved);
    }
}

TEST(SavedViewsTest, PromptAndShortcuts)
{
    // Two slots exist here but neither holds a camera, so having tiles is not enough to be asked
    // for a name.
    const auto empty = saveViewPrompt(arrangement({std::nullopt, std::nullopt}, 4));
    EXPECT_FALSE(empty.asksForName);
    EXPECT_EQ(empty.message, "Nothing to save yet");
    EXPECT_EQ(empty.informative,
              "Put some cameras in the tiles first, then save the arrangement as a view.");

    const auto prompt = saveViewPrompt(arrangement({at("A", 1)}, 4));
    EXPECT_TRUE(prompt.asksForName);
    EXPECT_EQ(prompt.message, "Save this arrangement as a view");
    EXPECT_NE(prompt.informative.find("(Ctrl+Alt+1, Ctrl+Alt+2…)"), std::string::npos);
    EXPECT_EQ(prompt.placeholder, "e.g. Outside, Garage, Night");
    EXPECT_EQ(prompt.buttons, (std::vector<std::string>{"Save", "Cancel"}));

    // The index counts from 0 and the shortcut digit from 1. Index 8 gets the last digit, 9, and
    // later views get an empty string.
    EXPECT_EQ(viewShortcut(0), "Ctrl+Alt+1");
    EXPECT_EQ(viewShortcut(8), "Ctrl+Alt+9");
    EXPECT_EQ(viewShortcut(9), "");
}

TEST(WindowStateStoreTest, RestoresWithFallbacks)
{
    struct Case {
        const char* name;
        MemorySettings::Value slots;
        // No value leaves the key out of the settings altogether, a different case from a value of
        // the wrong type. Both fall back to layout 4.
        std::optional<MemorySettings::Value> layout;
        std::optional<MemorySettings::Value> page;
        SlotList expectedSlots;
        int expectedLayout;
        // Page 99 is expected to come back as 1, not 0, although the single slot fits on one page
        // of 4.
        int expectedPage;
    } cases[] = {
        {"everything readable",
         std::string(
             R"([{"deviceID":"x","channel":1},null,null,null,{"deviceID":"x","channel":2}])"),
         4LL,
         1LL,
         {at("x", 1), std::nullopt, std::nullopt, std::nullopt, at("x", 2)},
         4,
         1},
        {"unreadable slots start empty", std::string("garbage"), 9LL, 0LL, {}, 9, 0},
        {"an unreadable element is an empty tile",
         std::string(R"([{"deviceID":"x"},{"deviceID":"x","channel":2}])"),
         4LL,
         0LL,
         {std::nullopt, at("x", 2)},
         4,
         0},
        {"layout missing and page missing",
         std::string("[]"),
         std::nullopt,
         std::nullopt,
         {},
         4,
         0},
        {"a layout of the wrong type", std::string("[]"), std::string("9"), 0LL, {}, 4, 0},
        {"a page far past the slots",
         std::string(R"([{"deviceID":"x","channel":1}])"),
         4LL,
         99LL,
         {at("x", 1)},
         4,
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemorySettings settings;
        settings.values["slots"] = c.slots;
        if (c.layout) settings.values["layout"] = *c.layout;
        if (c.page) settings.values["page"] = *c.page;
        // Set in each case to show that an unreadable slots, layout or page value does not stop
        // the other settings from being restored.
        settings.values["hdInGrid"] = true;
        WindowStateStore store(settings);
        WallState state;
        SavedViews views;
        store.restore(state, views);
        EXPECT_EQ(state.slots(), c.expectedSlots);
        EXPECT_EQ(state.layoutCount(), c.expectedLayout);
        EXPECT_EQ(state.page(), c.expectedPage);
        EXPECT_TRUE(state.hdInGrid());
    }
}

TEST(WindowStateStoreTest, WritesOnlyWhatChangedAndKeepsUnreadStoredData)
{
    MemorySettings settings;
    // The second element decodes to an empty tile and would be encoded as null, so rewriting this
    // text without need would lose it. The same goes for the element without a name in the views
    // below.
    const std::string stored = R"([{"deviceID":"x","channel":0},{"bad":1}])";
    settings.values["slots"] = stored;
    settings.values["views"] = std::string(R"([{"name":"V","layout":4,"slots":[]},{"oops":1}])");
    WindowStateStore store(settings);
    WallState state;
    SavedViews views;
    store.restore(state, views);
    ASSERT_EQ(views.list().size(), 1u);

    // Nothing changed since the restore: stored data stays exactly as it was.
    EXPECT_FALSE(store.save(state, views));
    // Filling the values map directly does not count as a write, so the counter covers the store's
    // work alone.
    EXPECT_EQ(settings.writes, 0);
    EXPECT_EQ(std::get<std::string>(settings.values["slots"]), stored);

    // One changed setting costs one write, and the save after it finds nothing new, so the store
    // must also remember what it last wrote.
    state.toggleHD();
    EXPECT_TRUE(store.save(state, views));
    EXPECT_EQ(settings.writes, 1);
    EXPECT_EQ(std::get<bool>(settings.values["hdInGrid"]), true);
    EXPECT_FALSE(store.save(state, views));
    EXPECT_EQ(settings.writes, 1);

    // The restored list has two entries, so filling index 3 also creates an empty tile at index 2.
    // Slots and views have now both changed, which takes the counter from 1 to 3, and the
    // unreadable slot is finally replaced by null.
    state.setSlot(Slot{"y", 1}, 3);
    views.save("W", state);
    EXPECT_TRUE(store.save(state, views));
    EXPECT_EQ(settings.writes, 3);
    EXPECT_EQ(std::get<std::string>(settings.values["slots"]),
              R"([{"deviceID":"x","channel":0},null,null,{"deviceID":"y","channel":1}])");

    // Read back by a fresh store: the same arrangement and views.
    WindowStateStore again(settings);
    WallState restored;
    SavedViews restoredViews;
    again.restore(restored, restoredViews);
    EXPECT_EQ(restored.slots(), state.slots());
    EXPECT_EQ(restored.hdInGrid(), true);
    EXPECT_EQ(restoredViews.list(), views.list());
}

TEST(WindowStateStoreTest, NamesThatAreNotUTF8StillSave)
{
    MemorySettings settings;
    WindowStateStore store(settings);
    WallState state = arrangement({at("A", 1)}, 4);
    SavedViews views;
    // The literal is split because a hex escape takes in every hex digit after it, and the "a" of
    // "age" is one. The byte ff never occurs in valid UTF-8.
    views.save("Gar\xff"
               "age",
               state);
    // A second, valid name shows that the broken one does not cost the other views.
    views.save("Night", state);
    store.save(state, views);
    const auto decoded = decodeViews(std::get<std::string>(settings.values["views"]));
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->size(), 2u);
    // The invalid byte is stored as one replacement character, with the letters around it kept.
    EXPECT_EQ((*decoded)[0].name, "Gar\uFFFDage");
    EXPECT_EQ((*decoded)[1].name, "Night");
}

} // namespace
} // namespace kestrin::window
