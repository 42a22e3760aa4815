/*
 * Builds the menu bar, context menus, saved-view keys and toolbar as plain data, without running a
 * command. Each function reads the state it is given and returns fresh entries, so titles, check
 * marks and enabled flags are a snapshot that goes stale when that state changes. An entry's
 * Command says what to do, while its tag, value and deviceID say to what. viewsMenu and viewKeys
 * number the saved views alike and take their key texts from viewShortcut, which keeps the hint
 * shown and the key bound in step.
 */
#include "window/WindowMenus.h"

#include "window/DeviceCatalog.h"
#include "window/SavedViews.h"
#include "window/WallState.h"

namespace kestrin::window {

namespace {

// Sets only the common fields; the rest keep their defaults, so an entry starts enabled and not
// checkable. Callers change the returned item where they need a check mark, a value or a device
// id.
MenuItem item(std::string title, Command command, std::string shortcut = {}, int tag = 0)
{
    MenuItem entry;
    entry.title = std::move(title);
    entry.command = command;
    entry.shortcut = std::move(shortcut);
    entry.tag = tag;
    return entry;
}

std::string layoutTitle(int count)
{
    return count == 1 ? "1 Camera" : std::to_string(count) + " Cameras";
}

} // namespace

std::vector<Menu> menuBar(const MenuBarState& state)
{
    MenuItem startAtLogin = item("Start at Login", Command::toggleStartAtLogin);
    startAtLogin.checkable = true;
    startAtLogin.checked = state.startsAtLogin;

    Menu application{"Kestrin",
                     {item("About Kestrin", Command::about), MenuItem::separatorItem(),
                      startAtLogin, MenuItem::separatorItem(),
                      item("Quit Kestrin", Command::quit, "Ctrl+Q")}};

    Menu device{"Device",
                {item("Add Device…", Command::addDevice, "Ctrl+N"),
                 item("Find Devices on Network…", Command::discover, "Ctrl+Shift+F"),
                 item("Add from QR Code Image…", Command::qrFromFile, "Ctrl+O"),
                 item("Add from QR Code in Clipboard", Command::qrFromClipboard, "Ctrl+Shift+V"),
                 MenuItem::separatorItem(),
                 item("Edit Selected Device…", Command::editSelectedDevice, "Ctrl+E"),
                 item("Remove Selected Device…", Command::removeSelectedDevice, "Ctrl+Backspace"),
                 MenuItem::separatorItem(), item("Close Window", Command::closeWindow, "Ctrl+W")}};

    Menu edit{"Edit",
              {item("Undo", Command::undo, "Ctrl+Z"), item("Redo", Command::redo, "Ctrl+Shift+Z"),
               MenuItem::separatorItem(), item("Cut", Command::cut, "Ctrl+X"),
               item("Copy", Command::copy, "Ctrl+C"), item("Paste", Command::paste, "Ctrl+V"),
               item("Select All", Command::selectAll, "Ctrl+A")}};
    {
        // Title and availability come from separate flags: recording picks the words, canRecord
        // enables the entry. The tag is kSelectedTile (-1) because the menu bar knows no tile
        // position, whereas tileMenu passes a real one with the same command.
        MenuItem record = item(state.recording ? "Stop Recording" : "Record Clip",
                               Command::toggleRecording, "Ctrl+Shift+R", kSelectedTile);
        record.enabled = state.canRecord;
        edit.items.push_back(MenuItem::separatorItem());
        edit.items.push_back(record);
    }

    Menu view{"View", {}};
    // The key comes from the layout's position and the tag from its tile count. If the third
    // layout has 9 tiles, it becomes "9 Cameras" with Ctrl+3 and tag 9. Reordering kLayouts
    // therefore moves the keys but leaves the tags right.
    for (std::size_t i = 0; i < WallState::kLayouts.size(); ++i) {
        const int count = WallState::kLayouts[i];
        view.items.push_back(
            item(layoutTitle(count), Command::setLayout, "Ctrl+" + std::to_string(i + 1), count));
    }
    view.items.insert(
        view.items.end(),
        {MenuItem::separatorItem(), item("Previous Page", Command::previousPage, "Ctrl+["),
         item("Next Page", Command::nextPage, "Ctrl+]"),
         item("HD in Every Tile", Command::toggleHD, "Ctrl+D"),
         item("Close All Tiles", Command::clearAll, "Ctrl+K"), MenuItem::separatorItem(),
         item("Save Snapshot", Command::saveSnapshot, "Ctrl+S"),
         item("Play Recordings…", Command::playRecordings, "Ctrl+R"),
         item("Save Current View…", Command::saveView, "Ctrl+Shift+S"), MenuItem::separatorItem(),
         item(state.fullScreen ? "Exit Full Screen" : "Enter Full Screen",
              Command::toggleFullScreen, "F11")});

    Menu window{"Window",
                {item("Minimize", Command::minimize, "Ctrl+M"), item("Zoom", Command::zoom)}};
    // Camera events. Ctrl+E already edits the selected device.
    window.items.insert(window.items.end(), {MenuItem::separatorItem(),
                                             item("Events", Command::showEvents, "Ctrl+Shift+E")});

    return {application, device, edit, view, window};
}

std::vector<MenuItem> tileMenu(const WallState& state, int tile, const DeviceCatalog& catalog,
                               const TileFacts& facts,
                               const std::optional<std::string>& talkDeviceID)
{
    std::vector<MenuItem> menu;
    // A number that is not a tile position is treated like an empty tile, and slot() is not asked
    // about it.
    const auto slot = state.isTile(tile) ? state.slot(tile) : std::nullopt;
    if (slot) {
        // Null when the catalog no longer knows the slot's device. The tile can still be enlarged,
        // closed or recorded then, but every entry that depends on the device checks the pointer
        // first.
        const model::Device* device = catalog.find(slot->deviceID);
        // An empty optional equals no number, so with nothing enlarged even tile 0 reads "Enlarge
        // (HD)".
        menu.push_back(item(state.maximized() == tile ? "Back to Grid" : "Enlarge (HD)",
                            Command::maximizeTile, {}, tile));
        menu.push_back(item("Close This Tile", Command::closeTile, {}, tile));
        menu.push_back(MenuItem::separatorItem());
        menu.push_back(item("Save Snapshot", Command::snapshotTile, {}, tile));
        menu.push_back(item(facts.recording ? "Stop Recording" : "Record Clip",
                            Command::toggleRecording, {}, tile));
        // The same hasRecordings() test as in decidePlayback, which answers with an alert when it
        // fails; here the entry is simply left out.
        if (device && device->hasRecordings()) {
            menu.push_back(item("Play Recordings…", Command::playbackTile, {}, tile));
        }
        MenuItem ptz = item("Move Camera (PTZ)", Command::togglePTZ, {}, tile);
        ptz.checkable = true;
        ptz.checked = facts.showsPTZ;
        menu.push_back(ptz);
        if (facts.zoomed) menu.push_back(item("Reset Zoom", Command::resetZoom, {}, tile));
        // The note takes precedence: when it has text, Listen and Volume are left out even if the
        // stream offers audio.
        if (!facts.audioNote.empty()) {
            // Said where the user looks for the sound, and not an action.
            MenuItem note = item(facts.audioNote, Command::none, {}, tile);
            note.enabled = false;
            menu.push_back(MenuItem::separatorItem());
            menu.push_back(note);
        } else if (facts.listenOffer == streaming::ListenOffer::supported) {
            menu.push_back(MenuItem::separatorItem());
            // A call with any device disables "Listen" on a silent tile, but a tile already
            // audible keeps "Mute" enabled so that it can still be silenced.
            MenuItem listen =
                item(facts.listening ? "Mute" : "Listen", Command::toggleListen, {}, tile);
            // A call's audio wins.
            listen.enabled = facts.listening || !talkDeviceID;
            menu.push_back(listen);
            MenuItem volume = item("Volume", Command::none, {}, tile);
            for (const int step : kVolumeSteps) {
                MenuItem level =
                    item(std::to_string(step) + " %", Command::setListenVolume, {}, tile);
                // The tag already holds the tile, so the percentage travels in value. The check
                // mark needs an exact match: at volume 60 none of the steps is checked.
                level.value = step;
                level.checkable = true;
                level.checked = facts.volume == step;
                volume.submenu.push_back(level);
            }
            menu.push_back(volume);
        }
        // False without a device, so the intercom entries below can use the pointer with no
        // further check.
        const bool intercom = device && device->isIntercom();
        if (intercom || (device && facts.talksBack)) {
            menu.push_back(MenuItem::separatorItem());
            // "Hang Up" appears only when the call is with this very device. With no call, or one
            // to another device, the title is "Talk"; the command is the same either way.
            MenuItem talk =
                item(talkDeviceID == device->id ? "Hang Up" : "Talk", Command::talk, {}, tile);
            talk.deviceID = device->id;
            menu.push_back(talk);
        }
        if (intercom) {
            MenuItem door = item("Open Door…", Command::openDoor, {}, tile);
            door.deviceID = device->id;
            menu.push_back(door);
        }
        // Added only after a camera's entries, so the menu of an empty tile does not begin with a
        // separator.
        menu.push_back(MenuItem::separatorItem());
    }
    menu.push_back(item("Close All Tiles", Command::clearAll, {}, tile));
    return menu;
}

std::vector<MenuItem> viewsMenu(const SavedViews& views)
{
    std::vector<MenuItem> menu;
    const auto& list = views.list();
    for (std::size_t i = 0; i < list.size(); ++i) {
        // The tag is the view's index in the list as it stands now. After a view is deleted or
        // moved, an old menu's tags may name a different view, so the menu has to be rebuilt.
        MenuItem view = item(list[i].name, Command::applyView, {}, static_cast<int>(i));
        // Goes into keyHint and leaves shortcut empty, because viewKeys binds this key. Views
        // without a key get an empty hint but stay in the menu.
        view.keyHint = viewShortcut(i);
        menu.push_back(std::move(view));
    }
    if (!list.empty()) menu.push_back(MenuItem::separatorItem());
    menu.push_back(item("Save Current View…", Command::saveView));
    if (!list.empty()) {
        // Left out when no views are saved. Its entries carry the same indexes as the ones above,
        // so tag 2 means the third view for both applying and deleting.
        MenuItem remove = item("Delete View", Command::none);
        for (std::size_t i = 0; i < list.size(); ++i) {
            remove.submenu.push_back(
                item(list[i].name, Command::deleteView, {}, static_cast<int>(i)));
        }
        menu.push_back(remove);
    }
    return menu;
}

std::vector<MenuItem> viewKeys(const SavedViews& views)
{
    std::vector<MenuItem> keys;
    const auto& list = views.list();
    // Stops at the first view without a key instead of skipping it, which relies on viewShortcut
    // giving keys to an unbroken run from index 0. With twelve views and nine keys, nine entries
    // are returned.
    for (std::size_t i = 0; i < list.size() && !viewShortcut(i).empty(); ++i) {
        keys.push_back(
            item(list[i].name, Command::applyView, viewShortcut(i), static_cast<int>(i)));
    }
    return keys;
}

std::vector<ToolbarItem> toolbarItems()
{
    // The button has no command of its own; the work is in its two menu entries. They depend on no
    // state, so unlike the Views menu this one can be filled here.
    ToolbarItem qr{"qr",
                   ToolbarKind::menuButton,
                   "QR Code",
                   "Add a device from a QR code image",
                   "qrcode",
                   Command::none,
                   {item("From Image File…", Command::qrFromFile),
                    item("From Clipboard (copied image)", Command::qrFromClipboard)}};
    // The values are matched to ToolbarItem's fields by position, so a field added in the middle
    // of that struct would shift them. The "views" item has an empty menu here because its entries
    // come from viewsMenu.
    return {
        {"add",
         ToolbarKind::button,
         "Add",
         "Add a camera or recorder",
         "plus",
         Command::addDevice,
         {}},
        {"discover",
         ToolbarKind::button,
         "Find",
         "Find devices on this network (ONVIF)",
         "antenna.radiowaves.left.and.right",
         Command::discover,
         {}},
        qr,
        {"flexibleSpace", ToolbarKind::flexibleSpace, "", "", "", Command::none, {}},
        {"views",
         ToolbarKind::menuButton,
         "Views",
         "Saved camera arrangements",
         "rectangle.3.offgrid",
         Command::none,
         {}},
        {"page", ToolbarKind::pageControl, "Page", "", "", Command::none, {}},
        {"layout",
         ToolbarKind::layoutControl,
         "Layout",
         "Number of tiles",
         "",
         Command::setLayout,
         {}},
        {"hd", ToolbarKind::hdButton, "HD", kHDTooltip, "", Command::toggleHD, {}},
        {"clear",
         ToolbarKind::button,
         "Clear",
         "Close all tiles",
         "xmark.rectangle",
         Command::clearAll,
         {}},
    };
}

} // namespace kestrin::window
