#pragma once

#include "window/WallState.h"

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrin::window {

// A named arrangement the user saved: the layout and the whole slot list, all pages.
struct SavedView {
    std::string name;
    int layout = WallState::kDefaultLayout;
    SlotList slots;
    bool operator==(const SavedView&) const = default;
};

// Stored forms, compact JSON: a slot is {"deviceID":…,"channel":…}, an absent one null; a view
// is {"name":…,"layout":…,"slots":[…]}. Encoding never fails: bytes that are not UTF-8 are
// replaced, so one odd name cannot cost every view.
std::string encodeSlots(const SlotList& slots);
std::string encodeViews(const std::vector<SavedView>& views);
// Absent when the text is not a JSON array. Each element is read on its own: an unreadable slot
// becomes an empty tile and an unreadable view is skipped, so one bad element loses nothing else.
std::optional<SlotList> decodeSlots(std::string_view text);
std::optional<std::vector<SavedView>> decodeViews(std::string_view text);

// The per-user key-value store the window keeps its state in (QSettings in the application).
class SettingsStore
{
public:
    virtual ~SettingsStore() = default;
    virtual std::optional<std::string> text(const std::string& key) const = 0;
    virtual std::optional<long long> integer(const std::string& key) const = 0;
    virtual std::optional<bool> flag(const std::string& key) const = 0;
    virtual void setText(const std::string& key, const std::string& value) = 0;
    virtual void setInteger(const std::string& key, long long value) = 0;
    virtual void setFlag(const std::string& key, bool value) = 0;
};

// Settings in memory, for tests. A value read under another type than it was written reads as
// absent, like a stored value of the wrong type.
class MemorySettings final : public SettingsStore
{
public:
    using Value = std::variant<std::string, long long, bool>;
    std::map<std::string, Value> values;
    int writes = 0;

    std::optional<std::string> text(const std::string& key) const override
    {
        return read<std::string>(key);
    }
    std::optional<long long> integer(const std::string& key) const override
    {
        return read<long long>(key);
    }
    std::optional<bool> flag(const std::string& key) const override { return read<bool>(key); }
    void setText(const std::string& key, const std::string& value) override { write(key, value); }
    void setInteger(const std::string& key, long long value) override { write(key, value); }
    void setFlag(const std::string& key, bool value) override { write(key, value); }

private:
    template <typename T> std::optional<T> read(const std::string& key) const
    {
        const auto it = values.find(key);
        if (it == values.end() || !std::holds_alternative<T>(it->second)) return std::nullopt;
        return std::get<T>(it->second);
    }
    void write(const std::string& key, Value value)
    {
        values[key] = std::move(value);
        ++writes;
    }
};

namespace settingsKey {
inline constexpr const char* kSlots = "slots";
inline constexpr const char* kLayout = "layout";
inline constexpr const char* kPage = "page";
inline constexpr const char* kHDInGrid = "hdInGrid";
inline constexpr const char* kViews = "views";
} // namespace settingsKey

// The name a typed view name is saved under: trimmed of spaces and tabs at both ends. Absent
// for a blank name (nothing but white space, line breaks included), which neither saves nor lets
// the dialog's Save be pressed.
std::optional<std::string> viewName(std::string_view typed);

// The saved views with their naming rules. Main thread.
class SavedViews
{
public:
    enum class SaveResult { ignored, added, replaced };

    const std::vector<SavedView>& list() const { return m_views; }
    void assign(std::vector<SavedView> views) { m_views = std::move(views); }
    const SavedView* at(std::size_t index) const
    {
        return index < m_views.size() ? &m_views[index] : nullptr;
    }

    // Saves under `viewName(typedName)`; a blank one saves nothing. A view of exactly that name
    // (case-sensitive) is replaced where it stands, otherwise one is appended.
    SaveResult save(std::string_view typedName, const WallState& state);
    // False for an index that names no view.
    bool remove(std::size_t index);

private:
    std::vector<SavedView> m_views;
};

// What "Save Current View…" shows: a name prompt when some tile holds a camera, otherwise a
// plain alert.
struct SaveViewPrompt {
    bool asksForName = false;
    std::string message;
    std::string informative;
    std::string placeholder;
    std::vector<std::string> buttons;
};
SaveViewPrompt saveViewPrompt(const WallState& state);

// The window-level key of the view at `index`: "Ctrl+Alt+1" … "Ctrl+Alt+9"; "" from the tenth on.
std::string viewShortcut(std::size_t index);

// Reads the window's state back at start and writes it after changes, touching the store only
// for keys whose value changed since the last read or write.
class WindowStateStore
{
public:
    explicit WindowStateStore(SettingsStore& settings) : m_settings(settings) {}

    // Missing or unreadable values leave the initial state: layout 4, page 0, no slots, HD off,
    // no views. A stored layout other than 1, 4, 9, 16 becomes 4; the page is kept within reach.
    void restore(WallState& state, SavedViews& views);
    // True when anything was written.
    bool save(const WallState& state, const SavedViews& views);

private:
    struct Snapshot {
        std::string slots;
        long long layout = 0;
        long long page = 0;
        bool hdInGrid = false;
        std::string views;
    };
    static Snapshot snapshot(const WallState& state, const SavedViews& views);

    SettingsStore& m_settings;
    std::optional<Snapshot> m_saved;
};

} // namespace kestrin::window
