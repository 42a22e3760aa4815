#pragma once

#include "window/Viewer.h"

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

namespace kestrin::ui {

class CallBanner;
class GridView;
class PlaybackWindow;
class EventsWindow;
class PlayerView;
class SidebarItemModel;

// The main window: the sidebar of devices beside the wall of tiles, the toolbar and the menu
// bar. It is the viewer's skin: it draws what the viewer hands it and forwards every gesture and
// command to it.
class MainWindow final : public QMainWindow, private window::ViewerSkin
{
public:
    explicit MainWindow(window::ViewerServices services, QWidget* parent = nullptr);
    ~MainWindow() override;

    window::Viewer& viewer() { return *m_viewer; }
    // Shows the window, restored and in front (from the tray, a second launch or a ring).
    void bringToFront() { bringToFront(false); }
    // Fills a menu (the menu bar's, a context menu, the tray's) whose items run as commands.
    void fillMenu(QMenu* menu, const std::vector<window::MenuItem>& items);
    void rebuildMenus() { rebuildMenuBar(); }

protected:
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    // What the viewer asks of the skin.
    void applyPlan(const window::WallPlan& plan) override;
    void showAlert(const window::Alert& alert) override;
    void beep() override;
    void devicesChanged() override;
    void openPlayback(const model::Device& device, int channel) override;
    void showBanner(const window::Banner& banner) override;
    void setBannerText(const std::string& text) override;
    void hideBanner() override;
    void playRingSound() override;
    void bringToFront(bool urgent) override;
    void confirm(const window::Confirmation& question,
                 std::function<void(bool proceed)> answered) override;
    void openEditor(const window::EditorRequest& request) override;
    void openDiscovery(bool firstLaunch) override;
    void chooseQRPicture() override;
    std::optional<window::GreyPicture> clipboardPicture() override;
    void menusChanged() override { rebuildMenuBar(); }
    // Camera events.
    void eventsChanged() override;
    void showEvents() override;
    void openRecordingsAt(const model::Device& device, int channel,
                          window::Clock::TimePoint at) override;

    void openPlaybackWindow(const std::function<void(PlaybackWindow&)>& show);
    void buildToolbar();
    void rebuildMenuBar();
    window::MenuBarState menuBarState() const;
    void runItem(const window::MenuItem& item);
    void reloadSidebar();
    void saveViewDialog();
    void saveWindowState();
    // A sheet of the device flows: the flows hear when it closes.
    void beginSheet(QDialog* sheet);

    std::unique_ptr<window::Viewer> m_viewer;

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
    QPointer<PlaybackWindow> m_playback;
    QPointer<EventsWindow> m_events; // camera events
};

} // namespace kestrin::ui
