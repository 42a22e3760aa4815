#pragma once

#include "window/DeviceCatalog.h"
#include "window/DoorCalls.h"
#include "window/MainWindowModel.h"

#include <QDialog>
#include <QMainWindow>
#include <QPointer>

#include <array>
#include <memory>

class QLabel;
class QSplitter;
class QTreeView;
class QToolButton;
class QMenu;
class QImage;
class QSoundEffect;

namespace kestrin::model {
class DeviceStore;
}

namespace kestrin::ui {

class CallBanner;
class GridView;
class PlaybackWindow;
class PlayerView;
class SidebarItemModel;

// The main window: the sidebar of devices beside the wall of tiles, the toolbar and the menu
// bar. It draws what the window model plans and forwards every gesture and command to it.
class MainWindow final : public QMainWindow {
public:
    MainWindow(model::DeviceStore& store, QWidget* parent = nullptr);
    ~MainWindow() override;

    window::MainWindowModel& model() { return *m_model; }
    window::DoorCalls& calls() { return *m_calls; }
    // With no device yet, the discovery window doubles as a welcome screen.
    void scanOnFirstLaunch();
    // Shows the window, restored and in front (from the tray, a second launch or a ring).
    void bringToFront();
    // Fills a menu (the menu bar's, a context menu, the tray's) whose items run as commands.
    void fillMenu(QMenu* menu, const std::vector<window::MenuItem>& items);
    bool hasDoorStations() const;
    // Whether the program starts at login, for the menu's check mark; set by the shell.
    std::function<bool()> startsAtLogin;
    void rebuildMenus() { rebuildMenuBar(); }

protected:
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void buildToolbar();
    void rebuildMenuBar();
    window::MenuBarState menuBarState() const;
    void runItem(const window::MenuItem& item);
    void applyPlan(const window::WallPlan& plan);
    void reloadSidebar();
    void showAlert(const window::Alert& alert);
    window::CallServices callServices();
    void confirm(const window::Confirmation& question, std::function<void()> proceed);
    void saveViewDialog();
    void refreshChannelLists();
    void saveWindowState();

    // The device flows: one editor at a time, window-modal on this window.
    void deviceFlow(window::Command command, const std::string& deviceID);
    void openEditor(const model::Device& device, const std::string& password, bool isNew,
                    const std::optional<std::string>& notice);
    void confirmRemove(const std::string& deviceID);
    void showDiscovery(bool firstLaunch);
    void beginSheet(QDialog* sheet);
    void qrFromFile();
    void qrFromClipboard();
    void importQR(const QImage& image);
    std::string selectedDeviceID() const;
    // The one recordings window: a visible one shows the new channel, a closed one is gone.
    void openPlayback(const model::Device& device, int channel);

    model::DeviceStore& m_store;
    std::unique_ptr<window::StoreCatalog> m_catalog;
    std::unique_ptr<window::SettingsStore> m_settings;
    std::unique_ptr<window::MainWindowModel> m_model;
    std::unique_ptr<window::DoorCalls> m_calls;
    int m_storeObserver = -1;

    QSplitter* m_split = nullptr;
    QTreeView* m_tree = nullptr;
    SidebarItemModel* m_treeModel = nullptr;
    QLabel* m_welcome = nullptr;
    GridView* m_grid = nullptr;
    CallBanner* m_banner = nullptr;
    QSoundEffect* m_ringSound = nullptr;
    QLabel* m_pageLabel = nullptr;
    std::array<QToolButton*, 4> m_layoutButtons{};
    QToolButton* m_hdButton = nullptr;
    std::vector<QAction*> m_viewShortcuts;
    std::vector<std::string> m_viewNames;
    bool m_wasMinimized = false;
    // Whether the window was ever on screen: the frame of a window that never was (a start with
    // --background) is not the user's and must not replace the saved one.
    bool m_everShown = false;
    QPointer<QDialog> m_sheet;
    QPointer<PlaybackWindow> m_playback;
    // Late answers (channel lists, alerts) find the window through this.
    std::shared_ptr<MainWindow*> m_self = std::make_shared<MainWindow*>(this);
};

} // namespace kestrin::ui
