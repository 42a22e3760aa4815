/*
 * Turns slot lists and saved views into compact JSON text and back, applies the rules for naming
 * and replacing views, and carries the window's state between the settings store and memory.
 * Restoring decodes the stored values, hands them to the wall and the view list, then keeps a
 * snapshot of the result. Saving encodes the current state the same way and writes just the keys
 * that differ from that snapshot. Restore therefore belongs before the first save, which would
 * otherwise write every key.
 */
#include "window/SavedViews.h"

#include "base/Text.h"

#include <nlohmann/json.hpp>

#include <limits>

namespace kestrin::window {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// An indent of -1 puts everything on one line. The replace handler substitutes U+FFFD for bytes
// that are not UTF-8, where the library's default handler would throw. ordered_json keeps keys in
// insertion order, so equal state gives equal text, which the comparison in WindowStateStore::save
// relies on.
std::string dump(const ordered_json& value)
{
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

ordered_json slotsJSON(const SlotList& slots)
{
    ordered_json array = ordered_json::array();
    for (const auto& slot : slots) {
        if (!slot) {
            // The place in the array is the tile's index, so an empty tile needs its null; leaving
            // it out would move every later camera forward by one tile.
            array.push_back(nullptr);
            continue;
        }
        ordered_json object;
        object["deviceID"] = slot->deviceID;
        object["channel"] = slot->channel;
        array.push_back(std::move(object));
    }
    return array;
}

// Absent for a missing key, a non-integer such as 4.0 or "4", and a value outside int. Without the
// range checks 4294967297 would typically narrow to 1 and pass for a real channel.
std::optional<int> readInt(const json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) return std::nullopt;
    // The parser stores non-negative integers as unsigned. They are compared as unsigned first
    // because 18446744073709551615 read as long long would become -1 and slip through the range
    // check below.
    if (it->is_number_unsigned()) {
        const auto value = it->get<unsigned long long>();
        if (value > static_cast<unsigned long long>(std::numeric_limits<int>::max())) {
            return std::nullopt;
        }
        return static_cast<int>(value);
    }
    const auto value = it->get<long long>();
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
        return std::nullopt;
    }
    return static_cast<int>(value);
}

std::optional<std::string> readString(const json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Both fields must be readable; half a slot counts as an empty tile. Other keys are ignored.
std::optional<Slot> slotFromJSON(const json& element)
{
    if (!element.is_object()) return std::nullopt;
    auto deviceID = readString(element, "deviceID");
    const auto channel = readInt(element, "channel");
    if (!deviceID || !channel) return std::nullopt;
    return Slot{std::move(*deviceID), *channel};
}

// Adds one entry for each element, unreadable ones included, so the remaining cameras keep their
// tiles.
SlotList slotsFromJSON(const json& array)
{
    SlotList slots;
    slots.reserve(array.size());
    for (const auto& element : array)
        slots.push_back(slotFromJSON(element));
    return slots;
}

// The false argument turns parse exceptions off; malformed text comes back as a discarded value
// and is reported as absent.
std::optional<json> parseArray(std::string_view text)
{
    auto value = json::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_array()) return std::nullopt;
    return value;
}

} // namespace

std::string encodeSlots(const SlotList& slots)
{
    return dump(slotsJSON(slots));
}

std::string encodeViews(const std::vector<SavedView>& views)
{
    ordered_json array = ordered_json::array();
    for (const auto& view : views) {
        ordered_json object;
        object["name"] = view.name;
        object["layout"] = view.layout;
        object["slots"] = slotsJSON(view.slots);
        array.push_back(std::move(object));
    }
    return dump(array);
}

std::optional<SlotList> decodeSlots(std::string_view text)
{
    const auto array = parseArray(text);
    if (!array) return std::nullopt;
    return slotsFromJSON(*array);
}

std::optional<std::vector<SavedView>> decodeViews(std::string_view text)
{
    const auto array = parseArray(text);
    if (!array) return std::nullopt;
    std::vector<SavedView> views;
    for (const auto& element : *array) {
        if (!element.is_object()) continue;
        auto name = readString(element, "name");
        const auto layout = readInt(element, "layout");
        // Looked up with find because operator[] on a const json has undefined behaviour when the
        // key is missing.
        const auto slots = element.find("slots");
        if (!name || !layout || slots == element.end() || !slots->is_array()) continue;
        views.push_back(SavedView{std::move(*name), *layout, slotsFromJSON(*slots)});
    }
    return views;
}

std::optional<std::string> viewName(std::string_view typed)
{
    // A name of nothing but white space of any kind (a pasted no-break space, a line break)
    // would show as an empty menu item.
    if (text::trimWhitespaceAndNewlines(typed).empty()) return std::nullopt;
    // Trims less than the blank check above covers: a no-break space at the end of a real name
    // stays part of it.
    return text::trimmed(typed, text::kSpacesAndTabs);
}

SavedViews::SaveResult SavedViews::save(std::string_view typedName, const WallState& state)
{
    const auto name = viewName(typedName);
    if (!name) return SaveResult::ignored;
    for (auto& view : m_views) {
        if (view.name == *name) {
            // Overwriting in place keeps the view's index, and with it the shortcut viewShortcut
            // gives that index.
            view.layout = state.layoutCount();
            view.slots = state.slots();
            return SaveResult::replaced;
        }
    }
    m_views.push_back(SavedView{*name, state.layoutCount(), state.slots()});
    return SaveResult::added;
}

// Later views move down one index, so after removing index 0 the view that had Ctrl+Alt+2 answers
// to index 0 and Ctrl+Alt+1.
bool SavedViews::remove(std::size_t index)
{
    if (index >= m_views.size()) return false;
    m_views.erase(m_views.begin() + static_cast<std::ptrdiff_t>(index));
    return true;
}

SaveViewPrompt saveViewPrompt(const WallState& state)
{
    if (!state.hasAnySlot()) {
        return {false,
                "Nothing to save yet",
                "Put some cameras in the tiles first, then save the arrangement as a view.",
                "",
                {"OK"}};
    }
    return {true,
            "Save this arrangement as a view",
            "Saves which camera is in which tile and the layout. Open it later from Views in the "
            "toolbar (Ctrl+Alt+1, Ctrl+Alt+2…).",
            "e.g. Outside, Garage, Night",
            {"Save", "Cancel"}};
}

std::string viewShortcut(std::size_t index)
{
    if (index >= 9) return {};
    return "Ctrl+Alt+" + std::to_string(index + 1);
}

// Each value falls back on its own, so unreadable slots do not cost the layout or the views. The
// snapshot is taken from the restored state, not the stored values: a stored layout of 7 becomes
// 4, and 4 is what later saves compare with.
void WindowStateStore::restore(WallState& state, SavedViews& views)
{
    SlotList slots;
    if (const auto stored = m_settings.text(settingsKey::kSlots)) {
        if (auto decoded = decodeSlots(*stored)) slots = std::move(*decoded);
    }
    const long long layout = m_settings.integer(settingsKey::kLayout).value_or(0);
    const long long page = m_settings.integer(settingsKey::kPage).value_or(0);
    const bool hd = m_settings.flag(settingsKey::kHDInGrid).value_or(false);
    state.restore(std::move(slots), layout, page, hd);

    std::vector<SavedView> list;
    if (const auto stored = m_settings.text(settingsKey::kViews)) {
        if (auto decoded = decodeViews(*stored)) list = std::move(*decoded);
    }
    views.assign(std::move(list));
    // What was just read counts as saved: an unchanged arrangement writes nothing back, so
    // stored elements this version cannot read survive until the user changes something.
    m_saved = snapshot(state, views);
}

bool WindowStateStore::save(const WallState& state, const SavedViews& views)
{
    const Snapshot now = snapshot(state, views);
    bool wrote = false;
    // Testing m_saved first both forces a write when nothing has been read or written yet and
    // guards the dereference after it.
    if (!m_saved || m_saved->slots != now.slots) {
        m_settings.setText(settingsKey::kSlots, now.slots);
        wrote = true;
    }
    if (!m_saved || m_saved->layout != now.layout) {
        m_settings.setInteger(settingsKey::kLayout, now.layout);
        wrote = true;
    }
    if (!m_saved || m_saved->page != now.page) {
        m_settings.setInteger(settingsKey::kPage, now.page);
        wrote = true;
    }
    if (!m_saved || m_saved->hdInGrid != now.hdInGrid) {
        m_settings.setFlag(settingsKey::kHDInGrid, now.hdInGrid);
        wrote = true;
    }
    if (!m_saved || m_saved->views != now.views) {
        m_settings.setText(settingsKey::kViews, now.views);
        wrote = true;
    }
    m_saved = now;
    return wrote;
}

// Holds slots and views in their encoded form, so a change that does not alter the stored text
// causes no write.
WindowStateStore::Snapshot WindowStateStore::snapshot(const WallState& state,
                                                      const SavedViews& views)
{
    return {encodeSlots(state.slots()), state.layoutCount(), state.page(), state.hdInGrid(),
            encodeViews(views.list())};
}

} // namespace kestrin::window
