#pragma once

#include "window/TileController.h"
#include "window/TileZoom.h"

#include <QWidget>

#include <array>
#include <functional>
#include <optional>

class QLabel;
class QMenu;
class QToolButton;

namespace kestrin::ui {

class HoldButton;
class VideoLayerView;

// One video tile as drawn: the picture of its controller's sink, the look the controller
// computes (title, status, overlays, border), zoom and pan, the context menu, drag pixmaps and
// the snapshot's flash. Gestures go to the controller, which outlives the view. Main thread.
class PlayerView final : public QWidget
{
public:
    // Pasteboard types of drags inside the window.
    static constexpr const char* kTileMimeType = window::kTileDragType;
    static constexpr const char* kChannelMimeType = window::kChannelDragType;

    explicit PlayerView(window::TileController& controller, QWidget* parent = nullptr);
    ~PlayerView() override;

    int index() const { return m_controller.index(); }
    window::TileController& controller() { return m_controller; }
    void resetZoom();
    bool isZoomed() const { return m_zoom.isZoomed(); }

    // The context menu; the tile shows it and deletes it afterwards.
    std::function<QMenu*(PlayerView&)> menuProvider;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    bool event(QEvent* event) override;

private:
    void render();
    void flash();
    void layoutVideo();
    void layoutOverlays();
    void startDrag();
    window::Size tileSize() const;

    window::TileController& m_controller;
    window::TileLook m_shown;
    VideoLayerView* m_video;
    QLabel* m_titleLabel;
    QLabel* m_statusLabel;
    QLabel* m_zoomLabel;
    QWidget* m_intercomBar;
    QToolButton* m_talkButton;
    QToolButton* m_doorButton;
    QWidget* m_hoverBar;
    QToolButton* m_snapshotButton;
    QToolButton* m_playbackButton;
    QToolButton* m_ptzButton;
    QToolButton* m_speakerButton; // Listen / Mute
    QWidget* m_ptzPad;
    std::array<HoldButton*, 6> m_ptzButtons{};
    QWidget* m_border;
    QLabel* m_eventBadge; // camera events
    // Recording: the red dot with the time, and the sentence of a recording that ended.
    QLabel* m_recordingLabel;
    QLabel* m_recordingNoteLabel;
    window::TileZoom m_zoom;
    std::optional<QPoint> m_pressedAt;
    QPoint m_lastDragPoint;
    bool m_dragStarted = false;
};

} // namespace kestrin::ui
