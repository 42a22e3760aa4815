/*
 * Keeps the wall as one flat slot list and maps tiles to it through page, layout and position.
 * Changes to single tiles go through `absoluteIndex` and `setSlot`, which grows the list and trims
 * empty entries off its end. Operations that start from a list index, such as `setLayout`,
 * `showAll` and `focusDevice`, divide it by the layout to get page and selection. The two payload
 * parsers at the end turn drag text into values that `drop` checks against the grid and the
 * catalog.
 */
#include "window/WallState.h"

#include "base/Text.h"
#include "window/DeviceCatalog.h"

#include <algorithm>
#include <limits>
#include <unordered_map>

namespace kestrin::window {

namespace {

// Rejects values outside int's range, because a plain cast would turn them into a different,
// plausible number.
std::optional<int> toInt(std::optional<long long> value)
{
    if (!value || *value < std::numeric_limits<int>::min() ||
        *value > std::numeric_limits<int>::max()) {
        return std::nullopt;
    }
    return static_cast<int>(*value);
}

} // namespace

bool WallState::isLayout(int count)
{
    return std::find(kLayouts.begin(), kLayouts.end(), count) != kLayouts.end();
}

// Scans back from the end, so gaps between used slots count: a list of present, absent, present,
// absent has a used length of 3.
std::size_t WallState::usedLength() const
{
    std::size_t length = m_slots.size();
    while (length > 0 && !m_slots[length - 1])
        --length;
    return length;
}

int WallState::usedPages() const
{
    const auto layout = static_cast<std::size_t>(m_layoutCount);
    // Rounds up: 5 used entries in a layout of 4 give (5 + 3) / 4 = 2 pages, and an empty list
    // gives 0.
    return static_cast<int>((usedLength() + layout - 1) / layout);
}

std::string WallState::pageLabel() const
{
    // The current page may lie one past the used ones, and an empty wall has none; the maximum
    // keeps the label from reading "3/2" or "1/0".
    const int pages = std::max({m_page + 1, usedPages(), 1});
    return std::to_string(m_page + 1) + "/" + std::to_string(pages);
}

int WallState::layoutSegment() const
{
    const auto it = std::find(kLayouts.begin(), kLayouts.end(), m_layoutCount);
    return it == kLayouts.end() ? 1 : static_cast<int>(it - kLayouts.begin());
}

std::size_t WallState::absoluteIndex(int tile) const
{
    return static_cast<std::size_t>(m_page) * static_cast<std::size_t>(m_layoutCount) +
           static_cast<std::size_t>(tile);
}

std::optional<Slot> WallState::slot(int tile) const
{
    if (tile < 0) return std::nullopt;
    const std::size_t index = absoluteIndex(tile);
    // The list ends at its last used slot, so a visible tile can lie past its end; it reads as
    // empty.
    return index < m_slots.size() ? m_slots[index] : std::nullopt;
}

void WallState::setSlot(std::optional<Slot> slot, std::size_t index)
{
    if (index >= m_slots.size()) {
        // An absent entry past the end would be trimmed again at once.
        if (!slot) {
            // The list may still end in absent entries, since `forgetDevice` and `applyView` do
            // not trim.
            m_slots.resize(usedLength());
            return;
        }
        m_slots.resize(index + 1);
    }
    m_slots[index] = std::move(slot);
    m_slots.resize(usedLength());
}

void WallState::setLayout(int count)
{
    if (!isLayout(count)) return;
    // Must be computed before the layout changes. Page 1, tile 2 of a layout of 4 is index 6: a
    // layout of 9 shows it as page 0, tile 6, a layout of 1 as page 6, tile 0.
    const std::size_t index = absoluteIndex(m_selected);
    const auto layout = static_cast<std::size_t>(count);
    m_layoutCount = count;
    m_page = static_cast<int>(index / layout);
    m_selected = static_cast<int>(index % layout);
    m_maximized.reset();
}

void WallState::setLayoutSegment(int segment)
{
    const auto s = static_cast<std::size_t>(std::max(segment, 0));
    if (s < kLayouts.size()) setLayout(kLayouts[s]);
}

bool WallState::previousPage()
{
    if (m_page <= 0) return false;
    --m_page;
    // The enlarged tile is a position, not a slot; kept across a page turn, it would enlarge
    // whatever sits there on the other page.
    m_maximized.reset();
    return true;
}

bool WallState::nextPage()
{
    // With 2 used pages, pages 0 and 1 may step on, but page 2, the empty one for new cameras, may
    // not.
    if (usedPages() < m_page + 1) return false;
    ++m_page;
    m_maximized.reset();
    return true;
}

void WallState::select(int tile)
{
    if (isTile(tile)) m_selected = tile;
}

void WallState::toggleMaximize(int tile)
{
    if (!isTile(tile)) return;
    if (m_maximized == tile) {
        m_maximized.reset();
    } else if (m_layoutCount > 1 && slot(tile)) {
        m_maximized = tile;
    }
    m_selected = tile;
}

void WallState::closeTile(int tile)
{
    if (!isTile(tile)) return;
    if (m_maximized == tile) m_maximized.reset();
    setSlot(std::nullopt, absoluteIndex(tile));
}

void WallState::forgetDevice(const std::string& deviceID)
{
    // Entries are emptied but not removed, since erasing one would shift all later tiles. Trailing
    // gaps stay until the next `setSlot`; `usedLength` ignores them.
    for (auto& slot : m_slots) {
        if (slot && slot->deviceID == deviceID) slot.reset();
    }
}

void WallState::clearAll()
{
    m_slots.clear();
    m_page = 0;
    m_selected = 0;
    m_maximized.reset();
}

bool WallState::showAll(const DeviceCatalog& catalog, const std::string& deviceID)
{
    const model::Device* device = catalog.find(deviceID);
    if (!device) return false;
    const int count = std::max(device->channelCount, 1);
    m_maximized.reset();
    // Only an empty wall gets a new layout, the smallest that holds all channels: 5 channels take
    // 9 tiles. More than 16 take 16 tiles and run on to further pages.
    if (!hasAnySlot()) {
        const auto fits = std::find_if(kLayouts.begin(), kLayouts.end(),
                                       [&](int layout) { return layout >= count; });
        m_layoutCount = fits == kLayouts.end() ? kLayouts.back() : *fits;
        m_page = 0;
    }

    // One pass over the list instead of a search per channel: a recorder with a mistyped
    // channel count in the tens of thousands must not stall the window.
    std::unordered_map<int, std::size_t> alreadyPlaced;
    for (std::size_t i = 0; i < m_slots.size(); ++i) {
        const auto& entry = m_slots[i];
        if (entry && entry->deviceID == deviceID && entry->channel >= 1 &&
            entry->channel <= count) {
            // `try_emplace` keeps the first position when a channel is placed more than once.
            alreadyPlaced.try_emplace(entry->channel, i);
        }
    }

    // Free tiles are sought from the current page onward, so gaps on earlier pages stay empty.
    std::size_t cursor = absoluteIndex(0);
    std::optional<std::size_t> first;
    for (int channel = 1; channel <= count; ++channel) {
        if (const auto it = alreadyPlaced.find(channel); it != alreadyPlaced.end()) {
            if (!first) first = it->second;
            continue;
        }
        while (cursor < m_slots.size() && m_slots[cursor])
            ++cursor;
        setSlot(Slot{deviceID, channel}, cursor);
        if (!first) first = cursor;
        ++cursor;
    }

    // `first` is set by now: the count is at least 1, and the first pass of the loop stores where
    // channel 1 sits.
    const auto layout = static_cast<std::size_t>(m_layoutCount);
    m_page = static_cast<int>(*first / layout);
    m_selected = static_cast<int>(*first % layout);
    return true;
}

void WallState::placeInSelectedTile(Slot slot)
{
    m_maximized.reset();
    setSlot(std::move(slot), absoluteIndex(m_selected));
    // The selection stops at the last tile and does not turn the page, so a further camera
    // replaces the one there.
    if (m_selected + 1 < m_layoutCount) ++m_selected;
}

bool WallState::drop(int tile, const DropPayload& payload, const DeviceCatalog& catalog)
{
    if (!isTile(tile)) return false;
    m_maximized.reset();
    const std::size_t base = absoluteIndex(0);

    if (payload.tile) {
        // The source position comes from outside this process's control (any application can
        // offer the type): only a tile of this grid may swap, or the list would be indexed out
        // of range or grown without bound.
        const auto source = parseTilePayload(*payload.tile);
        if (source && isTile(*source) && *source != tile) {
            // Both slots are copied before either is written, because emptying the source can trim
            // the list.
            auto a = slot(*source);
            auto b = slot(tile);
            setSlot(std::move(b), base + static_cast<std::size_t>(*source));
            setSlot(std::move(a), base + static_cast<std::size_t>(tile));
            m_selected = tile;
            return true;
        }
    }

    // Also reached when a tile payload is unreadable, outside the grid or names the target itself.
    if (!payload.channel) return false;
    const auto parsed = parseChannelPayload(*payload.channel);
    if (!parsed || !catalog.find(parsed->deviceID)) return false;
    m_selected = tile;
    if (parsed->all) {
        // Frees the target for the device's channels. If it was the only used slot, the wall is
        // now empty and `showAll` also picks a new layout. The channels fill free tiles from the
        // start of the page, not from the target, and `showAll` sets the selection again.
        setSlot(std::nullopt, base + static_cast<std::size_t>(tile));
        showAll(catalog, parsed->deviceID);
    } else if (parsed->channel) {
        setSlot(Slot{parsed->deviceID, *parsed->channel}, base + static_cast<std::size_t>(tile));
    }
    return true;
}

bool WallState::focusDevice(const std::string& deviceID, std::optional<int> channel)
{
    auto first = std::find_if(m_slots.begin(), m_slots.end(), [&](const auto& entry) {
        return entry && entry->deviceID == deviceID && (!channel || entry->channel == *channel);
    });
    // No tile holds the wanted channel, so any tile of the device will do.
    if (first == m_slots.end() && channel) {
        first = std::find_if(m_slots.begin(), m_slots.end(), [&](const auto& entry) {
            return entry && entry->deviceID == deviceID;
        });
    }
    if (first == m_slots.end()) return false;
    const auto index = static_cast<std::size_t>(first - m_slots.begin());
    const auto count = static_cast<std::size_t>(m_layoutCount);
    m_page = static_cast<int>(index / count);
    m_selected = static_cast<int>(index % count);
    if (m_layoutCount > 1) {
        m_maximized = m_selected;
    } else {
        m_maximized.reset();
    }
    return true;
}

void WallState::applyView(SlotList slots, int layout)
{
    m_slots = std::move(slots);
    m_layoutCount = isLayout(layout) ? layout : kDefaultLayout;
    m_page = 0;
    m_selected = 0;
    m_maximized.reset();
}

void WallState::restore(SlotList slots, long long layout, long long page, bool hd)
{
    const auto layoutValue = toInt(layout);
    // A layout that does not fit an int becomes 0, which `applyView` replaces with the default.
    // This call must precede the page, which it resets and whose limit depends on the new slots
    // and layout.
    applyView(std::move(slots), layoutValue.value_or(0));
    m_hdInGrid = hd;
    // A page beyond the one `nextPage` could reach would strand the user on empty pages.
    m_page = static_cast<int>(std::clamp<long long>(page, 0, usedPages()));
}

std::optional<ChannelPayload> parseChannelPayload(const std::string& text)
{
    std::vector<std::string_view> pieces;
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto bar = rest.find('|');
        const auto piece = rest.substr(0, bar);
        // Empty pieces are skipped, so "|id||2|" reads like "id|2". A third non-empty piece
        // rejects the text, so an id containing a bar cannot be carried.
        if (!piece.empty()) {
            if (pieces.size() == 2) return std::nullopt;
            pieces.push_back(piece);
        }
        if (bar == std::string_view::npos) break;
        rest.remove_prefix(bar + 1);
    }
    if (pieces.size() != 2) return std::nullopt;
    ChannelPayload payload{std::string(pieces[0]), pieces[1] == "all", std::nullopt};
    if (!payload.all) {
        // Channel numbers start at 1: 0 or a negative number would build a nonsense address.
        const auto channel = toInt(text::readDecimal(pieces[1]));
        // For "id|0" the payload is still returned, with `all` false and no channel.
        if (channel && *channel >= 1) payload.channel = channel;
    }
    return payload;
}

std::optional<int> parseTilePayload(const std::string& text)
{
    return toInt(text::readDecimal(text));
}

} // namespace kestrin::window
