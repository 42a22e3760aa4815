#pragma once

#include "streaming/ListenAudio.h"

#include <optional>
#include <string>
#include <vector>

namespace kestrin::window {

class DeviceCatalog;
class SavedViews;
class WallState;

// What a menu item, toolbar item or key asks the window to do. The skin maps each to a handler
// and passes the item's tag and device id back.
enum class Command {
    none,
    about,
    showMain,
    toggleStartAtLogin,
    quit,
    addDevice,
    discover,
    qrFromFile,
    qrFromClipboard,
    editSelectedDevice,
    removeSelectedDevice,
    closeWindow,
    undo,
    redo,
    cut,
    copy,
    paste,
    selectAll,
    setLayout, // tag: the tile count
    previousPage,
    nextPage,
    toggleHD,
    clearAll,
    saveSnapshot,
    playRecordings,
    saveView,
    toggleFullScreen,
    minimize,
    zoom,
    maximizeTile, // tag: tile position
    closeTile,
    snapshotTile,
    playbackTile,
    togglePTZ,
    resetZoom,
    talk, // deviceID
    openDoor,
    applyView, // tag: index into the saved views
    deleteView,
    showAllCameras, // deviceID
    editDevice,
    removeDevice,
    // Camera events.
    showEvents,

    // Clips: "Record Clip" / "Stop Recording"; tag: the tile, or kSelectedTile from the menu bar.
    toggleRecording,

    // Camera audio: "Listen" / "Mute" and the volume; tag: the tile, value: per cent.
    toggleListen,
    setListenVolume,
};

// The tag of a menu-bar command that acts on the enlarged tile, else the selected one.
inline constexpr int kSelectedTile = -1;

// One menu entry as data; the skin renders it. `shortcut` is in Qt's portable key text
// ("Ctrl+Shift+F"), empty for none. Device texts in titles are plain text: the skin must escape
// "&" so it is not read as a mnemonic.
struct MenuItem {
    std::string title;
    Command command = Command::none;
    bool separator = false;
    std::string shortcut;
    // A key that is shown beside the title but owned by another action (the window's keys for
    // the saved views): the skin draws it and binds nothing, as two actions with one key make
    // that key do nothing at all.
    std::string keyHint;
    int tag = 0;
    // A second number some commands carry (a volume in per cent).
    int value = 0;
    std::string deviceID;
    std::string tooltip;
    bool enabled = true;
    bool checkable = false;
    bool checked = false;
    std::vector<MenuItem> submenu;

    static MenuItem separatorItem()
    {
        MenuItem item;
        item.separator = true;
        return item;
    }
    bool operator==(const MenuItem&) const = default;
};

struct Menu {
    std::string title;
    std::vector<MenuItem> items;
};

// The state the menu bar shows.
struct MenuBarState {
    bool startsAtLogin = false;
    bool fullScreen = false;

    // The tile the Edit menu's recording item acts on shows a camera; it records.
    bool canRecord = false;
    bool recording = false;
};

// The menu bar: Kestrin, Device, Edit, View, Window. Linux keys: Ctrl where other desktops use
// Command, F11 for full screen. Hiding applications and checking for updates have no meaning
// here and are left out.
std::vector<Menu> menuBar(const MenuBarState& state);

// What the tile itself knows, for its context menu.
struct TileFacts {
    bool showsPTZ = false;
    bool zoomed = false;
    bool recording = false;
    // Camera audio: what the stream offers, whether the tile is audible, the sentence of audio
    // that cannot be played, and the camera's volume in per cent.
    streaming::ListenOffer listenOffer = streaming::ListenOffer::none;
    bool listening = false;
    std::string audioNote;
    int volume = 100;
    // A camera whose back channel the program talks through: "Talk" without "Open Door…".
    bool talksBack = false;
};

// The volume steps of a tile's menu, in per cent.
inline constexpr int kVolumeSteps[] = {25, 50, 75, 100};

// A tile's context menu, built anew on each request; items carry the tile position as tag.
// An empty tile offers only "Close All Tiles".
std::vector<MenuItem> tileMenu(const WallState& state, int tile, const DeviceCatalog& catalog,
                               const TileFacts& facts,
                               const std::optional<std::string>& talkDeviceID);

// The Views menu, rebuilt on each opening: the views (Ctrl+Alt+1…9 shown on the first nine, as
// key hints), "Save Current View…" and a "Delete View" submenu.
std::vector<MenuItem> viewsMenu(const SavedViews& views);
// The window-wide keys that bring the first nine views back: the only owners of Ctrl+Alt+1…9,
// in effect whether or not a menu was ever opened.
std::vector<MenuItem> viewKeys(const SavedViews& views);

enum class ToolbarKind { button, menuButton, flexibleSpace, pageControl, layoutControl, hdButton };

// One toolbar item; the toolbar shows icons only and the label names the item for
// accessibility. `icon` names the symbol the skin draws for it.
struct ToolbarItem {
    std::string identifier;
    ToolbarKind kind = ToolbarKind::button;
    std::string label;
    std::string tooltip;
    std::string icon;
    Command command = Command::none;
    std::vector<MenuItem> menu;
};

// The toolbar, in its order: add, discover, QR, space, views, page, layout, HD, clear. The
// views item's menu is `viewsMenu`, rebuilt on opening.
std::vector<ToolbarItem> toolbarItems();

// Segments of the layout control and what the page control's two buttons are called.
inline constexpr const char* kLayoutSegmentTitles[] = {"1", "4", "9", "16"};
inline constexpr const char* kPreviousPageName = "Previous page";
inline constexpr const char* kNextPageName = "Next page";
inline constexpr const char* kHDTitle = "HD";
inline constexpr const char* kHDTooltip =
    "Use the high-quality main stream in every tile (uses more bandwidth). Off: tiles use the "
    "sub stream; a single or enlarged tile always uses HD.";

} // namespace kestrin::window
