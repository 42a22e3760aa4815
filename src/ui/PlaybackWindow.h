#pragma once

#include "window/DeviceCatalog.h"
#include "window/PlaybackWindowModel.h"
#include "window/TileController.h"

#include <QDate>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>
#include <vector>

class QComboBox;
class QDateEdit;
class QLabel;
class QProgressBar;
class QPushButton;
class QToolButton;

namespace kestrin::model {
class DeviceStore;
}

namespace kestrin::ui {

class PlayerView;
class TimelineView;

// The "Recordings" window: a camera and day picker, the playback tile, the day's timeline and
// the play controls. It draws what its model decides and forwards every gesture to it. Closing
// it stops playback. Main thread.
class PlaybackWindow final : public QWidget
{
public:
    // `catalog` outlives the window.
    explicit PlaybackWindow(window::DeviceCatalog& catalog, QWidget* parent = nullptr);
    ~PlaybackWindow() override;

    // Shows a device's channel with today's recordings; the caller shows and raises the window.
    void showRecordings(const model::Device& device, int channel);
    // Camera events: from a moment of the channel's recordings.
    void showRecordingsAt(const model::Device& device, int channel, window::Clock::TimePoint at);
    window::PlaybackWindowModel& model() { return *m_model; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void render();
    void saveGeometryNow();
    void askForExport();

    window::DeviceCatalog& m_catalog;
    // Hears the tile's gestures and its stream's reports; declared before the tile.
    std::unique_ptr<window::TileOwner> m_tileOwner;
    // The model drives the tile as its player; declared before the model, which uses it.
    std::unique_ptr<window::TileController> m_tile;
    std::unique_ptr<window::PlaybackWindowModel> m_model;
    PlayerView* m_player = nullptr;

    QComboBox* m_camera = nullptr;
    QDateEdit* m_date = nullptr;
    QProgressBar* m_spinner = nullptr;
    QLabel* m_status = nullptr;
    QPushButton* m_snapshot = nullptr;
    TimelineView* m_timeline = nullptr;
    QToolButton* m_back = nullptr;
    QToolButton* m_play = nullptr;
    QToolButton* m_forward = nullptr;
    // Playback speed: the steps, and why the device plays at another one than asked.
    QComboBox* m_speed = nullptr;
    // Exports: "Export…", and the queue's progress with a Cancel for the one running.
    QPushButton* m_export = nullptr;
    QLabel* m_exportStatus = nullptr;
    QPushButton* m_exportCancel = nullptr;
    QLabel* m_speedNote = nullptr;
    QLabel* m_clock = nullptr;
    std::vector<std::string> m_shownCameras;
    std::optional<bool> m_shownPlaying;
    QDate m_shownDay;
    QDate m_shownMaximum;
};

} // namespace kestrin::ui
