/*
 * Checks the menus as data: the builders for a tile's menu, the menu bar, the saved views and the
 * toolbar return item lists, whose titles, keys, tags and commands are compared. rows() flattens a
 * list into strings, so one comparison covers text, order, check marks and disabled items; tags
 * and commands don't show there and are checked separately. The builders get what they need as
 * arguments, so a case is set up by changing a WallState, a catalog, the saved views or a few
 * flags. One test gathers the shortcuts from all these menus, since a key may have only one owner.
 */
#include "window/WindowMenus.h"

#include "window/DeviceCatalog.h"
#include "window/SavedViews.h"
#include "window/WallState.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace kestrin::window {
namespace {

// "Title [shortcut]", "Title (key hint)", "-" for a separator, "✓" after a checked item,
// "Title [a, b]" for a submenu; "(Title)" when disabled.
std::vector<std::string> rows(const std::vector<MenuItem>& menu)
{
    std::vector<std::string> out;
    for (const auto& item : menu) {
        if (item.separator) {
            out.push_back("-");
            continue;
        }
        // The parts are appended in a fixed order, which the expected strings rely on: shortcut,
        // key hint, check mark, submenu.
        std::string row = item.title;
        if (!item.shortcut.empty()) row += " [" + item.shortcut + "]";
        if (!item.keyHint.empty()) row += " (" + item.keyHint + ")";
        if (item.checked) row += " ✓";
        if (!item.submenu.empty()) {
            std::string joined;
            // Submenu entries go through the same formatting, so a checked volume appears as
            // "Volume [25 %, 50 % ✓, 75 %, 100 %]".
            for (const auto& sub : rows(item.submenu))
                joined += (joined.empty() ? "" : ", ") + sub;
            row += " [" + joined + "]";
        }
        // This comes last so that the parentheses enclose the shortcut too, as in "(Record Clip
        // [Ctrl+Shift+R])".
        if (!item.enabled) row = "(" + row + ")";
        out.push_back(row);
    }
    return out;
}

// Tile facts with some fields set.
TileFacts facts(const std::function<void(TileFacts&)>& set)
{
    // Starts from the default facts, so a case spells out only what differs from a plain tile.
    TileFacts result;
    set(result);
    return result;
}

model::Device device(const std::string& id, model::Brand brand, bool doorStation = false)
{
    model::Device d;
    d.id = id;
    d.brand = brand;
    d.host = "10.0.0.2";
    d.isDoorStation = doorStation;
    return d;
}

TEST(WindowMenusTest, TileMenuFollowsTheTileAndItsDevice)
{
    MemoryCatalog catalog;
    catalog.list = {device("DAH", model::Brand::dahua), device("REO", model::Brand::reolink),
                    device("VTO", model::Brand::dahua, true)};
    WallState state;
    // GONE has no catalog entry, which gives tile 3 a camera slot whose device can't be looked up.
    state.applyView({Slot{"DAH", 1}, Slot{"REO", 1}, Slot{"VTO", 1}, Slot{"GONE", 1}}, 4);
    const std::vector<std::string> dahua{
        "Enlarge (HD)",     "Close This Tile",   "-", "Save Snapshot",  "Record Clip",
        "Play Recordings…", "Move Camera (PTZ)", "-", "Close All Tiles"};
    struct Case {
        const char* name;
        int tile;
        TileFacts facts;
        // The tile to enlarge before the menu is built; without one the wall stays a grid.
        std::optional<int> maximized;
        // The id of the device being talked with, not a tile number. On that device's tile "Talk"
        // turns into "Hang Up".
        std::optional<std::string> talk;
        std::vector<std::string> rows;
    } cases[] = {
        {"a Dahua camera", 0, {}, std::nullopt, std::nullopt, dahua},
        {"the enlarged tile, zoomed, pad open",
         0,
         facts([](TileFacts& f) { f.showsPTZ = f.zoomed = true; }),
         0,
         std::nullopt,
         {"Back to Grid", "Close This Tile", "-", "Save Snapshot", "Record Clip",
          "Play Recordings…", "Move Camera (PTZ) ✓", "Reset Zoom", "-", "Close All Tiles"}},
        {"Reolink has no recordings",
         1,
         {},
         std::nullopt,
         std::nullopt,
         {"Enlarge (HD)", "Close This Tile", "-", "Save Snapshot", "Record Clip",
          "Move Camera (PTZ)", "-", "Close All Tiles"}},
        {"a door station ends with talk and door",
         2,
         {},
         std::nullopt,
         std::nullopt,
         {"Enlarge (HD)", "Close This Tile", "-", "Save Snapshot", "Record Clip",
          "Play Recordings…", "Move Camera (PTZ)", "-", "Talk", "Open Door…", "-",
          "Close All Tiles"}},
        {"while talking with it",
         2,
         {},
         std::nullopt,
         std::string("VTO"),
         {"Enlarge (HD)", "Close This Tile", "-", "Save Snapshot", "Record Clip",
          "Play Recordings…", "Move Camera (PTZ)", "-", "Hang Up", "Open Door…", "-",
          "Close All Tiles"}},
        {"while it records",
         1,
         facts([](TileFacts& f) { f.recording = true; }),
         std::nullopt,
         std::nullopt,
         {"Enlarge (HD)", "Close This Tile", "-", "Save Snapshot", "Stop Recording",
          "Move Camera (PTZ)", "-", "Close All Tiles"}},
        {"a camera with audio",
         1,
         facts([](TileFacts& f) {
             // A supported offer adds Listen and Volume as a group of their own; the volume of 50
             // puts the check mark on "50 %".
             f.listenOffer = streaming::ListenOffer::supported;
             f.volume = 50;
         }),
         std::nullopt,
         std::nullopt,
         {"Enlarge (HD)", "Close This Tile", "-", "Save Snapshot", "Record Clip",
          "Move Camera (PTZ)", "-", "Listen", "Volume [25 %, 50 % ✓, 75 %, 100 %]", "-",
          "Close All Tiles"}},
        {"the audible camera",
         1,
         facts([](TileFacts& f) {
             // The volume is left alone here, so the check mark on "100 %" also pins the default.
             f.listenOffer = streaming::ListenOffer::supported;
             f.listening = true;
         }),
         std::nullopt,
         std::nullopt,
         {"Enlarge (HD)", "Close This Tile", "-", "Save Snapshot", "Record Clip",
          "Move Camera (PTZ)", "-", "Mute", "Volume [25 %, 50 %, 75 %, 100 % ✓]", "-",
          "Close All Tiles"}},
        {"audio that cannot be played says why, and offers nothing",
         1,
         facts([](TileFacts& f) {
             // The note takes the place of both Listen and Volume, as a disabled row.
             f.listenOffer = streaming::ListenOffer::unsupported;
             f.audioNote = "This camera's audio format isn't supported.";
         }),
         std::nullopt,
         std::nullopt,
         {"Enlarge (HD)", "Close This Tile", "-", "Save Snapshot", "Record Clip",
          "Move Camera (PTZ)", "-", "(This camera's audio format isn't supported.)", "-",
          "Close All Tiles"}},
        {"a vanished device",
         3,
         {},
         std::nullopt,
         std::nullopt,
         {"Enlarge (HD)", "Close This Tile", "-", "Save Snapshot", "Record Clip",
          "Move Camera (PTZ)", "-", "Close All Tiles"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case works on a copy, so a tile enlarged in one case is not still enlarged in the
        // next.
        WallState s = state;
        if (c.maximized) s.toggleMaximize(*c.maximized);
        const auto menu = tileMenu(s, c.tile, catalog, c.facts, c.talk);
        EXPECT_EQ(rows(menu), c.rows);
        for (const auto& item : menu) {
            if (item.separator) continue;
            // The tag names the tile the menu was built for, so a command can act on that tile
            // even when another one is selected.
            EXPECT_EQ(item.tag, c.tile);
            // Keys such as Ctrl+S for the snapshot belong to the menu bar; repeating them here
            // would give a key two owners.
            EXPECT_TRUE(item.shortcut.empty());
        }
    }

    // Tile 1 of a new wall has no camera, so just the command for the whole wall remains, with no
    // separator before it.
    WallState empty;
    const auto menu = tileMenu(empty, 1, catalog, {}, std::nullopt);
    EXPECT_EQ(rows(menu), (std::vector<std::string>{"Close All Tiles"}));
    EXPECT_EQ(menu[0].command, Command::clearAll);

    const auto door = tileMenu(state, 2, catalog, {}, std::nullopt);
    // Index 9 counts the separators at 2 and 7: "Talk" is row 8 and "Open Door…" row 9.
    EXPECT_EQ(door[9].command, Command::openDoor);
    EXPECT_EQ(door[9].deviceID, "VTO");
}

TEST(WindowMenusTest, MenuBarWithLinuxKeys)
{
    // The first flag checks "Start at Login", the second is for full screen. The recording flags
    // keep their defaults, which leave "Record Clip" disabled.
    const auto bar = menuBar({true, false});
    // An ASSERT, because the lines below index up to bar[4] and must not run on a shorter list.
    ASSERT_EQ(bar.size(), 5u);
    EXPECT_EQ(bar[0].title, "Kestrin");
    EXPECT_EQ(rows(bar[0].items),
              (std::vector<std::string>{"About Kestrin", "-", "Start at Login ✓", "-",
                                        "Quit Kestrin [Ctrl+Q]"}));
    // The expected rows hold title and key together, so moving a command or changing its key fails
    // here.
    EXPECT_EQ(
        rows(bar[1].items),
        (std::vector<std::string>{
            "Add Device… [Ctrl+N]", "Find Devices on Network… [Ctrl+Shift+F]",
            "Add from QR Code Image… [Ctrl+O]", "Add from QR Code in Clipboard [Ctrl+Shift+V]", "-",
            "Edit Selected Device… [Ctrl+E]", "Remove Selected Device… [Ctrl+Backspace]", "-",
            "Close Window [Ctrl+W]"}));
    EXPECT_EQ(bar[2].title, "Edit");
    EXPECT_EQ(rows(bar[2].items),
              (std::vector<std::string>{"Undo [Ctrl+Z]", "Redo [Ctrl+Shift+Z]", "-", "Cut [Ctrl+X]",
                                        "Copy [Ctrl+C]", "Paste [Ctrl+V]", "Select All [Ctrl+A]",
                                        "-", "(Record Clip [Ctrl+Shift+R])"}));
    // The recording item acts on the selected tile and needs a camera there.
    EXPECT_FALSE(bar[2].items.back().enabled);
    // Unlike a tile's menu, the menu bar has no tile index to give, so the tag is the
    // kSelectedTile marker.
    EXPECT_EQ(bar[2].items.back().tag, kSelectedTile);
    MenuBarState recording;
    // Two separate facts: canRecord enables the item, recording changes its title.
    recording.canRecord = true;
    recording.recording = true;
    EXPECT_EQ(menuBar(recording)[2].items.back().title, "Stop Recording");
    EXPECT_TRUE(menuBar(recording)[2].items.back().enabled);
    // In "Previous Page [Ctrl+[]" the outer brackets come from rows(); the key itself is Ctrl+[.
    EXPECT_EQ(
        rows(bar[3].items),
        (std::vector<std::string>{
            "1 Camera [Ctrl+1]", "4 Cameras [Ctrl+2]", "9 Cameras [Ctrl+3]", "16 Cameras [Ctrl+4]",
            "-", "Previous Page [Ctrl+[]", "Next Page [Ctrl+]]", "HD in Every Tile [Ctrl+D]",
            "Close All Tiles [Ctrl+K]", "-", "Save Snapshot [Ctrl+S]", "Play Recordings… [Ctrl+R]",
            "Save Current View… [Ctrl+Shift+S]", "-", "Enter Full Screen [F11]"}));
    // A layout item's tag is its number of tiles, not its position: the third item, "9 Cameras",
    // carries 9.
    EXPECT_EQ(bar[3].items[2].tag, 9);
    EXPECT_EQ(rows(bar[4].items), (std::vector<std::string>{"Minimize [Ctrl+M]", "Zoom", "-",
                                                            "Events [Ctrl+Shift+E]"}));

    EXPECT_EQ(menuBar({false, true})[3].items.back().title, "Exit Full Screen");
    // Item 2 is "Start at Login", as the separator after "About Kestrin" counts as item 1.
    EXPECT_FALSE(menuBar({false, false})[0].items[2].checked);
}

// Two actions with one key make Qt ignore the key ("Ambiguous shortcut overload"): every key of
// the menu bar, the toolbar's menus, a tile's menu and the window's own keys has one owner.
TEST(WindowMenusTest, EveryKeyHasOneOwner)
{
    WallState state;
    // Tile 0 needs a camera, or its menu would shrink to "Close All Tiles" and leave little to
    // search.
    state.setSlot(Slot{"A", 1}, 0);
    SavedViews views;
    // Ten views are one more than there are view keys, so a view without a key is covered too.
    for (int i = 1; i <= 10; ++i)
        views.save("V" + std::to_string(i), state);
    MemoryCatalog catalog;
    catalog.list = {device("A", model::Brand::dahua)};

    // The name says where the items came from, so a clash can be traced to its menu.
    struct Source {
        std::string name;
        std::vector<MenuItem> items;
    };
    std::vector<Source> sources;
    // The items are copied into the source, because the list returned by menuBar() ends with this
    // loop.
    for (const auto& menu : menuBar({true, false}))
        sources.push_back({"menu bar " + menu.title, menu.items});
    for (const auto& item : toolbarItems())
        sources.push_back({"toolbar " + item.identifier, item.menu});
    // The views menu and the window keys can both be listed because the menu shows its keys as
    // hints. As shortcuts, Ctrl+Alt+1 to Ctrl+Alt+9 would be counted twice.
    sources.push_back({"Views menu", viewsMenu(views)});
    sources.push_back({"tile menu", tileMenu(state, 0, catalog, {}, std::nullopt)});
    sources.push_back({"window keys", viewKeys(views)});

    std::map<std::string, std::string> owners; // key → where it is bound
    // A named std::function rather than auto, because the lambda calls itself for submenus.
    std::function<void(const std::string&, const std::vector<MenuItem>&)> collect =
        [&](const std::string& where, const std::vector<MenuItem>& items) {
            for (const auto& item : items) {
                // Runs before the check for an empty shortcut, since an item without a key may
                // still have a submenu with keys.
                collect(where, item.submenu);
                if (item.shortcut.empty()) continue;
                // emplace() leaves an existing entry alone, so on a clash "it" points to the first
                // owner and the message can name both.
                const auto [it, fresh] = owners.emplace(item.shortcut, where + ": " + item.title);
                EXPECT_TRUE(fresh) << item.shortcut << " is bound by " << it->second << " and by "
                                   << where << ": " << item.title;
            }
        };
    for (const auto& source : sources)
        collect(source.name, source.items);

    // The views' keys are the window's, in effect without the menu, and shown in the menu.
    const auto keys = viewKeys(views);
    // Nine keys for ten views: the tenth gets none.
    ASSERT_EQ(keys.size(), 9u);
    EXPECT_EQ(keys[0].shortcut, "Ctrl+Alt+1");
    EXPECT_EQ(keys[8].shortcut, "Ctrl+Alt+9");
    // The tag is the view's position from zero, so Ctrl+Alt+9 carries 8 and applies the ninth
    // view.
    EXPECT_EQ(keys[8].tag, 8);
    EXPECT_EQ(keys[8].command, Command::applyView);
    EXPECT_EQ(viewsMenu(views)[8].keyHint, "Ctrl+Alt+9");
}

TEST(WindowMenusTest, ViewsMenuGivesTheFirstNineViewsKeys)
{
    SavedViews views;
    // Without views there is nothing to delete or to set apart, so "Delete View" and the separator
    // are missing too.
    EXPECT_EQ(rows(viewsMenu(views)), (std::vector<std::string>{"Save Current View…"}));

    WallState state;
    state.setSlot(Slot{"A", 1}, 0);
    for (int i = 1; i <= 10; ++i)
        views.save("V" + std::to_string(i), state);
    const auto menu = viewsMenu(views);
    // Ten views, a separator, "Save Current View…" and "Delete View" make 13.
    ASSERT_EQ(menu.size(), 13u);
    EXPECT_EQ(rows(menu)[0], "V1 (Ctrl+Alt+1)");
    EXPECT_EQ(rows(menu)[8], "V9 (Ctrl+Alt+9)");
    EXPECT_EQ(rows(menu)[9], "V10");
    // The tenth view has no key, yet it can still be applied from the menu through its tag.
    EXPECT_EQ(menu[9].tag, 9);
    EXPECT_EQ(menu[9].command, Command::applyView);
    EXPECT_TRUE(menu[10].separator);
    EXPECT_EQ(menu[11].title, "Save Current View…");
    EXPECT_EQ(menu[11].command, Command::saveView);
    EXPECT_EQ(menu[12].title, "Delete View");
    // Every view can be deleted, including the tenth without a key.
    ASSERT_EQ(menu[12].submenu.size(), 10u);
    EXPECT_EQ(menu[12].submenu[3].title, "V4");
    // Tags count from zero here as well, so "V4" carries 3; only the command tells deleting from
    // applying.
    EXPECT_EQ(menu[12].submenu[3].tag, 3);
    EXPECT_EQ(menu[12].submenu[3].command, Command::deleteView);
}

TEST(WindowMenusTest, ToolbarInItsOrder)
{
    const auto items = toolbarItems();
    std::vector<std::string> ids;
    for (const auto& item : items)
        ids.push_back(item.identifier);
    // The flexible space is an entry of its own, so it counts in the indexes below: "views" is
    // item 4, not 3.
    EXPECT_EQ(ids, (std::vector<std::string>{"add", "discover", "qr", "flexibleSpace", "views",
                                             "page", "layout", "hd", "clear"}));
    EXPECT_EQ(items[0].tooltip, "Add a camera or recorder");
    EXPECT_EQ(items[1].label, "Find");
    EXPECT_EQ(rows(items[2].menu),
              (std::vector<std::string>{"From Image File…", "From Clipboard (copied image)"}));
    EXPECT_EQ(items[4].tooltip, "Saved camera arrangements");
    EXPECT_EQ(items[6].tooltip, "Number of tiles");
    // The same command as "Close All Tiles" in a tile's menu, so the button and that item ask for
    // the same action.
    EXPECT_EQ(items[8].command, Command::clearAll);
    EXPECT_EQ(items[8].tooltip, "Close all tiles");
}

} // namespace
} // namespace kestrin::window
