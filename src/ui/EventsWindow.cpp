#include "ui/EventsWindow.h"

#include "ui/PlainText.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QShortcut>
#include <QSignalBlocker>
#include <QTableWidget>
#include <QVBoxLayout>

namespace kestrin::ui {

EventsWindow::EventsWindow(window::EventList& list, QWidget* parent)
    : QWidget(parent, Qt::Window), m_list(list)
{
    setWindowTitle("Events");
    resize(720, 480);
    // Closed like the program's other windows.
    auto* close = new QShortcut(QKeySequence::Close, this);
    connect(close, &QShortcut::activated, this, [this] { this->close(); });

    auto* stack = new QVBoxLayout(this);
    auto* filters = new QHBoxLayout;
    m_device = new QComboBox(this);
    m_device->setAccessibleName("Device");
    m_kind = new QComboBox(this);
    m_kind->setAccessibleName("Kind");
    filters->addWidget(m_device);
    filters->addWidget(m_kind);
    filters->addStretch(1);
    stack->addLayout(filters);

    m_table = new QTableWidget(0, 5, this);
    m_table->setHorizontalHeaderLabels({"Time", "Device", "Camera", "Kind", "State"});
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::SingleSelection);
    m_table->verticalHeader()->hide();
    m_table->horizontalHeader()->setStretchLastSection(true);
    m_table->setAccessibleName("Events");
    stack->addWidget(m_table, 1);

    m_empty = new QLabel("No camera has reported motion or an alarm since Kestrin started.", this);
    m_empty->setTextFormat(Qt::PlainText);
    m_empty->setAlignment(Qt::AlignCenter);
    stack->addWidget(m_empty);

    connect(m_device, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (index < 0 || static_cast<std::size_t>(index) >= m_deviceChoices.size()) return;
        m_list.setDeviceFilter(m_deviceChoices[static_cast<std::size_t>(index)].deviceID);
        reload();
    });
    connect(m_kind, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (index < 0 || static_cast<std::size_t>(index) >= m_kindChoices.size()) return;
        m_list.setKindFilter(m_kindChoices[static_cast<std::size_t>(index)].kind);
        reload();
    });
    connect(m_table, &QTableWidget::cellDoubleClicked, this, [this](int row, int) {
        if (row < 0 || static_cast<std::size_t>(row) >= m_shown.size()) return;
        const window::EventRow& event = m_shown[static_cast<std::size_t>(row)];
        if (event.opensRecordings && onActivated) onActivated(event.serial);
    });
    reload();
}

void EventsWindow::reloadChoices()
{
    const auto devices = m_list.deviceChoices();
    if (devices != m_deviceChoices) {
        const QSignalBlocker quiet(m_device);
        m_deviceChoices = devices;
        m_device->clear();
        int current = 0;
        for (std::size_t i = 0; i < devices.size(); ++i) {
            m_device->addItem(qt(devices[i].title));
            if (devices[i].deviceID == m_list.deviceFilter()) current = static_cast<int>(i);
        }
        m_device->setCurrentIndex(current);
        // A filter on a removed device would hide everything.
        if (current == 0) m_list.setDeviceFilter({});
    }
    if (m_kindChoices.empty()) {
        const QSignalBlocker quiet(m_kind);
        m_kindChoices = m_list.kindChoices();
        for (const auto& choice : m_kindChoices)
            m_kind->addItem(qt(choice.title));
    }
}

void EventsWindow::reload()
{
    reloadChoices();
    const auto rows = m_list.rows();
    if (rows == m_shown) return;
    m_shown = rows;
    m_table->setRowCount(static_cast<int>(rows.size()));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const window::EventRow& row = rows[i];
        const QString cells[] = {qt(row.time), qt(row.device), qt(row.camera), qt(row.kind),
                                 qt(row.state)};
        for (int column = 0; column < 5; ++column) {
            auto* item = new QTableWidgetItem(cells[column]);
            if (row.opensRecordings)
                item->setToolTip("Double-click to play the recordings from this moment");
            m_table->setItem(static_cast<int>(i), column, item);
        }
    }
    m_empty->setVisible(rows.empty());
}

} // namespace kestrin::ui
