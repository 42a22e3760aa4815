#pragma once

#include "ptz/PTZ.h"
#include "streaming/Image.h"
#include "window/TileStream.h"
#include "window/TileZoom.h"

#include <QPointer>
#include <QWidget>

#include <array>
#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QMenu;
class QMimeData;
class QToolButton;

namespace kestrin::ui {

class HoldButton;
class VideoLayerView;

// One video tile: plays what the window tells it, shows its status, keeps its last group of
// pictures for snapshots, retries by itself, and offers the per-tile controls (talk and door,
// snapshot, recordings, PTZ pad), zoom and pan, clicks, a context menu and drag and drop.
// It knows no devices: the window sets the flags and handles the callbacks. Main thread.
class PlayerView final : public QWidget
{
public:
    // Pasteboard types of drags inside the window.
    static constexpr const char* kTileMimeType = "local.kestrin.tile";
    static constexpr const char* kChannelMimeType = "local.kestrin.channel";

    explicit PlayerView(int index, QWidget* parent = nullptr,
                        window::StreamFactory factory = window::rtspStreamFactory());
    ~PlayerView() override;

    int index() const { return m_index; }
    // Plays an address (the same one with the same credentials keeps its stream) under `title`.
    void play(const std::string& url, const std::string& user, const std::string& password,
              const std::string& title);
    // Stops and shows `text` in place of a picture; a warning in the colour of trouble.
    void showEmpty(const QString& text, window::StatusTone tone = window::StatusTone::normal);
    void stopStream();
    // A still picture from the kept frames, decoded off the main thread; `completion` runs on
    // the main thread with nothing when no picture could be made, and not at all when the tile
    // is gone by then.
    void grabImage(std::function<void(std::optional<streaming::Image>)> completion);
    void updateOverlays();
    void resetZoom();

    const std::string& title() const { return m_title; }
    bool hasVideo() const { return m_stream->hasVideo(); }
    bool isZoomed() const { return m_zoom.isZoomed(); }
    window::TileStream& stream() { return *m_stream; }
    const window::TileStatus& status() const { return m_stream->status(); }

    // Flags the window sets; each takes effect at once.
    void setSelected(bool selected);
    void setHasContent(bool hasContent);
    void setIntercom(bool intercom);
    void setTalking(bool talking);
    void setShowsPTZ(bool shows);
    void setShowsPlaybackButton(bool shows);
    void setPlaybackTile(bool playback);
    void setAutoRetry(bool autoRetry) { m_stream->autoRetry = autoRetry; }
    bool isSelected() const { return m_selected; }
    bool hasContent() const { return m_hasContent; }
    bool showsPTZ() const { return m_showsPTZ; }
    bool dropHighlight() const { return m_dropHighlight; }

    std::function<void(PlayerView&)> onClick;
    std::function<void(PlayerView&)> onDoubleClick;
    // The context menu; the tile shows it and deletes it afterwards.
    std::function<QMenu*(PlayerView&)> menuProvider;
    std::function<void(PlayerView&)> onTalk;
    std::function<void(PlayerView&)> onOpenDoor;
    std::function<void(PlayerView&)> onSnapshot;
    std::function<void(PlayerView&)> onPlayback;
    // A PTZ pad button pressed (true) or its hold ended (false); one release per press.
    std::function<void(PlayerView&, ptz::PTZDirection, bool)> onPTZ;
    std::function<bool(PlayerView&, const QMimeData&)> onDrop;
    // A stream failed while automatic retries are off (a playback tile).
    std::function<void(PlayerView&, const RTSPError&)> onEnded;
    std::function<void(PlayerView&)> onFirstFrame;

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
    void layoutVideo();
    void layoutOverlays();
    void showStatus();
    void updateBorder();
    void startDrag();
    window::Size tileSize() const;

    int m_index;
    std::string m_title;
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
    QWidget* m_ptzPad;
    std::array<HoldButton*, 6> m_ptzButtons{};
    QWidget* m_border;
    QWidget* m_flash = nullptr;
    std::shared_ptr<window::TileStream> m_stream;
    window::TileZoom m_zoom;
    std::optional<QPoint> m_pressedAt;
    QPoint m_lastDragPoint;
    bool m_dragStarted = false;
    bool m_hovering = false;
    bool m_selected = false;
    bool m_hasContent = false;
    bool m_intercom = false;
    bool m_showsPTZ = false;
    bool m_showsPlaybackButton = true;
    bool m_playbackTile = false;
    bool m_dropHighlight = false;
};

} // namespace kestrin::ui
