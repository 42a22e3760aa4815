/*
 * Builds the recordings window around a single playback tile and keeps its widgets in step with a
 * window model. Gestures, shortcuts and picker changes go to the model, which reports back through
 * its `changed` hook; that runs render(), which redraws the widgets from the model's state. The
 * tile's stream reports take another path: tile, tile owner, model. Tile owner, tile and model are
 * built in that order, and the destructor cuts the links between them before anything is freed.
 * Exports are asked for in modal dialogs here but queued and run by the model.
 */
#include "ui/PlaybackWindow.h"

#include "ui/PlainText.h"
#include "ui/PlayerView.h"
#include "ui/QtClock.h"
#include "ui/Symbols.h"
#include "ui/TimelineView.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDateEdit>
#include <QDateTime>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QShortcut>
#include <QStandardPaths>
#include <QTimeEdit>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace kestrin::ui {

namespace {

// Both the restore in the constructor and saveGeometryNow() use this key; changing it in one place
// loses the saved frame.
constexpr const char* kGeometryKey = "Playback";

// The recordings tile's reports go to the model; its double-click fills the screen.
class RecordingsTileOwner final : public window::TileOwner
{
public:
    // Takes a getter instead of a pointer because the owner is built before the model. Until the
    // model exists the getter returns null, which the report methods below check for.
    RecordingsTileOwner(QWidget& window, std::function<window::PlaybackWindowModel*()> model)
        : m_window(window), m_model(std::move(model))
    {
    }
    // The index is ignored because this window has one tile.
    void tileGesture(int, window::TileGesture gesture) override
    {
        if (gesture != window::TileGesture::doubleClick) return;
        m_window.isFullScreen() ? m_window.showNormal() : m_window.showFullScreen();
    }
    void tilePTZ(int, ptz::PTZDirection, bool) override {}
    bool tileDropped(int, const window::DropPayload&) override { return false; }
    void tileFirstFrame(int) override
    {
        if (auto* model = m_model()) model->firstFrame();
    }
    void tilePlaying(int, const std::optional<std::string>& scale) override
    {
        if (auto* model = m_model()) model->streamPlaying(scale);
    }
    void tileEnded(int, const RTSPError& error) override
    {
        if (auto* model = m_model()) model->streamEnded(error);
    }

private:
    QWidget& m_window;
    std::function<window::PlaybackWindowModel*()> m_model;
};

// Gives the date in the computer's local time zone, dropping the time of day. 23:30 UTC on the 4th
// becomes the 5th on a computer two hours ahead of UTC.
QDate toDate(window::PlaybackWindowModel::TimePoint moment)
{
    const auto seconds = std::chrono::system_clock::to_time_t(moment);
    return QDateTime::fromSecsSinceEpoch(static_cast<qint64>(seconds)).date();
}

// The inverse of toDate() as far as the day goes: both work in local time, so a date sent through
// here and back comes out unchanged.
window::PlaybackWindowModel::TimePoint fromDate(const QDate& date)
{
    // Noon: a day always has it, whatever its midnight does when the clocks change.
    const qint64 seconds = QDateTime(date, QTime(12, 0)).toSecsSinceEpoch();
    return std::chrono::system_clock::from_time_t(static_cast<std::time_t>(seconds));
}

// The icon takes the palette's text colour once, at creation; render() picks the colour anew when
// it swaps the play icon. The tooltip is escaped so that Qt does not take it for rich text.
QToolButton* iconButton(QWidget* parent, const QString& symbolName, const QString& name,
                        const QString& tooltip)
{
    auto* button = new QToolButton(parent);
    button->setIcon(symbol(symbolName, parent->palette().color(QPalette::ButtonText)));
    button->setIconSize(QSize(18, 18));
    button->setAccessibleName(name);
    button->setToolTip(tooltip.toHtmlEscaped());
    return button;
}

} // namespace

// Qt::Window keeps this a top-level window even when it has a parent. The order of the body
// matters: widgets first, then tile and model, then the connections, and render() last, since it
// touches nearly everything made before it.
PlaybackWindow::PlaybackWindow(window::DeviceCatalog& catalog, QWidget* parent)
    : QWidget(parent, Qt::Window), m_catalog(catalog)
{
    setWindowTitle("Recordings");
    resize(1000, 680);
    setMinimumSize(640, 420);

    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(12, 12, 12, 12);
    stack->setSpacing(10);

    auto* top = new QHBoxLayout;
    top->setSpacing(8);
    m_camera = new QComboBox(this);
    m_camera->setAccessibleName("Camera");
    m_date = new QDateEdit(this);
    m_date->setDisplayFormat("yyyy-MM-dd");
    m_date->setCalendarPopup(false);
    m_date->setAccessibleName("Day");
    auto* today = new QPushButton("Today", this);
    m_spinner = new QProgressBar(this);
    // An empty range turns the bar into a busy indicator with no percentage, as a search reports
    // none here.
    m_spinner->setRange(0, 0);
    m_spinner->setTextVisible(false);
    m_spinner->setFixedSize(48, 10);
    m_spinner->setAccessibleName("Searching");
    m_spinner->hide();
    m_status = new QLabel(this);
    m_status->setTextFormat(Qt::PlainText);
    m_status->setAccessibleDescription("Search status");
    QPalette secondary = m_status->palette();
    QColor dim = secondary.color(QPalette::WindowText);
    dim.setAlphaF(0.6f);
    secondary.setColor(QPalette::WindowText, dim);
    m_status->setPalette(secondary);
    m_snapshot = new QPushButton("Snapshot", this);
    m_snapshot->setIcon(symbol("camera.fill", palette().color(QPalette::ButtonText)));
    top->addWidget(m_camera);
    top->addWidget(m_date);
    top->addWidget(today);
    top->addWidget(m_spinner);
    // The stretch gives the status the spare width and pushes the two buttons after it to the
    // right edge.
    top->addWidget(m_status, 1);
    top->addWidget(m_snapshot);
    m_export = new QPushButton("Export…", this);
    m_export->setToolTip("Save a time range of this day as an MP4 file");
    top->addWidget(m_export);
    stack->addLayout(top);

    // The lambda reads m_model when a report arrives, not now: it is still null at this point.
    m_tileOwner = std::make_unique<RecordingsTileOwner>(*this, [this] { return m_model.get(); });
    m_tile = std::make_unique<window::TileController>(
        0, window::TileController::Mode::playback, streaming::rtspStreamFactory(), qtClock(),
        window::workerPool());
    // The tile gets a plain pointer, and m_tileOwner keeps the ownership. The destructor takes the
    // pointer back before the owner goes.
    m_tile->setOwner(m_tileOwner.get());
    m_player = new PlayerView(*m_tile, this);
    m_player->setAccessibleName("Player");
    m_player->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    stack->addWidget(m_player, 1);

    m_timeline = new TimelineView(this);
    stack->addWidget(m_timeline);

    auto* bottom = new QHBoxLayout;
    bottom->setSpacing(8);
    m_back = iconButton(this, "gobackward.30", "Back 30 seconds", "Back 30 seconds");
    m_play = iconButton(this, "play.fill", "Play", "Play (Space)");
    // The shortcut belongs to the button, so Space takes the same path as a click. Giving this
    // button a text later would clear the shortcut, as Qt derives a new one from the text.
    m_play->setShortcut(QKeySequence(Qt::Key_Space));
    m_forward = iconButton(this, "goforward.30", "Forward 30 seconds", "Forward 30 seconds");
    m_clock = new QLabel(this);
    m_clock->setTextFormat(Qt::PlainText);
    m_clock->setAccessibleDescription("Position");
    QFont clockFont = m_clock->font();
    clockFont.setPixelSize(15);
    clockFont.setWeight(QFont::Medium);
    m_clock->setFont(clockFont);
    bottom->addWidget(m_back);
    bottom->addWidget(m_play);
    bottom->addWidget(m_forward);
    bottom->addWidget(m_clock);
    bottom->addStretch(1);
    m_speedNote = new QLabel(this);
    m_speedNote->setTextFormat(Qt::PlainText);
    m_speedNote->setAccessibleDescription("Speed note");
    m_speed = new QComboBox(this);
    m_speed->setAccessibleName("Speed");
    m_speed->setToolTip("Playback speed (] faster, [ slower)");
    // Filled in the order of kSpeeds, so an index in the box is an index into that array. The
    // speed handler below and render() both depend on this.
    for (const double speed : window::PlaybackWindowModel::kSpeeds)
        m_speed->addItem(qt(window::PlaybackWindowModel::speedLabel(speed)));
    bottom->addWidget(m_speedNote);
    bottom->addWidget(m_speed);
    m_exportStatus = new QLabel(this);
    m_exportStatus->setTextFormat(Qt::PlainText);
    m_exportStatus->setAccessibleDescription("Export progress");
    m_exportCancel = new QPushButton("Cancel", this);
    m_exportCancel->setAccessibleName("Cancel Export");
    m_exportCancel->hide();
    bottom->addWidget(m_exportStatus);
    bottom->addWidget(m_exportCancel);
    stack->addLayout(bottom);

    m_model = std::make_unique<window::PlaybackWindowModel>(
        m_catalog, *m_tile, window::backgroundRecordingSearch(), qtClock(),
        streaming::rtspStreamFactory());
    // Set after the model is constructed, so nothing it does while being built is drawn; the
    // render() at the end of this constructor makes the first drawing.
    m_model->hooks.changed = [this] { render(); };
    m_model->hooks.beep = [] { QApplication::beep(); };

    m_timeline->onSeek = [this](window::Timeline::TimePoint t) { m_model->timelineClicked(t); };
    m_timeline->onKey = [this](window::TimelineKey key) { m_model->timelineKey(key); };
    // `activated` comes from the user's choice, not from setCurrentIndex(), so render() can move
    // the selection without sending it back to the model.
    connect(m_camera, &QComboBox::activated, this,
            [this](int index) { m_model->cameraChanged(index); });
    // Unlike `activated`, this signal also fires when code sets the date, which is why render()
    // blocks it while it writes the model's day.
    connect(m_date, &QDateEdit::dateChanged, this,
            [this](const QDate& date) { m_model->dayChanged(fromDate(date)); });
    connect(today, &QPushButton::clicked, this, [this] { m_model->today(); });
    connect(m_play, &QToolButton::clicked, this, [this] { m_model->playPause(); });
    connect(m_speed, &QComboBox::activated, this, [this](int index) {
        m_model->setSpeed(window::PlaybackWindowModel::kSpeeds.at(static_cast<std::size_t>(index)));
    });
    auto* faster = new QShortcut(QKeySequence(Qt::Key_BracketRight), this);
    connect(faster, &QShortcut::activated, this, [this] { m_model->faster(); });
    auto* slower = new QShortcut(QKeySequence(Qt::Key_BracketLeft), this);
    connect(slower, &QShortcut::activated, this, [this] { m_model->slower(); });
    connect(m_back, &QToolButton::clicked, this, [this] { m_model->back(); });
    connect(m_forward, &QToolButton::clicked, this, [this] { m_model->forward(); });
    connect(m_snapshot, &QPushButton::clicked, this, [this] {
        // Taken before the request, because the picture may arrive later, when the position or
        // camera has moved on. The picture keeps the title of the moment the button was pressed.
        const std::string title = m_model->snapshotTitle();
        // The controller drops the answer once it is gone, and it goes with this window.
        m_tile->snapshot([this, title](const std::optional<streaming::Image>& image) {
            m_model->snapshotDelivered(image, title);
        });
    });
    connect(m_export, &QPushButton::clicked, this, [this] { askForExport(); });
    // Looks up the running job by its state, since the button has no job of its own; jobs that are
    // still waiting are passed over.
    connect(m_exportCancel, &QPushButton::clicked, this, [this] {
        for (const auto& job : m_model->exports().jobs()) {
            if (job.state == window::ExportQueue::Job::State::running) {
                m_model->exports().cancel(job.id);
            }
        }
    });
    // Goes through close(), so the shortcut meets the same question about exports in closeEvent()
    // as the window's own close button.
    auto* close = new QShortcut(QKeySequence::Close, this);
    connect(close, &QShortcut::activated, this, [this] { this->close(); });

    // Fails when no frame was saved yet, and the window is then centred. On a screen with 1920 by
    // 1040 free from (0, 0), the centre (959, 519) less the window's own centre (499, 339) puts
    // its corner at (460, 180).
    if (!restoreGeometry(QSettings().value(kGeometryKey).toByteArray())) {
        if (const QScreen* screen = QApplication::primaryScreen()) {
            move(screen->availableGeometry().center() - rect().center());
        }
    }
    // Quitting with the window open closes no window: its frame is written on the way out.
    connect(qApp, &QCoreApplication::aboutToQuit, this, [this] {
        // A closed window has already saved its frame in closeEvent(), and one that was not shown
        // has no frame of the user's to save.
        if (isVisible()) saveGeometryNow();
    });
    render();
}

PlaybackWindow::~PlaybackWindow()
{
    // Nothing the tile reports may reach the model from here on; the view goes before the
    // controller it draws.
    m_tile->setOwner(nullptr);
    // A change in the model from here on, even one set off by stopping the stream, would otherwise
    // call render() on a window that is being taken apart.
    m_model->hooks = {};
    // As a child widget the view would live until the QWidget destructor, after m_tile is gone,
    // yet its own destructor still calls the controller.
    delete m_player;
    m_player = nullptr;
    m_tile->stopStream();
}

void PlaybackWindow::showRecordings(const model::Device& device, int channel)
{
    m_model->show(device, channel);
}

void PlaybackWindow::showRecordingsAt(const model::Device& device, int channel,
                                      window::Clock::TimePoint at)
{
    m_model->showAt(device, channel, at);
}

// Runs on each change the model reports, clock updates included. Parts that would disturb the user
// or cost work if redone are compared with the m_shown… members first; the rest is simply set
// again.
void PlaybackWindow::render()
{
    const window::PlaybackWindowModel& model = *m_model;
    setWindowTitle(qt(model.windowTitle()));

    // Refilled on a real difference only; clearing the list at each redraw would empty it under a
    // user who has it open.
    if (model.cameraItems() != m_shownCameras) {
        const QSignalBlocker quiet(m_camera);
        m_camera->clear();
        for (const std::string& item : model.cameraItems())
            m_camera->addItem(qt(item));
        m_shownCameras = model.cameraItems();
    }
    {
        // Outside the test above, because the selection can change while the list of cameras stays
        // the same.
        const QSignalBlocker quiet(m_camera);
        m_camera->setCurrentIndex(model.selectedCamera());
    }
    m_camera->setVisible(model.showsCameraPicker());
    // Only when the model's days change: the clock's redraws must not undo a date being typed.
    const QDate maximum = toDate(model.pickerMaximum());
    // Both remembered dates start out invalid, so the first render() passes the test below and
    // fills the picker.
    const QDate day = toDate(model.pickerDay());
    if (maximum != m_shownMaximum || day != m_shownDay) {
        const QSignalBlocker quiet(m_date);
        // The maximum goes first because the picker holds a date to its current range. With the
        // old maximum on the 14th and the new day the 15th, setting the date first would leave it
        // on the 14th.
        m_date->setMaximumDate(maximum);
        m_date->setDate(day);
        m_shownMaximum = maximum;
        m_shownDay = day;
    }

    m_spinner->setVisible(model.isSearching());
    m_status->setText(qt(model.status()));

    const bool playing = model.isPlaying();
    // Empty before the first render(), and an empty optional differs from both true and false, so
    // the icon and names are set at least once.
    if (m_shownPlaying != playing) {
        m_shownPlaying = playing;
        m_play->setIcon(
            symbol(playing ? "pause.fill" : "play.fill", palette().color(QPalette::ButtonText)));
        m_play->setAccessibleName(playing ? "Pause" : "Play");
        m_play->setToolTip(playing ? "Pause (Space)" : "Play (Space)");
    }
    m_clock->setText(qt(model.clockText()));
    m_timeline->setTimeline(model.timeline());
    m_timeline->announce(model.announcement());

    const auto& speeds = window::PlaybackWindowModel::kSpeeds;
    // The distance from the start is the index in the box: the third step of kSpeeds selects item
    // 2. Index -1 leaves the box with no selection.
    const auto shown = std::find(speeds.begin(), speeds.end(), model.speed());
    {
        const QSignalBlocker quiet(m_speed);
        // A speed the device chose that is not one of the steps shows as none of them.
        m_speed->setCurrentIndex(shown == speeds.end() ? -1
                                                       : static_cast<int>(shown - speeds.begin()));
    }
    m_speedNote->setText(qt(model.speedNote()));
    m_speedNote->setVisible(!model.speedNote().empty());

    // The running export, else the last one's outcome; with the number still waiting.
    const auto& jobs = m_model->exports().jobs();
    // With a.mp4 running at the text 40% and two jobs waiting, this becomes: Exporting “a.mp4”:
    // 40% (2 waiting). With no jobs it stays empty and the label is hidden.
    QString exportText;
    bool running = false;
    int waiting = 0;
    for (const auto& job : jobs) {
        using State = window::ExportQueue::Job::State;
        if (job.state == State::waiting) ++waiting;
        if (job.state == State::running) {
            running = true;
            exportText = "Exporting “" + qt(job.target.filename().string()) + "”: " + qt(job.text);
        }
    }
    if (!running && !jobs.empty()) exportText = qt(jobs.back().text);
    if (waiting > 0) exportText += QString(" (%1 waiting)").arg(waiting);
    m_exportStatus->setText(exportText);
    m_exportStatus->setVisible(!exportText.isEmpty());
    m_exportCancel->setVisible(running);
}

// Runs in steps that can each end it: a suggested range, the dialog for the times, the check of
// the range, the file name, and at last the export itself. Nothing is queued before exportRange(),
// so leaving at an earlier step needs no clean-up.
void PlaybackWindow::askForExport()
{
    const auto suggested = m_model->suggestedExport();
    if (!suggested) {
        QMessageBox::information(this, "Export", "Nothing was recorded on this day.");
        return;
    }
    const auto toQTime = [](window::PlaybackWindowModel::TimePoint t) {
        const auto seconds = std::chrono::system_clock::to_time_t(t);
        return QDateTime::fromSecsSinceEpoch(static_cast<qint64>(seconds)).time();
    };
    // Read before the dialog opens, because exec() keeps handling events and the model may change
    // meanwhile. The times entered are placed on the day the dialog was opened for.
    const QDate day = toDate(m_model->timeline().day());
    QDialog dialog(this);
    dialog.setWindowTitle("Export");
    auto* form = new QFormLayout(&dialog);
    auto* from = new QTimeEdit(toQTime(suggested->from), &dialog);
    auto* to = new QTimeEdit(toQTime(suggested->to), &dialog);
    from->setDisplayFormat("HH:mm:ss");
    to->setDisplayFormat("HH:mm:ss");
    from->setAccessibleName("From");
    to->setAccessibleName("To");
    form->addRow("From:", from);
    form->addRow("To:", to);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    // A new label does not change the button's role, so it still accepts the dialog.
    buttons->button(QDialogButtonBox::Ok)->setText("Export…");
    form->addRow(buttons);
    connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    if (dialog.exec() != QDialog::Accepted) return;

    // Puts a time of day on the chosen day, in local time. Both ends get the same day, so 23:00 to
    // 01:00 does not run past midnight: its end lies before its start, and exportRangeProblem()
    // gets it in that form.
    const auto moment = [&day](const QTime& time) {
        const qint64 seconds = QDateTime(day, time).toSecsSinceEpoch();
        return std::chrono::system_clock::from_time_t(static_cast<std::time_t>(seconds));
    };
    const window::ExportRange range{moment(from->time()), moment(to->time())};
    // Asked before the file, so a range that cannot be exported costs no trip to the dialog.
    if (const auto problem = window::exportRangeProblem(m_model->timeline(), range)) {
        QMessageBox::warning(this, "Export", qt(*problem));
        return;
    }
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::MoviesLocation);
    const QString path = QFileDialog::getSaveFileName(
        this, "Export", folder + "/" + qt(m_model->exportFileName(range)), "MP4 video (*.mp4)");
    if (path.isEmpty()) return;
    // The queue can still refuse a range that passed the check above, for instance over the target
    // file; its reason is shown in the same way.
    if (const auto problem = m_model->exportRange(range, path.toStdString())) {
        QMessageBox::warning(this, "Export", qt(*problem));
    }
}

// Qt's saved geometry includes the normal frame and whether the window is maximized or full
// screen, so a window closed in full screen keeps its normal size too.
void PlaybackWindow::saveGeometryNow()
{
    QSettings().setValue(kGeometryKey, saveGeometry());
}

void PlaybackWindow::closeEvent(QCloseEvent* event)
{
    // Present when closing needs the user's consent. Cancel is the default button, so Enter leaves
    // the window open, and the early return skips both the saving and the model's closed(), so
    // playback goes on.
    if (const auto question = m_model->closeQuestion()) {
        const auto answer =
            QMessageBox::question(this, "Export", qt(*question),
                                  QMessageBox::Close | QMessageBox::Cancel, QMessageBox::Cancel);
        if (answer != QMessageBox::Close) {
            event->ignore();
            return;
        }
    }
    saveGeometryNow();
    // Closing hides the window without destroying it here, so the model has to be told; the
    // destructor may run much later.
    m_model->closed();
    QWidget::closeEvent(event);
}

} // namespace kestrin::ui
