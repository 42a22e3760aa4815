/*
 * Presents a device search as a table with a status line and passes the user's choices on to it.
 * The search reports through onChange, and render brings the widgets in line with the view it
 * gets. The table is rebuilt only when the view's answers value changes; spinner, buttons and
 * status follow each view. Adding goes back to the search with the rows concerned, and the dialog
 * closes as accepted once a view says it is done.
 */
#include "ui/DiscoveryDialog.h"

#include "ui/PlainText.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

namespace kestrin::ui {

namespace {

// Text is shown literally, so a status containing something like <b> is not taken for markup.
QLabel* plainLabel(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

} // namespace

DiscoveryDialog::DiscoveryDialog(bool firstLaunch,
                                 std::function<std::set<std::string>()> storedHosts,
                                 window::Executor& executor, QWidget* parent,
                                 window::DiscoverySearch::Scanner scanner)
    : QDialog(parent), m_search(executor, std::move(storedHosts), std::move(scanner))
{
    setWindowTitle(window::kDiscoveryTitle);
    setWindowModality(Qt::WindowModal);
    resize(680, 400);

    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(16, 16, 16, 16);
    stack->setSpacing(12);
    if (firstLaunch) {
        QLabel* welcome = plainLabel(window::kDiscoveryWelcome, this);
        QFont font = welcome->font();
        font.setPointSize(17);
        font.setWeight(QFont::DemiBold);
        welcome->setFont(font);
        stack->addWidget(welcome);
    }
    QLabel* hint = plainLabel(window::kDiscoveryHint, this);
    hint->setWordWrap(true);
    hint->setForegroundRole(QPalette::PlaceholderText);
    stack->addWidget(hint);

    m_table = new QTableWidget(0, window::DiscoveryList::kColumnCount, this);
    m_table->setAccessibleName("Devices found");
    m_table->setAlternatingRowColors(true);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::SingleSelection);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->verticalHeader()->hide();
    m_table->setMinimumHeight(220);
    for (int column = 0; column < window::DiscoveryList::kColumnCount; ++column) {
        m_table->setHorizontalHeaderItem(
            column, new QTableWidgetItem(window::DiscoveryList::columnTitle(column)));
        m_table->setColumnWidth(column, window::DiscoveryList::columnWidth(column));
    }
    // The last column takes up the space left over, so the width set for it above does not hold.
    m_table->horizontalHeader()->setStretchLastSection(true);
    stack->addWidget(m_table, 1);

    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    m_spinner = new QProgressBar(this);
    m_spinner->setRange(0, 0);
    m_spinner->setFixedWidth(60);
    m_spinner->setTextVisible(false);
    m_spinner->setAccessibleName("Searching");
    m_status = plainLabel("", this);
    m_status->setAccessibleDescription("Status");
    m_scan = new QPushButton("Search Again", this);
    auto* manual = new QPushButton("Add Manually\u2026", this);
    manual->setToolTip("Add a device by its address (IP or DDNS name), e.g. one in another "
                       "building");
    auto* close = new QPushButton(firstLaunch ? "Later" : "Close", this);
    m_add = new QPushButton("Add\u2026", this);
    // Only "Add…" answers Return; the others would add a second time.
    for (QPushButton* button : {m_scan, manual, close})
        button->setAutoDefault(false);
    m_add->setDefault(true);
    row->addWidget(m_spinner);
    row->addWidget(m_status);
    row->addStretch(1);
    row->addWidget(m_scan);
    row->addWidget(manual);
    row->addWidget(close);
    row->addWidget(m_add);
    stack->addLayout(row);

    connect(m_scan, &QPushButton::clicked, this, [this] { m_search.scan(); });
    connect(m_add, &QPushButton::clicked, this, [this] { add(std::nullopt); });
    // A double click names its row explicitly, while the Add button passes none and relies on the
    // selection. Table rows must stay in the order of the view's rows, since the bare row number
    // is what identifies a device; sorting in the table would break this.
    connect(m_table, &QTableWidget::doubleClicked, this,
            [this](const QModelIndex& index) { add(index.row()); });
    connect(close, &QPushButton::clicked, this, [this] { reject(); });
    connect(manual, &QPushButton::clicked, this, [this] { m_search.addManually(); });

    // Hooked up once the widgets exist, as render touches them; the call after it draws the state
    // the search already has.
    m_search.onChange = [this](const window::DiscoveryView& view) { render(view); };
    render(m_search.view());
}

void DiscoveryDialog::render(const window::DiscoveryView& view)
{
    // Views that change only the status or the searching state skip the rebuild, so the user's
    // selection and scroll position survive them.
    if (view.answers != m_answersShown) {
        m_answersShown = view.answers;
        // The selection belongs to row numbers, not devices. Kept across a rebuild, row 2 could
        // stay selected while showing a different device.
        m_table->clearSelection();
        m_table->setRowCount(static_cast<int>(view.rows.size()));
        for (int row = 0; row < m_table->rowCount(); ++row) {
            for (int column = 0; column < window::DiscoveryList::kColumnCount; ++column) {
                const window::DiscoveryCell& cell =
                    view.rows[std::size_t(row)][std::size_t(column)];
                auto* item = new QTableWidgetItem(qt(cell.text));
                QFont font = item->font();
                font.setBold(cell.bold);
                item->setFont(font);
                if (cell.dimmed) item->setForeground(palette().brush(QPalette::PlaceholderText));
                // The table owns the item and deletes the one it replaces. Going from 5 rows to 3,
                // setRowCount drops two and the other three are overwritten here.
                m_table->setItem(row, column, item);
            }
        }
        // Applied only after a rebuild, so it does not override a choice the user makes later
        // between two sets of answers.
        if (view.preselected) m_table->selectRow(*view.preselected);
    }
    m_spinner->setVisible(view.searching);
    m_scan->setEnabled(!view.searching);
    m_add->setEnabled(view.canAdd);
    m_status->setText(qt(view.status));
    if (view.done) accept();
}

// Hands over the selected and the double-clicked row separately and leaves the choice to the
// search. With row 2 selected, the button sends 2 and nothing; with no selection it sends nothing
// twice, so the search has to cope with both being empty.
void DiscoveryDialog::add(std::optional<int> clicked)
{
    std::optional<int> selected;
    if (const auto rows = m_table->selectionModel()->selectedRows(); !rows.isEmpty()) {
        selected = rows.first().row();
    }
    m_search.add(selected, clicked);
}

// Reached by the Close or Later button, Escape and closing the window, so the search is closed
// before the dialog in each case. The accept in render does not come through here.
void DiscoveryDialog::reject()
{
    m_search.close();
    QDialog::reject();
}

} // namespace kestrin::ui
