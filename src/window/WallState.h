#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace kestrin::window {

class DeviceCatalog;

// Which camera channel belongs in a tile position. `channel` is 1-based; a stored value below 1
// is kept as it is but never played.
struct Slot {
    std::string deviceID;
    int channel = 1;
    bool operator==(const Slot&) const = default;
};

// Tile contents over all pages: index = page × layout + position; an absent entry, or an
// index past the end, is an empty tile.
using SlotList = std::vector<std::optional<Slot>>;

// Drag types the tiles accept, and what a drop carries of them.
inline constexpr const char* kTileDragType = "local.kestrin.tile";
inline constexpr const char* kChannelDragType = "local.kestrin.channel";
struct DropPayload {
    std::optional<std::string> tile;    // the source tile's position, decimal
    std::optional<std::string> channel; // "id|n" or "id|all"
};

// The arrangement of the video wall: slots, layout, page, selection, the enlarged tile and the
// HD setting, with the arithmetic that changes them. A value without I/O; the caller refreshes
// the tiles after every change. Main thread.
class WallState
{
public:
    static constexpr std::array<int, 4> kLayouts{1, 4, 9, 16};
    static constexpr int kTileCount = 16;
    static constexpr int kDefaultLayout = 4;

    static bool isLayout(int count);

    const SlotList& slots() const { return m_slots; }
    int layoutCount() const { return m_layoutCount; }
    int page() const { return m_page; }
    int selected() const { return m_selected; }
    std::optional<int> maximized() const { return m_maximized; }
    bool hdInGrid() const { return m_hdInGrid; }

    // Entries up to and including the last present one.
    std::size_t usedLength() const;
    bool hasAnySlot() const { return usedLength() > 0; }
    // Pages holding used slots: ⌈used length ÷ layout⌉.
    int usedPages() const;
    // "P/N": the current page and the larger of it and the used pages.
    std::string pageLabel() const;
    // Which of the layout control's segments shows the layout.
    int layoutSegment() const;
    // True for a position shown by the current layout.
    bool isTile(int tile) const { return tile >= 0 && tile < m_layoutCount; }
    std::size_t absoluteIndex(int tile) const;
    // The slot at a position of the current page.
    std::optional<Slot> slot(int tile) const;

    // Stores a slot at an absolute index, growing the list as needed, then drops trailing absent
    // entries so that the used length is the list's length.
    void setSlot(std::optional<Slot> slot, std::size_t index);
    // Switches the layout keeping the selected tile's absolute index on screen. Counts other
    // than 1, 4, 9, 16 are ignored.
    void setLayout(int count);
    // The layout control's segment; a negative one counts as the first.
    void setLayoutSegment(int segment);
    // False when already at the limit (nothing changed).
    bool previousPage();
    // Steps at most one page past the last used page, never further.
    bool nextPage();
    void toggleHD() { m_hdInGrid = !m_hdInGrid; }
    void setHDInGrid(bool on) { m_hdInGrid = on; }
    void select(int tile);
    // Enlarges a tile that shows a camera in a multi-tile layout, or returns to the grid;
    // either way the tile becomes selected.
    void toggleMaximize(int tile);
    void closeTile(int tile);
    void clearAll();
    // Empties every slot that shows this device, in place: the other tiles keep their spots.
    void forgetDevice(const std::string& deviceID);
    // Puts every channel of a device into tiles, skipping channels already placed, and shows
    // the page of its first channel. False (nothing changed) when the device is unknown.
    // Linear in the channel count and the slot list.
    bool showAll(const DeviceCatalog& catalog, const std::string& deviceID);
    // Turns to the page of the device's first tile (of `channel`, when one holds it), selects it
    // and, in a grid of several tiles, enlarges it. False when no tile holds the device.
    bool focusDevice(const std::string& deviceID, std::optional<int> channel = std::nullopt);
    // A sidebar channel goes into the selected tile, and the selection moves on so that several
    // double-clicks fill consecutive tiles.
    void placeInSelectedTile(Slot slot);
    // A drop of a tile or sidebar item onto a tile of the current page. True when accepted.
    bool drop(int tile, const DropPayload& payload, const DeviceCatalog& catalog);

    // Takes a stored or saved arrangement over whole; page, selection and the enlarged tile
    // start afresh. A layout other than 1, 4, 9, 16 becomes 4.
    void applyView(SlotList slots, int layout);
    // The arrangement read back at start. The page is kept within reach of `nextPage`.
    void restore(SlotList slots, long long layout, long long page, bool hd);

private:
    SlotList m_slots;
    int m_layoutCount = kDefaultLayout;
    int m_page = 0;
    int m_selected = 0;
    std::optional<int> m_maximized;
    bool m_hdInGrid = false;
};

// Reads a channel payload "id|n" or "id|all". `channel` is absent for "all" and for a number
// that does not read or is below 1.
struct ChannelPayload {
    std::string deviceID;
    bool all = false;
    std::optional<int> channel;
};
std::optional<ChannelPayload> parseChannelPayload(const std::string& text);

// The source position of a tile payload, when it is a decimal integer that fits an int.
std::optional<int> parseTilePayload(const std::string& text);

} // namespace kestrin::window
