#include "ui/MainWindow.h"

#include "ui/CallBanner.h"
#include "ui/DeviceEditorDialog.h"
#include "ui/DiscoveryDialog.h"
#include "ui/EventsWindow.h"
#include "ui/GridView.h"
#include "ui/PlainText.h"
#include "ui/PlaybackWindow.h"
#include "ui/PlayerView.h"
#include "ui/SaveViewDialog.h"
#include "ui/SidebarItemModel.h"
#include "ui/Symbols.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QSoundEffect>
#include <QSplitter>
#include <QStackedLayout>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QTreeView>
#include <QVBoxLayout>

#include <cmath>
#include <set>

namespace kestrin::ui {

namespace {

window::GreyPicture greyPicture(const QImage& image)
{
    const QImage grey = image.convertToFormat(QImage::Format_Grayscale8);
    window::GreyPicture picture;
    picture.width = grey.width();
    picture.height = grey.height();
    picture.stride = static_cast<std::size_t>(grey.bytesPerLine());
    picture.pixels.assign(grey.constBits(), grey.constBits() + grey.sizeInBytes());
    return picture;
}

} // namespace

MainWindow::MainWindow(window::ViewerServices services, QWidget* parent) : QMainWindow(parent)
{
    setWindowTitle("Kestrin");
    resize(1280, 780);
    setMinimumSize(720, 460);

    window::ViewerSkin& skin = *this;
    m_viewer = std::make_unique<window::Viewer>(std::move(services), skin);
    window::MainWindowModel& wall = m_viewer->wall();

    m_split = new QSplitter(this);
    m_split->setChildrenCollapsible(false);
    // One surface for the list and its hint: the tree draws no frame of its own.
    auto* sidebar = new QWidget(m_split);
    sidebar->setMinimumWidth(180);
    sidebar->setMaximumWidth(420);
    sidebar->setBackgroundRole(QPalette::Base);
    sidebar->setAutoFillBackground(true);
    m_tree = new QTreeView(sidebar);
    m_tree->setFrameShape(QFrame::NoFrame);
    m_tree->setHeaderHidden(true);
    m_tree->setExpandsOnDoubleClick(false);
    m_tree->setDragEnabled(true);
    m_tree->setDragDropMode(QAbstractItemView::DragOnly);
    m_tree->setUniformRowHeights(true);
    m_tree->setContextMenuPolicy(Qt::CustomContextMenu);
    m_tree->setAccessibleName("Devices");
    m_treeModel = new SidebarItemModel(wall.sidebar(), m_tree);
    m_tree->setModel(m_treeModel);
    followPalette(m_tree, [this](const QPalette& palette) {
        m_treeModel->setSymbolColours(palette.color(QPalette::Text),
                                      palette.color(QPalette::HighlightedText));
        m_tree->viewport()->update();
    });
    auto* hint = new QLabel(window::kSidebarHint, sidebar);
    hint->setTextFormat(Qt::PlainText);
    hint->setWordWrap(true);
    hint->setForegroundRole(QPalette::PlaceholderText);
    QFont small = hint->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    hint->setFont(small);
    auto* sidebarLayout = new QVBoxLayout(sidebar);
    sidebarLayout->setContentsMargins(0, 0, 0, 0);
    sidebarLayout->setSpacing(0);
    sidebarLayout->addWidget(m_tree, 1);
    sidebarLayout->addSpacing(8);
    auto* hintRow = new QHBoxLayout;
    hintRow->setContentsMargins(12, 0, 12, 10);
    hintRow->addWidget(hint);
    sidebarLayout->addLayout(hintRow);

    auto* content = new QWidget(m_split);
    auto* stack = new QStackedLayout(content);
    stack->setStackingMode(QStackedLayout::StackAll);
    m_welcome = new QLabel(content);
    m_welcome->setTextFormat(Qt::PlainText);
    m_welcome->setWordWrap(true);
    m_welcome->setAlignment(Qt::AlignCenter);
    m_welcome->setText(window::kWelcomeText);
    m_grid = new GridView(m_viewer->wall(), content);
    m_banner = new CallBanner(content);
    m_ringSound = new QSoundEffect(this);
    m_ringSound->setSource(QUrl("qrc:/sounds/ring.wav"));
    stack->addWidget(m_grid);
    stack->addWidget(m_welcome);
    m_split->addWidget(sidebar);
    m_split->addWidget(content);
    // The video area takes up any resizing; the sidebar keeps the width the user gave it.
    m_split->setStretchFactor(0, 0);
    m_split->setStretchFactor(1, 1);
    m_split->setSizes({240, width() - 240});
    setCentralWidget(m_split);

    for (PlayerView* tile : m_grid->players()) {
        tile->menuProvider = [this](PlayerView& t) -> QMenu* {
            auto* menu = new QMenu(this);
            window::TileFacts facts;
            facts.showsPTZ = t.controller().look().ptzButtonChecked;
            facts.zoomed = t.isZoomed();
            facts.recording = t.controller().isRecording();
            fillMenu(menu, m_viewer->wall().tileMenu(t.index(), facts));
            return menu;
        };
    }

    connect(m_tree, &QTreeView::doubleClicked, this, [this](const QModelIndex& index) {
        m_viewer->wall().sidebarDoubleClicked(m_treeModel->node(index));
    });
    connect(m_tree->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex& current) {
                m_viewer->sidebarSelectionChanged(m_treeModel->node(current));
            });
    connect(m_tree, &QTreeView::expanded, this, [this](const QModelIndex& index) {
        if (const auto n = m_treeModel->node(index); n && n->isDevice()) {
            m_viewer->wall().sidebar().setExpanded(n->deviceRow, true);
        }
    });
    connect(m_tree, &QTreeView::collapsed, this, [this](const QModelIndex& index) {
        if (const auto n = m_treeModel->node(index); n && n->isDevice()) {
            m_viewer->wall().sidebar().setExpanded(n->deviceRow, false);
        }
    });
    connect(m_tree, &QTreeView::customContextMenuRequested, this, [this](const QPoint& point) {
        QMenu menu(this);
        fillMenu(&menu, m_viewer->wall().sidebarMenu(m_treeModel->node(m_tree->indexAt(point))));
        if (!menu.isEmpty()) menu.exec(m_tree->viewport()->mapToGlobal(point));
    });

    buildToolbar();
    rebuildMenuBar();
    reloadSidebar();

    QSettings settings;
    if (!restoreGeometry(settings.value("MainWindow").toByteArray())) {
        if (const QScreen* screen = QApplication::primaryScreen()) {
            move(screen->availableGeometry().center() - rect().center());
        }
    }
    m_split->restoreState(settings.value("MainSplit").toByteArray());
    connect(m_split, &QSplitter::splitterMoved, this, [this] { saveWindowState(); });
    // Quit, the tray's Quit, SIGTERM and the end of the desktop session all leave through the
    // event loop's end, without a close: the frame is written there too.
    connect(qApp, &QCoreApplication::aboutToQuit, this, [this] {
        if (m_everShown) saveWindowState();
    });

    m_viewer->start();
}

MainWindow::~MainWindow()
{
    // The widgets that report to the viewer go while it still listens (a held PTZ button sends
    // its stop, an open sheet its closing); then the viewer ends without drawing again, closing
    // a call's microphone while the event loop still runs.
    for (QDialog* sheet : findChildren<QDialog*>(Qt::FindDirectChildrenOnly))
        delete sheet;
    delete m_split;
    m_viewer.reset();
}

void MainWindow::buildToolbar()
{
    auto* toolbar = addToolBar("Toolbar");
    toolbar->setObjectName("Toolbar");
    toolbar->setMovable(false);
    // Symbols only, at the desktop style's toolbar icon size. The words stay each button's
    // accessible name, and the tooltips say what the symbols do.
    toolbar->setToolButtonStyle(Qt::ToolButtonIconOnly);
    const int extent = toolbar->style()->pixelMetric(QStyle::PM_ToolBarIconSize, nullptr, toolbar);
    toolbar->setIconSize(QSize(extent, extent));
    const auto symbolButton = [toolbar](const std::string& symbolName, const std::string& name,
                                        const std::string& tooltip) {
        auto* button = new QToolButton(toolbar);
        button->setText(qt(name));
        button->setAccessibleName(qt(name));
        button->setToolTip(qt(tooltip).toHtmlEscaped());
        button->setToolButtonStyle(Qt::ToolButtonIconOnly);
        // Buttons made here, unlike those the toolbar makes for actions, do not follow its icon
        // size by themselves.
        button->setIconSize(toolbar->iconSize());
        connect(toolbar, &QToolBar::iconSizeChanged, button, &QToolButton::setIconSize);
        followPalette(button, [button, symbolName = qt(symbolName)](const QPalette& palette) {
            button->setIcon(symbol(symbolName, palette.color(QPalette::ButtonText)));
        });
        return button;
    };
    for (const window::ToolbarItem& item : window::toolbarItems()) {
        switch (item.kind) {
        case window::ToolbarKind::flexibleSpace: {
            auto* spacer = new QWidget(toolbar);
            spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
            toolbar->addWidget(spacer);
            break;
        }
        case window::ToolbarKind::button: {
            QToolButton* button = symbolButton(item.icon, item.label, item.tooltip);
            window::MenuItem menuItem;
            menuItem.command = item.command;
            connect(button, &QToolButton::clicked, this, [this, menuItem] { runItem(menuItem); });
            toolbar->addWidget(button);
            break;
        }
        case window::ToolbarKind::menuButton: {
            QToolButton* button = symbolButton(item.icon, item.label, item.tooltip);
            button->setPopupMode(QToolButton::InstantPopup);
            auto* menu = new QMenu(button);
            const bool isViews = item.identifier == "views";
            const auto items = item.menu;
            connect(menu, &QMenu::aboutToShow, this, [this, menu, isViews, items] {
                menu->clear();
                fillMenu(menu, isViews ? m_viewer->wall().viewsMenu() : items);
            });
            button->setMenu(menu);
            toolbar->addWidget(button);
            break;
        }
        case window::ToolbarKind::pageControl: {
            QToolButton* previous =
                symbolButton("chevron.left", window::kPreviousPageName, window::kPreviousPageName);
            QToolButton* next =
                symbolButton("chevron.right", window::kNextPageName, window::kNextPageName);
            m_pageLabel = new QLabel("1/1", toolbar);
            m_pageLabel->setTextFormat(Qt::PlainText);
            m_pageLabel->setAccessibleDescription("Page");
            m_pageLabel->setMinimumWidth(36);
            m_pageLabel->setAlignment(Qt::AlignCenter);
            connect(previous, &QToolButton::clicked, this,
                    [this] { m_viewer->wall().pageClicked(0); });
            connect(next, &QToolButton::clicked, this, [this] { m_viewer->wall().pageClicked(1); });
            toolbar->addWidget(previous);
            toolbar->addWidget(m_pageLabel);
            toolbar->addWidget(next);
            break;
        }
        case window::ToolbarKind::layoutControl:
            for (int s = 0; s < 4; ++s) {
                auto* button = new QToolButton(toolbar);
                button->setText(window::kLayoutSegmentTitles[s]);
                button->setCheckable(true);
                button->setToolTip(qt(item.tooltip));
                connect(button, &QToolButton::clicked, this,
                        [this, s] { m_viewer->wall().layoutChanged(s); });
                m_layoutButtons[std::size_t(s)] = button;
                toolbar->addWidget(button);
            }
            break;
        case window::ToolbarKind::hdButton: {
            m_hdButton = new QToolButton(toolbar);
            m_hdButton->setText(window::kHDTitle);
            m_hdButton->setCheckable(true);
            m_hdButton->setToolTip(qt(item.tooltip).toHtmlEscaped());
            window::MenuItem menuItem;
            menuItem.command = item.command;
            connect(m_hdButton, &QToolButton::clicked, this,
                    [this, menuItem] { runItem(menuItem); });
            toolbar->addWidget(m_hdButton);
            break;
        }
        }
    }
}

void MainWindow::fillMenu(QMenu* menu, const std::vector<window::MenuItem>& items)
{
    for (const window::MenuItem& item : items) {
        if (item.separator) {
            menu->addSeparator();
            continue;
        }
        if (!item.submenu.empty()) {
            QMenu* sub = menu->addMenu(actionText(item.title));
            fillMenu(sub, item.submenu);
            continue;
        }
        QString text = actionText(item.title);
        // Drawn in the menu's key column; the key itself belongs to a window-wide action.
        if (!item.keyHint.empty()) {
            text += '\t' + QKeySequence(qt(item.keyHint)).toString(QKeySequence::NativeText);
        }
        QAction* action = menu->addAction(text);
        if (!item.shortcut.empty()) action->setShortcut(QKeySequence(qt(item.shortcut)));
        action->setEnabled(item.enabled);
        action->setCheckable(item.checkable);
        action->setChecked(item.checked);
        if (!item.tooltip.empty()) action->setToolTip(qt(item.tooltip).toHtmlEscaped());
        if (item.command == window::Command::openDoor) {
            action->setIcon(symbol("lock.open.fill", palette().color(QPalette::WindowText)));
        }
        connect(action, &QAction::triggered, this, [this, item] { runItem(item); });
    }
}

window::MenuBarState MainWindow::menuBarState() const
{
    window::MenuBarState state;
    state.fullScreen = isFullScreen();
    state.startsAtLogin = m_viewer->startsAtLogin();
    if (const auto tile = m_viewer->wall().recordingTile()) {
        state.canRecord = true;
        state.recording = m_viewer->wall().tile(*tile).isRecording();
    }
    return state;
}

void MainWindow::rebuildMenuBar()
{
    menuBar()->clear();
    const auto menus = window::menuBar(menuBarState());
    for (std::size_t i = 0; i < menus.size(); ++i) {
        QMenu* qmenu = menuBar()->addMenu(actionText(menus[i].title));
        fillMenu(qmenu, menus[i].items);
        // Filled again as it opens: "Start at Login" follows the autostart entry, which may
        // have been removed outside the program since.
        connect(qmenu, &QMenu::aboutToShow, this, [this, qmenu, i] {
            const auto fresh = window::menuBar(menuBarState());
            if (i >= fresh.size()) return;
            qmenu->clear();
            fillMenu(qmenu, fresh[i].items);
        });
    }
}

void MainWindow::runItem(const window::MenuItem& item)
{
    // Opening a door asks on the window first, which must then be in view (from the tray too).
    if (item.command == window::Command::openDoor) bringToFront();
    if (m_viewer->run(item)) return;
    using window::Command;
    QWidget* focus = QApplication::focusWidget();
    const auto onFocus = [focus](const char* slot) {
        if (focus) QMetaObject::invokeMethod(focus, slot);
    };
    switch (item.command) {
    case Command::showMain:
        bringToFront();
        break;
    case Command::about:
        QMessageBox::about(this, "About Kestrin",
                           "Kestrin " + QApplication::applicationVersion() +
                               "\nA viewer for IP cameras, recorders and door stations.");
        break;
    case Command::quit:
        QApplication::exit(0);
        break;
    case Command::closeWindow:
        close();
        break;
    case Command::toggleFullScreen:
        isFullScreen() ? showNormal() : showFullScreen();
        rebuildMenuBar();
        break;
    case Command::minimize:
        showMinimized();
        break;
    case Command::zoom:
        isMaximized() ? showNormal() : showMaximized();
        break;
    case Command::undo:
        onFocus("undo");
        break;
    case Command::redo:
        onFocus("redo");
        break;
    case Command::cut:
        onFocus("cut");
        break;
    case Command::copy:
        onFocus("copy");
        break;
    case Command::paste:
        onFocus("paste");
        break;
    case Command::selectAll:
        onFocus("selectAll");
        break;
    case Command::togglePTZ:
        m_viewer->wall().tile(item.tag).togglePTZ();
        break;
    case Command::resetZoom:
        m_grid->player(item.tag)->resetZoom();
        break;
    case Command::saveView:
        saveViewDialog();
        break;
    default:
        break;
    }
}

void MainWindow::applyPlan(const window::WallPlan& plan)
{
    m_welcome->setVisible(plan.showsWelcome);
    m_grid->setVisible(plan.showsGrid);
    m_grid->setArrangement(plan.gridCount, plan.maximized);
    for (int s = 0; s < 4; ++s) {
        m_layoutButtons[std::size_t(s)]->setChecked(s == plan.layoutSegment);
    }
    if (m_pageLabel) m_pageLabel->setText(qt(plan.pageLabel));
    if (m_hdButton) m_hdButton->setChecked(m_viewer->wall().state().hdInGrid());

    // Window-wide keys for the saved views, kept in step with the list.
    std::vector<std::string> names;
    for (const auto& view : m_viewer->wall().views().list())
        names.push_back(view.name);
    if (names != m_viewNames) {
        m_viewNames = names;
        for (QAction* action : m_viewShortcuts) {
            removeAction(action);
            action->deleteLater();
        }
        m_viewShortcuts.clear();
        for (const window::MenuItem& item : m_viewer->wall().viewKeys()) {
            auto* action = new QAction(this);
            action->setShortcut(QKeySequence(qt(item.shortcut)));
            connect(action, &QAction::triggered, this, [this, item] { runItem(item); });
            addAction(action);
            m_viewShortcuts.push_back(action);
        }
    }
}

void MainWindow::reloadSidebar()
{
    m_treeModel->reset();
    auto& sidebar = m_viewer->wall().sidebar();
    for (std::size_t row = 0; row < sidebar.deviceCount(); ++row) {
        const QModelIndex index = m_treeModel->index(static_cast<int>(row), 0, {});
        m_tree->setExpanded(index, sidebar.isExpanded(row));
    }
}

void MainWindow::showAlert(const window::Alert& alert)
{
    // Free-standing while the window is hidden in the tray: a sheet on it would not be seen.
    QMessageBox* box = alertBox(isVisible() ? this : nullptr, alert);
    if (alert.warning) box->setIcon(QMessageBox::Warning);
    connect(box, &QMessageBox::finished, this, [this] { m_viewer->wall().alertDismissed(); });
    box->open();
}

void MainWindow::beep()
{
    QApplication::beep();
}

void MainWindow::devicesChanged()
{
    reloadSidebar();
    rebuildMenuBar();
}

void MainWindow::openPlayback(const model::Device& device, int channel)
{
    openPlaybackWindow([&](PlaybackWindow& window) { window.showRecordings(device, channel); });
}

void MainWindow::openPlaybackWindow(const std::function<void(PlaybackWindow&)>& show)
{
    if (!m_playback || !m_playback->isVisible()) {
        // Closing deletes the window, so its stream and any search answer go with it.
        m_playback = new PlaybackWindow(m_viewer->catalog(), this);
        m_playback->setAttribute(Qt::WA_DeleteOnClose);
    }
    show(*m_playback);
    m_playback->show();
    m_playback->raise();
    m_playback->activateWindow();
}

void MainWindow::eventsChanged()
{
    if (m_events && m_events->isVisible()) m_events->reload();
}

void MainWindow::showEvents()
{
    if (!m_events) {
        m_events = new EventsWindow(m_viewer->eventList(), this);
        m_events->onActivated = [this](std::uint64_t serial) { m_viewer->eventActivated(serial); };
    }
    m_events->reload();
    m_events->show();
    m_events->raise();
    m_events->activateWindow();
}

void MainWindow::openRecordingsAt(const model::Device& device, int channel,
                                  window::Clock::TimePoint at)
{
    openPlaybackWindow(
        [&](PlaybackWindow& window) { window.showRecordingsAt(device, channel, at); });
}

void MainWindow::showBanner(const window::Banner& banner)
{
    m_banner->showBanner(banner);
}

void MainWindow::setBannerText(const std::string& text)
{
    m_banner->setText(text);
}

void MainWindow::hideBanner()
{
    m_banner->hide();
}

void MainWindow::playRingSound()
{
    m_ringSound->play();
}

void MainWindow::bringToFront(bool urgent)
{
    if (isMinimized()) showNormal();
    show();
    raise();
    activateWindow();
    // The urgency hint: the desktop flags the window until the user looks at it.
    if (urgent) QApplication::alert(this, 0);
}

void MainWindow::confirm(const window::Confirmation& question,
                         std::function<void(bool proceed)> answered)
{
    QMessageBox* box = alertBox(this, {question.message, question.informative});
    QPushButton* yes =
        box->addButton(qt(question.proceed), question.destructive ? QMessageBox::DestructiveRole
                                                                  : QMessageBox::AcceptRole);
    if (question.decline.empty()) {
        box->addButton(QMessageBox::Cancel);
    } else {
        box->addButton(qt(question.decline), QMessageBox::RejectRole);
    }
    if (!question.destructive) box->setDefaultButton(yes);
    connect(box, &QMessageBox::finished, this,
            [box, yes, answered = std::move(answered)] { answered(box->clickedButton() == yes); });
    box->open();
}

void MainWindow::saveViewDialog()
{
    const window::SaveViewPrompt prompt = m_viewer->wall().beginSaveView();
    if (!prompt.asksForName) return;
    auto* dialog = new SaveViewDialog(prompt, this);
    connect(dialog, &QDialog::accepted, this,
            [this, dialog] { m_viewer->wall().saveView(dialog->typedName()); });
    dialog->open();
}

void MainWindow::openEditor(const window::EditorRequest& request)
{
    auto* editor = new DeviceEditorDialog(request.device, request.password, request.isNew,
                                          request.notice, m_viewer->executor(), this);
    editor->setAttribute(Qt::WA_DeleteOnClose);
    editor->onSave = [this, isNew = request.isNew](const model::Device& saved,
                                                   const std::string& secret) {
        m_viewer->devices().save(saved, secret, isNew);
    };
    beginSheet(editor);
}

void MainWindow::beginSheet(QDialog* sheet)
{
    connect(sheet, &QDialog::finished, this, [this] { m_viewer->devices().sheetClosed(); });
    sheet->open();
}

void MainWindow::openDiscovery(bool firstLaunch)
{
    auto* dialog = new DiscoveryDialog(
        firstLaunch, [this] { return m_viewer->devices().storedHosts(); }, m_viewer->executor(),
        this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->onAdd = [this](const discovery::Discovery::Found& found) {
        m_viewer->devices().foundChosen(found);
    };
    dialog->onManual = [this] { m_viewer->devices().manualChosen(); };
    beginSheet(dialog);
    dialog->scan();
}

void MainWindow::chooseQRPicture()
{
    auto* panel = new QFileDialog(this, "Choose a picture or screenshot of the QR code");
    panel->setWindowModality(Qt::WindowModal);
    panel->setFileMode(QFileDialog::ExistingFile);
    panel->setNameFilter("Images (*.png *.jpg *.jpeg *.bmp *.gif *.webp *.tif *.tiff)");
    panel->setAttribute(Qt::WA_DeleteOnClose);
    connect(panel, &QFileDialog::fileSelected, this, [this](const QString& file) {
        QImageReader reader(file);
        reader.setAutoTransform(true); // photos of a label are often taken sideways
        const QImage image = reader.read();
        if (image.isNull()) {
            const QSize size = reader.size();
            m_viewer->devices().qrPictureUnreadable(
                size.width(), size.height(),
                static_cast<long long>(QImageReader::allocationLimit()) * 1024 * 1024,
                reader.errorString().toStdString());
            return;
        }
        m_viewer->devices().qrPictureRead(greyPicture(image));
    });
    beginSheet(panel);
}

std::optional<window::GreyPicture> MainWindow::clipboardPicture()
{
    const QImage image = QApplication::clipboard()->image();
    if (image.isNull()) return std::nullopt;
    return greyPicture(image);
}

// Runs after each move of the splitter and on closing, so a changed split is kept even if the
// program ends without a close event.
void MainWindow::saveWindowState()
{
    QSettings settings;
    settings.setValue("MainWindow", saveGeometry());
    settings.setValue("MainSplit", m_split->saveState());
}

void MainWindow::changeEvent(QEvent* event)
{
    QMainWindow::changeEvent(event);
    if (event->type() != QEvent::WindowStateChange) return;
    if (isMinimized()) {
        m_wasMinimized = true;
        m_viewer->wall().windowMinimized();
    } else if (m_wasMinimized) {
        m_wasMinimized = false;
        m_viewer->wall().windowRestored();
    }
}

void MainWindow::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    m_everShown = true;
    m_viewer->wall().setShowing(true);
}

void MainWindow::hideEvent(QHideEvent* event)
{
    QMainWindow::hideEvent(event);
    if (!isMinimized()) m_viewer->wall().setShowing(false);
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    saveWindowState();
    const auto decision = m_viewer->closeRequested(QSystemTrayIcon::isSystemTrayAvailable());
    m_banner->hide();
    for (int i = 0; i < window::WallState::kTileCount; ++i)
        m_viewer->wall().tile(i).stopStream();

    switch (decision.action) {
    case window::CloseDecision::Action::quit:
        QMainWindow::closeEvent(event);
        QTimer::singleShot(0, qApp, [] { QApplication::exit(0); });
        return;
    case window::CloseDecision::Action::hideInTray:
        QMainWindow::closeEvent(event);
        break;
    case window::CloseDecision::Action::minimize:
        // Hidden without a tray, the program could not be reached again.
        event->ignore();
        showMinimized();
        break;
    }
    // Free-standing: the window may be hidden by now.
    if (decision.notice) alertBox(nullptr, *decision.notice)->open();
}

} // namespace kestrin::ui
