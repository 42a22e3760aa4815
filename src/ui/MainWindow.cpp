#include "ui/MainWindow.h"

#include "base/Dispatch.h"
#include "deviceapi/ChannelListReader.h"
#include "discovery/QRImport.h"
#include "intercom/DahuaIntercom.h"
#include "model/DeviceStore.h"
#include "ui/CallBanner.h"
#include "ui/DeviceEditorDialog.h"
#include "ui/DiscoveryDialog.h"
#include "ui/GridView.h"
#include "ui/QtClock.h"
#include "ui/QtSettings.h"
#include "ui/SidebarItemModel.h"
#include "window/Shell.h"
#include "ui/PlainText.h"
#include "ui/PlaybackWindow.h"
#include "ui/PlayerView.h"
#include "ui/QtTalkAudio.h"
#include "ui/SaveViewDialog.h"
#include "ui/Symbols.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QClipboard>
#include <QFileDialog>
#include <QImageReader>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QSoundEffect>
#include <QSplitter>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QStackedLayout>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QTreeView>
#include <QVBoxLayout>

#include <cmath>
#include <map>
#include <set>

namespace kestrin::ui {

MainWindow::MainWindow(model::DeviceStore& store, QWidget* parent)
    : QMainWindow(parent), m_store(store)
{
    setWindowTitle("Kestrin");
    resize(1280, 780);
    setMinimumSize(720, 460);

    m_catalog = std::make_unique<window::StoreCatalog>(store);
    m_settings = std::make_unique<QtSettings>();
    m_model = std::make_unique<window::MainWindowModel>(
        *m_catalog, *m_settings, qtClock(), window::workerPool(), streaming::rtspStreamFactory());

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
    m_treeModel = new SidebarItemModel(m_model->sidebar(), m_tree);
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
    m_grid = new GridView(*m_model, content);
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
            fillMenu(menu, m_model->tileMenu(
                               t.index(), {t.controller().look().ptzButtonChecked, t.isZoomed()}));
            return menu;
        };
    }

    connect(m_tree, &QTreeView::doubleClicked, this, [this](const QModelIndex& index) {
        m_model->sidebarDoubleClicked(m_treeModel->node(index));
    });
    connect(m_tree, &QTreeView::expanded, this, [this](const QModelIndex& index) {
        if (const auto n = m_treeModel->node(index); n && n->isDevice()) {
            m_model->sidebar().setExpanded(n->deviceRow, true);
        }
    });
    connect(m_tree, &QTreeView::collapsed, this, [this](const QModelIndex& index) {
        if (const auto n = m_treeModel->node(index); n && n->isDevice()) {
            m_model->sidebar().setExpanded(n->deviceRow, false);
        }
    });
    connect(m_tree, &QTreeView::customContextMenuRequested, this, [this](const QPoint& point) {
        QMenu menu(this);
        fillMenu(&menu, m_model->sidebarMenu(m_treeModel->node(m_tree->indexAt(point))));
        if (!menu.isEmpty()) menu.exec(m_tree->viewport()->mapToGlobal(point));
    });

    auto& hooks = m_model->hooks;
    hooks.applyPlan = [this](const window::WallPlan& plan) { applyPlan(plan); };
    hooks.showAlert = [this](const window::Alert& alert) { showAlert(alert); };
    hooks.beep = [] { QApplication::beep(); };
    m_calls = std::make_unique<window::DoorCalls>(*m_catalog, qtClock(), callServices());
    hooks.flashBanner = [this](const std::string& text) { m_calls->flashBanner(text); };
    hooks.talkDeviceID = [this] { return m_calls->talkDeviceID(); };
    hooks.toggleTalk = [this](const std::string& id) { m_calls->toggleTalk(id); };
    hooks.openDoor = [this](const std::string& id, bool ask) { m_calls->openDoor(id, ask); };
    hooks.hangUp = [this] { m_calls->hangUp(); };
    hooks.deviceFlow = [this](window::Command command, const std::string& deviceID) {
        deviceFlow(command, deviceID);
    };
    hooks.devicesChanged = [this] {
        reloadSidebar();
        rebuildMenuBar();
    };
    hooks.openPlayback = [this](const model::Device& device, int channel) {
        openPlayback(device, channel);
    };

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

    m_storeObserver = m_store.addObserver([this] {
        m_calls->updateListeners();
        m_model->storeChanged();
        reloadSidebar();
        rebuildMenuBar();
    });
    m_calls->updateListeners();
    m_model->refresh();
    refreshChannelLists();
}

MainWindow::~MainWindow()
{
    *m_self = nullptr;
    // Hangs up first: the microphone must be closed while the event loop still runs.
    auto& hooks = m_model->hooks;
    hooks.flashBanner = {};
    hooks.talkDeviceID = {};
    hooks.toggleTalk = {};
    hooks.openDoor = {};
    hooks.hangUp = {};
    m_calls.reset();
    m_store.removeObserver(m_storeObserver);
    // The tiles go before the model whose controllers they draw and report to.
    delete m_grid;
    m_grid = nullptr;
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
                fillMenu(menu, isViews ? m_model->viewsMenu() : items);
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
            connect(previous, &QToolButton::clicked, this, [this] { m_model->pageClicked(0); });
            connect(next, &QToolButton::clicked, this, [this] { m_model->pageClicked(1); });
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
                connect(button, &QToolButton::clicked, this, [this, s] {
                    m_model->layoutChanged(s);
                });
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
            connect(m_hdButton, &QToolButton::clicked, this, [this, menuItem] { runItem(menuItem); });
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
    state.startsAtLogin = startsAtLogin && startsAtLogin();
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
    if (m_model->run(item)) return;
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
    case Command::undo: onFocus("undo"); break;
    case Command::redo: onFocus("redo"); break;
    case Command::cut: onFocus("cut"); break;
    case Command::copy: onFocus("copy"); break;
    case Command::paste: onFocus("paste"); break;
    case Command::selectAll: onFocus("selectAll"); break;
    case Command::togglePTZ:
        m_model->tile(item.tag).togglePTZ();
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
    if (m_hdButton) m_hdButton->setChecked(m_model->state().hdInGrid());

    // Window-wide keys for the saved views, kept in step with the list.
    std::vector<std::string> names;
    for (const auto& view : m_model->views().list()) names.push_back(view.name);
    if (names != m_viewNames) {
        m_viewNames = names;
        for (QAction* action : m_viewShortcuts) {
            removeAction(action);
            action->deleteLater();
        }
        m_viewShortcuts.clear();
        for (const window::MenuItem& item : m_model->viewKeys()) {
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
    auto& sidebar = m_model->sidebar();
    for (std::size_t row = 0; row < sidebar.deviceCount(); ++row) {
        const QModelIndex index = m_treeModel->index(static_cast<int>(row), 0, {});
        m_tree->setExpanded(index, sidebar.isExpanded(row));
    }
}

void MainWindow::showAlert(const window::Alert& alert)
{
    QMessageBox* box = alertBox(this, alert);
    std::weak_ptr<MainWindow*> self = m_self;
    connect(box, &QMessageBox::finished, this, [self] {
        if (auto window = self.lock(); window && *window) (*window)->m_model->alertDismissed();
    });
    box->open();
}

window::CallServices MainWindow::callServices()
{
    window::CallServices services;
    services.playRingSound = [this] { m_ringSound->play(); };
    services.bringToFront = [this] {
        bringToFront();
        // The urgency hint: the desktop flags the window until the user looks at it.
        QApplication::alert(this, 0);
    };
    services.presentRing = [this](const std::string& id) { m_model->presentRing(id); };
    services.showBanner = [this](const window::Banner& banner) { m_banner->showBanner(banner); };
    services.setBannerText = [this](const std::string& text) { m_banner->setText(text); };
    services.hideBanner = [this] { m_banner->hide(); };
    services.refresh = [this] { m_model->refresh(); };
    services.alert = [this](const window::Alert& alert) { m_model->alert(alert); };
    services.confirm = [this](const window::Confirmation& question, std::function<void()> proceed) {
        confirm(question, std::move(proceed));
    };
    services.openDoor = [](const model::Device& device, const std::string& password,
                           std::function<void(std::optional<std::string>)> done) {
        Dispatch::background(Priority::interactive, [device, password, done] {
            std::optional<std::string> error;
            try {
                intercom::DahuaIntercom::openDoor(device, password, 1);
            } catch (const RTSPError& failure) {
                error = failure.message;
            } catch (const std::exception&) {
                error = unexpectedError().message;
            }
            Dispatch::main([done, error] { done(error); });
        });
    };
    services.makeTalk = [](const model::Device& device, const std::string& password) {
        return std::make_shared<intercom::TalkSession>(
            device.id, intercom::TalkSession::rtspChannel(device, password),
            std::make_shared<QtTalkAudio>(), nullptr);
    };
    services.listen = &window::CallServices::dahuaListener;
    return services;
}

void MainWindow::confirm(const window::Confirmation& question, std::function<void()> proceed)
{
    QMessageBox* box = alertBox(this, {question.message, question.informative});
    QPushButton* yes = box->addButton(qt(question.proceed), QMessageBox::AcceptRole);
    box->addButton(QMessageBox::Cancel);
    box->setDefaultButton(yes);
    connect(box, &QMessageBox::finished, this, [box, yes, proceed = std::move(proceed)] {
        if (box->clickedButton() == yes) proceed();
    });
    box->open();
}

void MainWindow::saveViewDialog()
{
    const window::SaveViewPrompt prompt = m_model->beginSaveView();
    if (!prompt.asksForName) return;
    auto* dialog = new SaveViewDialog(prompt, this);
    connect(dialog, &QDialog::accepted, this,
            [this, dialog] { m_model->saveView(dialog->typedName()); });
    dialog->open();
}

void MainWindow::refreshChannelLists()
{
    std::weak_ptr<MainWindow*> self = m_self;
    for (window::ChannelListQuery query : m_model->channelListQueries()) {
        Dispatch::background(Priority::utility, [self, query = std::move(query)] {
            std::optional<model::ChannelList> list;
            try {
                list = deviceapi::ChannelListReader::read(query.device, query.password);
            } catch (...) {
                list.reset();
            }
            if (!list) return;
            Dispatch::main([self, query, list = *list] {
                auto window = self.lock();
                if (!window || !*window) return;
                if (!(*window)->m_model->acceptsChannelList(query)) return;
                // The names show at once either way; a failed write would lose them at the
                // next start, which the user should hear about.
                if (auto error = (*window)->m_store.update(query.device.id, list)) {
                    (*window)->showAlert({"The camera names could not be saved.", error->message});
                }
            });
        });
    }
}

std::string MainWindow::selectedDeviceID() const
{
    return m_model->sidebar().deviceID(m_treeModel->node(m_tree->currentIndex())).value_or("");
}

void MainWindow::deviceFlow(window::Command command, const std::string& deviceID)
{
    using window::Command;
    const std::string id =
        command == Command::editSelectedDevice || command == Command::removeSelectedDevice
            ? selectedDeviceID()
            : deviceID;
    switch (command) {
    case Command::addDevice:
        openEditor(model::Device(), "", true, std::nullopt);
        break;
    case Command::editDevice:
    case Command::editSelectedDevice:
        if (const auto device = m_store.device(id)) {
            openEditor(*device, m_store.password(id), false, std::nullopt);
        }
        break;
    case Command::removeDevice:
    case Command::removeSelectedDevice:
        confirmRemove(id);
        break;
    case Command::discover:
        showDiscovery(false);
        break;
    case Command::qrFromFile:
        qrFromFile();
        break;
    case Command::qrFromClipboard:
        qrFromClipboard();
        break;
    default:
        break;
    }
}

void MainWindow::openPlayback(const model::Device& device, int channel)
{
    if (!m_playback || !m_playback->isVisible()) {
        // Closing deletes the window, so its stream and any search answer go with it.
        m_playback = new PlaybackWindow(m_store, this);
        m_playback->setAttribute(Qt::WA_DeleteOnClose);
    }
    m_playback->showRecordings(device, channel);
    m_playback->show();
    m_playback->raise();
    m_playback->activateWindow();
}

void MainWindow::openEditor(const model::Device& device, const std::string& password, bool isNew,
                            const std::optional<std::string>& notice)
{
    if (m_sheet) return;
    auto* editor = new DeviceEditorDialog(device, password, isNew, notice, this);
    editor->setAttribute(Qt::WA_DeleteOnClose);
    std::weak_ptr<MainWindow*> self = m_self;
    editor->onSave = [self, isNew](const model::Device& saved, const std::string& secret) {
        auto window = self.lock();
        if (!window || !*window) return;
        MainWindow* main = *window;
        const auto error = main->m_store.save(saved, secret);
        main->m_model->deviceSaved(saved.id, isNew);
        // The device is in the list either way; the user must hear when its password or the
        // list itself did not reach the disk or the keyring.
        if (error) main->showAlert({"The device could not be saved completely.", error->message});
    };
    beginSheet(editor);
}

void MainWindow::beginSheet(QDialog* sheet)
{
    m_sheet = sheet;
    // Cleared as soon as it closes, so that a flow it hands over to can open the next one.
    connect(sheet, &QDialog::finished, this, [this, sheet] {
        if (m_sheet == sheet) m_sheet.clear();
    });
    sheet->open();
}

void MainWindow::scanOnFirstLaunch()
{
    std::weak_ptr<MainWindow*> self = m_self;
    QTimer::singleShot(0, this, [self] {
        auto window = self.lock();
        if (!window || !*window) return;
        MainWindow* main = *window;
        if (const auto& notice = main->m_store.loadNotice()) {
            main->showAlert({notice->message, notice->informative});
        }
        // An empty list that is only empty because the file could not be read is not a
        // first start.
        if (main->m_store.devices().empty() && !main->m_store.listUnreadable() && !main->m_sheet &&
            main->isVisible()) {
            main->showDiscovery(true);
        }
    });
}

void MainWindow::showDiscovery(bool firstLaunch)
{
    if (m_sheet) return;
    auto storedHosts = [store = &m_store] {
        std::set<std::string> hosts;
        for (const model::Device& device : store->devices())
            hosts.insert(device.host);
        return hosts;
    };
    auto* dialog = new DiscoveryDialog(firstLaunch, storedHosts, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    std::weak_ptr<MainWindow*> self = m_self;
    // The editor opens once the discovery window has closed and cleared the sheet.
    dialog->onAdd = [self](const discovery::Discovery::Found& found) {
        QTimer::singleShot(0, [self, device = window::deviceFromFound(found)] {
            if (auto window = self.lock(); window && *window) {
                (*window)->openEditor(device, "", true, std::string(window::kFoundNotice));
            }
        });
    };
    dialog->onManual = [self] {
        QTimer::singleShot(0, [self] {
            if (auto window = self.lock(); window && *window) {
                (*window)->deviceFlow(window::Command::addDevice, {});
            }
        });
    };
    beginSheet(dialog);
    dialog->scan();
}

void MainWindow::confirmRemove(const std::string& deviceID)
{
    const auto device = m_store.device(deviceID);
    if (!device || m_sheet) return;
    const std::string& shown = device->label();
    QMessageBox* box = alertBox(
        this, {"Remove \u201C" + shown + "\u201D?",
               "Its saved address and password will be deleted from this computer."});
    QPushButton* remove = box->addButton("Remove", QMessageBox::DestructiveRole);
    box->addButton("Cancel", QMessageBox::RejectRole);
    std::weak_ptr<MainWindow*> self = m_self;
    connect(box, &QMessageBox::finished, this, [self, box, remove, deviceID] {
        auto window = self.lock();
        if (!window || !*window || box->clickedButton() != remove) return;
        MainWindow* main = *window;
        // The store may refuse (a locked keyring): the tiles keep the device then.
        const auto error = main->m_store.remove(deviceID);
        if (!main->m_store.device(deviceID)) {
            main->m_model->deviceRemoving(deviceID);
            main->m_model->refresh();
        }
        if (error) main->showAlert({"The device could not be removed.", error->message});
    });
    beginSheet(box);
}

void MainWindow::qrFromFile()
{
    if (m_sheet) return;
    auto* panel = new QFileDialog(this, "Choose a picture or screenshot of the QR code");
    panel->setWindowModality(Qt::WindowModal);
    panel->setFileMode(QFileDialog::ExistingFile);
    panel->setNameFilter("Images (*.png *.jpg *.jpeg *.bmp *.gif *.webp *.tif *.tiff)");
    panel->setAttribute(Qt::WA_DeleteOnClose);
    std::weak_ptr<MainWindow*> self = m_self;
    connect(panel, &QFileDialog::fileSelected, this, [self](const QString& file) {
        QImageReader reader(file);
        reader.setAutoTransform(true); // photos of a label are often taken sideways
        const QImage image = reader.read();
        if (image.isNull()) {
            const QSize size = reader.size();
            const auto alert = window::unreadablePictureAlert(
                size.width(), size.height(),
                static_cast<long long>(QImageReader::allocationLimit()) * 1024 * 1024,
                reader.errorString().toStdString());
            QTimer::singleShot(0, [self, alert] {
                if (auto window = self.lock(); window && *window) (*window)->showAlert(alert);
            });
            return;
        }
        QTimer::singleShot(0, [self, image] {
            if (auto window = self.lock(); window && *window) (*window)->importQR(image);
        });
    });
    beginSheet(panel);
}

void MainWindow::qrFromClipboard()
{
    const QImage image = QApplication::clipboard()->image();
    if (image.isNull()) {
        showAlert({"No image in the clipboard",
                   "Copy a picture of the QR code first (for example with your desktop's "
                   "screenshot tool, copying a part of the screen), then try again."});
        return;
    }
    importQR(image);
}

void MainWindow::importQR(const QImage& image)
{
    const QImage grey = image.convertToFormat(QImage::Format_Grayscale8);
    const auto codes = discovery::QRImport::codes(grey.constBits(), grey.width(), grey.height(),
                                                  static_cast<std::size_t>(grey.bytesPerLine()));
    if (codes.empty()) {
        showAlert({"No QR code found",
                   "Make sure the QR code is sharp and fills a good part of the picture."});
        return;
    }
    const auto result = discovery::QRImport::parse(codes.front());
    openEditor(result.device, result.password, true, result.notice);
}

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
        m_model->windowMinimized();
    } else if (m_wasMinimized) {
        m_wasMinimized = false;
        m_model->windowRestored();
    }
}

void MainWindow::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    m_everShown = true;
    m_model->setShowing(true);
}

void MainWindow::hideEvent(QHideEvent* event)
{
    QMainWindow::hideEvent(event);
    if (!isMinimized()) m_model->setShowing(false);
}

bool MainWindow::hasDoorStations() const
{
    return !window::DoorCalls::doorStations(m_store.devices()).empty();
}

void MainWindow::bringToFront()
{
    if (isMinimized()) showNormal();
    show();
    raise();
    activateWindow();
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    saveWindowState();
    if (m_model->hooks.hangUp) m_model->hooks.hangUp();
    m_banner->hide();
    for (int i = 0; i < window::WallState::kTileCount; ++i) m_model->tile(i).stopStream();

    QSettings settings;
    const auto decision =
        window::closeDecision(hasDoorStations(), settings.value("toldAboutMenuBar").toBool(),
                              QSystemTrayIcon::isSystemTrayAvailable());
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
    if (decision.notice) {
        settings.setValue("toldAboutMenuBar", true);
        // Free-standing: the window may be hidden by now.
        alertBox(nullptr, *decision.notice)->open();
    }
}

} // namespace kestrin::ui
