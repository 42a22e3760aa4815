#pragma once

#include "window/EventList.h"

#include <QWidget>

#include <cstdint>
#include <functional>
#include <vector>

class QComboBox;
class QLabel;
class QTableWidget;

namespace kestrin::ui {

// The "Events" window: the run's camera events, newest first, with filters by device and kind.
// It draws what its list decides; a double-click on an event of a camera with recordings asks
// for them through `onActivated`. Main thread.
class EventsWindow final : public QWidget
{
public:
    // `list` outlives the window.
    explicit EventsWindow(window::EventList& list, QWidget* parent = nullptr);

    // The list changed (or a device was renamed, added, removed).
    void reload();

    std::function<void(std::uint64_t serial)> onActivated;

private:
    void reloadChoices();

    window::EventList& m_list;
    QComboBox* m_device = nullptr;
    QComboBox* m_kind = nullptr;
    QTableWidget* m_table = nullptr;
    QLabel* m_empty = nullptr;
    std::vector<window::EventList::Choice> m_deviceChoices;
    std::vector<window::EventList::Choice> m_kindChoices;
    std::vector<window::EventRow> m_shown;
};

} // namespace kestrin::ui
