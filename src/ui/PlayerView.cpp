/*
 * Draws one video tile and turns mouse, touchpad and drag events into calls on its controller. The
 * controller answers by changing its look and calling onLookChanged; render() then copies that
 * look into the labels, buttons and bars, keeps it in m_shown and lays the overlays out. Event
 * handlers decide from m_shown, so they act on what is on screen. Zoom and pan are the exception:
 * they stay in the view's m_zoom and reach the video through layoutVideo(). The controller must
 * outlive the view, whose destructor ends held buttons and removes its hooks.
 */
#include "ui/PlayerView.h"

#include "ui/HoldButton.h"
#include "ui/PlainText.h"
#include "ui/Symbols.h"
#include "ui/VideoLayerView.h"
#include "window/TileLayout.h"

#include <QContextMenuEvent>
#include <QDrag>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPainter>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVariantAnimation>
#include <QWheelEvent>

#include <cmath>

namespace kestrin::ui {

namespace {

const QColor kStatusColour(179, 179, 179); // white at 0.7
const QColor kWarningColour(255, 149, 0);  // the desktop's usual orange for trouble
const QColor kAccentColour(10, 132, 255);  // selection border
// 0.07 × 255 is 17.85, rounded to 18: the colour that faint white gives over black, written as an
// opaque one.
const QColor kTileBackground(18, 18, 18);  // white at 0.07

// The selection and drop-highlight border, drawn above the video.
class TileBorder final : public QWidget
{
public:
    // The border covers the whole tile, so it has to let the mouse through to the buttons below
    // and must not fill its own background over the video.
    explicit TileBorder(QWidget* parent) : QWidget(parent)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
    }
    void setWidth(int width)
    {
        // render() calls this on each change of look; stopping here when the width is the same
        // saves a repaint. Width 0 hides the widget.
        if (width == m_width) return;
        m_width = width;
        setVisible(width > 0);
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        if (m_width <= 0) return;
        QPainter painter(this);
        const int w = m_width;
        const QRect r = rect();
        // Four filled bands keep the border wholly inside the tile: at width 3 on a tile 100 high,
        // the bottom band covers rows 97 to 99. The corners are painted twice, which does not show
        // as the colour is opaque.
        painter.fillRect(QRect(0, 0, r.width(), w), kAccentColour);
        painter.fillRect(QRect(0, r.height() - w, r.width(), w), kAccentColour);
        painter.fillRect(QRect(0, 0, w, r.height()), kAccentColour);
        painter.fillRect(QRect(r.width() - w, 0, w, r.height()), kAccentColour);
    }

private:
    int m_width = 0;
};

// The camera-flash of a snapshot: white fading out over 0.35 s.
class Flash final : public QWidget
{
public:
    // Starts fading as soon as it is made and deletes itself, so whoever creates one keeps no
    // pointer to it. Quick snapshots in a row simply get a widget each.
    explicit Flash(QWidget* parent) : QWidget(parent)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        auto* fade = new QVariantAnimation(this);
        fade->setStartValue(0.8);
        fade->setEndValue(0.0);
        fade->setDuration(350);
        // The value runs evenly from 0.8 to 0 over 350 ms, so halfway, at 175 ms, the white is at
        // 0.4.
        connect(fade, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
            m_opacity = value.toDouble();
            update();
        });
        fade->start();
        // The 50 ms beyond the fade let its last step be painted. The timer is tied to this widget
        // and does not fire if the tile is destroyed earlier.
        QTimer::singleShot(400, this, [this] { deleteLater(); });
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setOpacity(m_opacity);
        painter.fillRect(rect(), Qt::white);
    }

private:
    double m_opacity = 0.8;
};

// A tag over the video (title, zoom). Each picture painted beneath it paints it again; its
// translucent background and text are drawn once per change into a cached image, and those
// repaints blend that image instead of laying out and drawing the text anew.
class TagLabel final : public QLabel
{
public:
    using QLabel::QLabel;

protected:
    // Redraws the cached image when there is none, when the text differs or when the size in
    // device pixels does. A tag of 60 by 16 has an image of 120 by 32 at ratio 2; on a screen with
    // ratio 1 it needs 60 by 16 and is drawn anew. Other properties, such as the alignment, are
    // not compared, so code that changes one on a visible tag must drop the cache as well.
    void paintEvent(QPaintEvent*) override
    {
        const qreal ratio = devicePixelRatioF();
        if (m_cache.isNull() || m_cachedText != text() || m_cache.size() != size() * ratio) {
            m_cache = QPixmap(size() * ratio);
            // Lets the painter below work in the label's own coordinates while the image keeps the
            // screen's full resolution.
            m_cache.setDevicePixelRatio(ratio);
            // The fill writes the colour with its alpha into the image; the blending with the
            // video happens when the image is drawn.
            m_cache.fill(m_background);
            // Drawn here rather than through QWidget::render, which Qt refuses inside the
            // widget's own paint event (a recursive repaint) and leaves the image without text.
            QPainter cache(&m_cache);
            cache.setFont(font());
            const QRect box = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
            style()->drawItemText(
                &cache, box,
                static_cast<int>(QStyle::visualAlignment(layoutDirection(), alignment())),
                palette(), isEnabled(), text(), foregroundRole());
            m_cachedText = text();
        }
        QPainter painter(this);
        painter.drawPixmap(0, 0, m_cache);
    }
    void changeEvent(QEvent* event) override
    {
        // The background colour is read here, not at construction. makeTagLabel() sets the palette
        // on a finished label, so this runs before the first paint; a later setPalette(), as for
        // the event badge, takes effect the same way.
        if (event->type() == QEvent::FontChange || event->type() == QEvent::PaletteChange) {
            m_background = palette().color(QPalette::Window);
            m_cache = {};
        }
        QLabel::changeEvent(event);
    }

private:
    QPixmap m_cache;
    QString m_cachedText;
    QColor m_background;
};

// Makes a hidden tag; render() or layoutVideo() shows it once it has something to say. The text is
// plain because titles come from devices, and the mouse passes through so that a click on a tag
// still reaches the tile. Alpha 140 of 255 makes the black about 55 percent opaque.
QLabel* makeTagLabel(QWidget* parent)
{
    auto* label = new TagLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    QFont font = label->font();
    font.setPixelSize(11);
    font.setWeight(QFont::Medium);
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::Window, QColor(0, 0, 0, 140));
    palette.setColor(QPalette::WindowText, Qt::white);
    label->setPalette(palette);
    label->hide();
    return label;
}

// An empty text gives an icon-only button, whose accessible name then comes from `accessibleText`;
// with a text, that text is shown and serves as the name.
QToolButton* makeButton(QWidget* parent, const QString& text, const QString& symbolName,
                        const QString& accessibleText, const QString& tooltip)
{
    auto* button = new QToolButton(parent);
    button->setIcon(symbol(symbolName));
    button->setIconSize(QSize(14, 14));
    if (text.isEmpty()) {
        button->setToolButtonStyle(Qt::ToolButtonIconOnly);
    } else {
        button->setText(text);
        button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    }
    button->setAccessibleName(text.isEmpty() ? accessibleText : text);
    button->setToolTip(tooltip.toHtmlEscaped());
    button->setAutoRaise(false);
    // Clicking an overlay button leaves the keyboard focus where it was.
    button->setFocusPolicy(Qt::NoFocus);
    QFont font = button->font();
    font.setPixelSize(11);
    font.setWeight(QFont::Medium);
    button->setFont(font);
    button->setStyleSheet(
        "QToolButton { color: white; background: rgba(40,40,40,210); border: 1px solid "
        "rgba(255,255,255,40); border-radius: 5px; padding: 2px 5px; }"
        "QToolButton:pressed, QToolButton:checked { background: rgba(90,90,90,230); }");
    return button;
}

window::Point toPoint(const QPointF& point)
{
    return {point.x(), point.y()};
}

} // namespace

// Builds the overlays once, mostly hidden; which of them show is decided later by render().
// Siblings stack in the order they are created, so the video comes first to lie beneath the rest.
PlayerView::PlayerView(window::TileController& controller, QWidget* parent)
    : QWidget(parent), m_controller(controller)
{
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, kTileBackground);
    setPalette(palette);
    setAcceptDrops(true);
    setMouseTracking(false);
    // People count from 1, so index 0 reads as Tile 1. The recordings window replaces this name
    // with its own.
    setAccessibleName(QString("Tile %1").arg(controller.index() + 1));
    grabGesture(Qt::PinchGesture);

    m_video = new VideoLayerView(controller.sink(), this);

    m_titleLabel = makeTagLabel(this);
    m_zoomLabel = makeTagLabel(this);
    m_zoomLabel->setAccessibleDescription("Zoom");
    m_recordingLabel = makeTagLabel(this);
    m_recordingLabel->setAccessibleDescription("Recording");
    m_recordingNoteLabel = makeTagLabel(this);
    m_recordingNoteLabel->setWordWrap(true);
    m_recordingNoteLabel->setAccessibleDescription("Recording stopped");

    // Camera events: a red tag, plain text like the title, whatever the device named.
    m_eventBadge = makeTagLabel(this);
    {
        // Changing the palette after makeTagLabel() sends the label a change event, which is how
        // the red replaces the black in its cached background.
        QPalette badgePalette = m_eventBadge->palette();
        badgePalette.setColor(QPalette::Window, QColor(200, 30, 30, 210));
        m_eventBadge->setPalette(badgePalette);
    }

    m_statusLabel = new QLabel(this);
    m_statusLabel->setTextFormat(Qt::PlainText);
    m_statusLabel->setWordWrap(true);
    m_statusLabel->setAlignment(Qt::AlignCenter);
    m_statusLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_statusLabel->setAccessibleDescription("Status");
    QFont statusFont = m_statusLabel->font();
    statusFont.setPixelSize(12);
    m_statusLabel->setFont(statusFont);
    m_statusLabel->hide();

    // The two buttons share a container so that they are shown, hidden and placed as one; render()
    // can still hide the door button alone.
    m_intercomBar = new QWidget(this);
    auto* intercomLayout = new QHBoxLayout(m_intercomBar);
    intercomLayout->setContentsMargins(0, 0, 0, 0);
    intercomLayout->setSpacing(6);
    m_talkButton = makeButton(m_intercomBar, "Talk", "mic.fill", "Talk",
                              "Talk with the person at the door (uses this computer's microphone)");
    m_doorButton = makeButton(m_intercomBar, "Open Door", "lock.open.fill", "Open Door",
                              "Unlock the door or gate connected to this door station");
    intercomLayout->addWidget(m_talkButton);
    intercomLayout->addWidget(m_doorButton);
    m_intercomBar->hide();
    // The handlers change nothing on screen themselves. The controller decides, and the result
    // comes back through onLookChanged.
    connect(m_talkButton, &QToolButton::clicked, this, [this] { m_controller.talkPressed(); });
    connect(m_doorButton, &QToolButton::clicked, this, [this] { m_controller.openDoorPressed(); });

    m_hoverBar = new QWidget(this);
    auto* hoverLayout = new QHBoxLayout(m_hoverBar);
    hoverLayout->setContentsMargins(0, 0, 0, 0);
    hoverLayout->setSpacing(4);
    m_snapshotButton = makeButton(m_hoverBar, {}, "camera.fill", "Save Snapshot (to Pictures)",
                                  "Save Snapshot (to Pictures)");
    m_playbackButton =
        makeButton(m_hoverBar, {}, "clock.arrow.circlepath", "Play Recordings", "Play Recordings");
    m_ptzButton = makeButton(m_hoverBar, {}, "arrow.up.and.down.and.arrow.left.and.right",
                             "Move Camera (PTZ)", "Move Camera (PTZ)");
    // A click flips the checked state by itself, then calls togglePTZ(). render() sets the state
    // again from the look, so the controller has the last word.
    m_ptzButton->setCheckable(true);
    m_speakerButton = makeButton(m_hoverBar, {}, "speaker.slash.fill", "Listen", "Listen");
    m_speakerButton->hide();
    hoverLayout->addWidget(m_speakerButton);
    hoverLayout->addWidget(m_snapshotButton);
    hoverLayout->addWidget(m_playbackButton);
    hoverLayout->addWidget(m_ptzButton);
    m_hoverBar->hide();
    connect(m_snapshotButton, &QToolButton::clicked, this,
            [this] { m_controller.snapshotPressed(); });
    connect(m_playbackButton, &QToolButton::clicked, this,
            [this] { m_controller.playbackPressed(); });
    connect(m_ptzButton, &QToolButton::clicked, this, [this] { m_controller.togglePTZ(); });
    connect(m_speakerButton, &QToolButton::clicked, this, [this] { m_controller.listenPressed(); });

    m_ptzPad = new QWidget(this);
    m_ptzPad->setAutoFillBackground(false);
    m_ptzPad->setAttribute(Qt::WA_StyledBackground);
    // Without a selector the sheet also applies to the pad's children, so the buttons below set
    // sheets of their own over it.
    m_ptzPad->setStyleSheet("background: rgba(0,0,0,115); border-radius: 12px;");
    m_ptzPad->resize(static_cast<int>(window::kPTZPadSize.width),
                     static_cast<int>(window::kPTZPadSize.height));
    // One button of the pad. The text is what the user sees and hears, the identifier is the
    // object name, and column and row give its cell in the grid.
    struct PadButton {
        ptz::PTZDirection direction;
        const char* symbolName;
        const char* text;
        const char* identifier;
        int column, row;
    };
    // The arrows form a cross around the empty cell at column 1, row 1, with the zoom buttons in a
    // row of their own underneath. The number of entries must match m_ptzButtons: the loop fills
    // it by index and the destructor goes through its pointers without testing them.
    const PadButton pad[] = {
        {ptz::PTZDirection::up, "chevron.up", "Up", "Up", 1, 0},
        {ptz::PTZDirection::left, "chevron.left", "Left", "Left", 0, 1},
        {ptz::PTZDirection::right, "chevron.right", "Right", "Right", 2, 1},
        {ptz::PTZDirection::down, "chevron.down", "Down", "Down", 1, 2},
        {ptz::PTZDirection::zoomIn, "plus.magnifyingglass", "Zoom In", "ZoomTele", 0, 3},
        {ptz::PTZDirection::zoomOut, "minus.magnifyingglass", "Zoom Out", "ZoomWide", 2, 3},
    };
    for (std::size_t i = 0; i < std::size(pad); ++i) {
        const PadButton& spec = pad[i];
        auto* button = new HoldButton(m_ptzPad);
        button->setIcon(symbol(spec.symbolName));
        button->setIconSize(QSize(16, 16));
        button->setToolTip(spec.text);
        button->setAccessibleName(spec.text);
        button->setObjectName(spec.identifier);
        button->setFocusPolicy(Qt::NoFocus);
        button->setStyleSheet("QToolButton { background: rgba(255,255,255,30); border: none; "
                              "border-radius: 6px; } QToolButton:pressed { background: "
                              "rgba(255,255,255,90); }");
        // The pad has no layout; the cells are computed once, and later the pad moves as a whole
        // with its buttons.
        const window::Rect frame = window::ptzButtonFrame(spec.column, spec.row);
        button->setGeometry(static_cast<int>(frame.x), static_cast<int>(frame.y),
                            static_cast<int>(frame.width), static_cast<int>(frame.height));
        // Copied, because `spec` refers to a local array that is gone by the time a button is
        // pressed.
        const ptz::PTZDirection direction = spec.direction;
        // The movement lasts as long as the button is held: true starts it, and the false sent on
        // release ends it.
        button->setOnPress([this, direction] { m_controller.ptzPressed(direction, true); });
        button->setOnRelease([this, direction] { m_controller.ptzPressed(direction, false); });
        m_ptzButtons[i] = button;
    }
    m_ptzPad->hide();

    m_border = new TileBorder(this);
    m_border->hide();

    // Hooked up once the widgets exist, because render() uses them without checks.
    m_controller.onLookChanged = [this] { render(); };
    m_controller.onFlash = [this] { flash(); };
    // Starting from the controller's present count keeps the first render() from taking an earlier
    // change of picture for a new one and resetting the zoom.
    m_shown.pictureChanges = m_controller.look().pictureChanges;
    render();
}

PlayerView::~PlayerView()
{
    // Holds end while the controller they report to is still there.
    for (HoldButton* button : m_ptzButtons)
        button->releaseHold();
    // The controller lives on after the view, as in the recordings window, which deletes its view
    // first. Without this its next change would call into a destroyed widget.
    m_controller.onLookChanged = {};
    m_controller.onFlash = {};
}

window::Size PlayerView::tileSize() const
{
    return {static_cast<double>(width()), static_cast<double>(height())};
}

// Carries the controller's whole look over to the widgets. What has to be known about the step
// from old to new look is compared with m_shown before that is overwritten near the end; the
// layout comes last, since it measures the texts set here.
void PlayerView::render()
{
    const window::TileLook& look = m_controller.look();
    const bool pictureChanged = look.pictureChanges != m_shown.pictureChanges;
    const bool statusHidden = m_shown.status.visible && !look.status.visible;

    if (look.eventBadge.text.empty()) {
        setAccessibleDescription(qt(look.title));
        m_eventBadge->hide();
    } else {
        // The event joins the title for screen readers: title Gate with the description Person
        // detected reads as Gate. Person detected.
        setAccessibleDescription(qt(look.title) + ". " + qt(look.eventBadge.description));
        m_eventBadge->setText(" " + qt(look.eventBadge.text) + " ");
        m_eventBadge->setAccessibleName(qt(look.eventBadge.description));
        m_eventBadge->show();
    }
    if (look.title.empty()) {
        m_titleLabel->hide();
    } else {
        // The whole title goes back in, so that layoutOverlays() measures it uncut before it
        // shortens it. The spaces on both sides are the tag's padding.
        m_titleLabel->setText(" " + qt(look.title) + " ");
        m_titleLabel->show();
    }
    m_statusLabel->setText(qt(look.status.text));
    QPalette palette = m_statusLabel->palette();
    palette.setColor(QPalette::WindowText, look.status.tone == window::StatusTone::warning
                                               ? kWarningColour
                                               : kStatusColour);
    m_statusLabel->setPalette(palette);
    m_statusLabel->setVisible(look.status.visible);

    m_hoverBar->setVisible(look.hoverBar);
    m_ptzButton->setChecked(look.ptzButtonChecked);
    m_ptzPad->setVisible(look.ptzPad);
    m_intercomBar->setVisible(look.intercomBar);
    // A camera that talks back has a speaker but no door.
    m_doorButton->setVisible(look.openDoorButton);
    m_talkButton->setToolTip(
        look.openDoorButton
            ? QStringLiteral("Talk with the person at the door (uses this computer's microphone)")
            : QStringLiteral("Talk through the camera's speaker (uses this computer's "
                             "microphone)"));
    m_playbackButton->setVisible(look.playbackButton);
    m_speakerButton->setVisible(look.speakerButton);
    // The icon is rebuilt only when the state or title differs. Until then the button keeps the
    // muted icon and the texts it got in the constructor.
    if (look.listening != m_shown.listening || look.speakerTitle != m_shown.speakerTitle) {
        m_speakerButton->setIcon(
            symbol(look.listening ? "speaker.wave.2.fill" : "speaker.slash.fill"));
        m_speakerButton->setAccessibleName(qt(look.speakerTitle));
        m_speakerButton->setToolTip(qt(look.speakerTitle));
    }
    if (look.audioNote != m_shown.audioNote) setToolTip(qt(look.audioNote).toHtmlEscaped());
    const QString talk = qt(look.talkTitle);
    m_talkButton->setText(talk);
    m_talkButton->setAccessibleName(talk);
    m_talkButton->setIcon(look.talkTintedRed ? symbol(qt(look.talkIcon), QColor(255, 59, 48))
                                             : symbol(qt(look.talkIcon)));
    setAcceptDrops(look.acceptsDrops);
    // The cast relies on the constructor having made m_border a TileBorder.
    static_cast<TileBorder*>(m_border)->setWidth(look.borderWidth);

    m_recordingLabel->setVisible(look.recording);
    if (look.recording) {
        // U+25CF: the red dot of a camera that records.
        m_recordingLabel->setText(" \u25CF " + qt(look.recordingTime) + " ");
        QPalette red = m_recordingLabel->palette();
        red.setColor(QPalette::WindowText, QColor(255, 69, 58));
        m_recordingLabel->setPalette(red);
        m_recordingLabel->setAccessibleName("Recording " + qt(look.recordingTime));
    }
    m_recordingNoteLabel->setText(qt(look.recordingNote));
    m_recordingNoteLabel->setVisible(!look.recordingNote.empty());

    // Has to follow the comparisons above and come before layoutOverlays(), which takes the title
    // from m_shown. The mouse and wheel handlers read it too.
    m_shown = look;
    // The zoom belonged to the picture before, so a new one starts at full view. A status that has
    // just gone also calls for a repaint of the video, but leaves the zoom alone.
    if (pictureChanged) {
        m_video->update();
        if (m_zoom.isZoomed()) resetZoom();
    } else if (statusHidden) {
        m_video->update();
    }
    layoutOverlays();
}

void PlayerView::flash()
{
    auto* flash = new Flash(this);
    flash->setGeometry(rect());
    flash->show();
    // The tile's other overlays already exist, so the flash is lifted above them to whiten the
    // whole tile.
    flash->raise();
}

void PlayerView::resetZoom()
{
    m_zoom.reset();
    layoutVideo();
}

// Applies m_zoom to the video widget, which for a zoomed picture is larger than the tile and may
// start at negative coordinates; the tile clips what sticks out. Whatever changes m_zoom has to
// call this, as the zoom itself holds numbers and moves no widget.
void PlayerView::layoutVideo()
{
    const window::Rect frame = m_zoom.layout(tileSize());
    // Positions round down and sizes round up. A left edge at -10.4 goes to -11 and a width of
    // 220.3 to 221, so the right edge lands at 210, just past the exact 209.9.
    m_video->setGeometry(
        static_cast<int>(std::floor(frame.x)), static_cast<int>(std::floor(frame.y)),
        static_cast<int>(std::ceil(frame.width)), static_cast<int>(std::ceil(frame.height)));
    // The video widget's own size grows with the zoom, so the size of the tile has to be given
    // separately.
    m_video->setFitSize(size());
    m_zoomLabel->setText(QString::fromStdString(m_zoom.label()));
    m_zoomLabel->setVisible(m_zoom.isZoomed());
    // Wheel, pan and pinch come through here without layoutOverlays(), so the tag fits itself to
    // its new text at once.
    m_zoomLabel->adjustSize();
}

// Collects the sizes the overlays want, has layoutTileOverlays() work out the frames, and then
// moves the widgets. It asks for size hints because the current sizes are the result of the last
// layout. The recording tag and its note are placed separately at the end.
void PlayerView::layoutOverlays()
{
    window::TileOverlayInput input;
    input.tile = tileSize();
    const QSize title = m_titleLabel->sizeHint();
    input.title = {static_cast<double>(title.width()), static_cast<double>(title.height())};
    const QSize zoom = m_zoomLabel->sizeHint();
    input.zoom = {static_cast<double>(zoom.width()), static_cast<double>(zoom.height())};
    const QSize intercom = m_intercomBar->sizeHint();
    input.intercomBar = {static_cast<double>(intercom.width()),
                         static_cast<double>(intercom.height())};
    input.intercomBarVisible = m_intercomBar->isVisible();
    const QSize hover = m_hoverBar->sizeHint();
    input.hoverBar = {static_cast<double>(hover.width()), static_cast<double>(hover.height())};
    const QSize badge = m_eventBadge->sizeHint();
    input.eventBadge = {static_cast<double>(badge.width()), static_cast<double>(badge.height())};
    // Passed as a function because the status wraps: its height depends on a width that is chosen
    // during the layout.
    input.statusHeightForWidth = [this](double w) {
        return static_cast<double>(m_statusLabel->heightForWidth(static_cast<int>(w)));
    };
    const window::TileOverlayFrames frames = window::layoutTileOverlays(input);
    const auto place = [](QWidget* widget, const window::Rect& r) {
        widget->setGeometry(static_cast<int>(std::lround(r.x)), static_cast<int>(std::lround(r.y)),
                            static_cast<int>(std::lround(r.width)),
                            static_cast<int>(std::lround(r.height)));
    };
    // Long titles end in an ellipsis rather than being cut mid-letter.
    if (!m_shown.title.empty()) {
        // Starts from the title in m_shown, not from the label, whose text may already have been
        // cut by an earlier layout.
        const QString full = " " + qt(m_shown.title) + " ";
        m_titleLabel->setText(m_titleLabel->fontMetrics().elidedText(
            full, Qt::ElideRight, static_cast<int>(frames.title.width)));
    }
    place(m_titleLabel, frames.title);
    place(m_zoomLabel, frames.zoom);
    place(m_statusLabel, frames.status);
    place(m_intercomBar, frames.intercomBar);
    place(m_hoverBar, frames.hoverBar);
    place(m_ptzPad, frames.ptzPad);
    place(m_eventBadge, frames.eventBadge);
    m_border->setGeometry(rect());
    // Keeps the border above the overlays; it ignores the mouse, so the buttons under it still
    // work.
    m_border->raise();

    constexpr int kMargin = 6;
    const QSize recording = m_recordingLabel->sizeHint();
    // Top right corner: on a tile 320 wide, a tag of 60 starts at 320 - 60 - 6 = 254.
    m_recordingLabel->setGeometry(width() - recording.width() - kMargin, kMargin, recording.width(),
                                  recording.height());
    // A tile narrower than the two margins would give a negative width, so it stops at 0.
    const int noteWidth = std::max(0, width() - 2 * kMargin);
    const int noteHeight = m_recordingNoteLabel->heightForWidth(noteWidth);
    // Anchored at the bottom, so a longer note grows upwards: on a tile 240 high, a note of 30
    // starts at 204.
    m_recordingNoteLabel->setGeometry(kMargin, height() - noteHeight - kMargin, noteWidth,
                                      noteHeight);
}

// The video goes first because layoutVideo() sets the text of the zoom tag, which layoutOverlays()
// then measures.
void PlayerView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    layoutVideo();
    layoutOverlays();
}

void PlayerView::enterEvent(QEnterEvent* event)
{
    m_controller.hoverEntered();
    QWidget::enterEvent(event);
}

void PlayerView::leaveEvent(QEvent* event)
{
    m_controller.hoverLeft();
    QWidget::leaveEvent(event);
}

// The left button selects on the press, not the release, so the tile is already the clicked one
// when a drag begins. The point is kept twice: m_pressedAt stays as the origin of a tile drag,
// while m_lastDragPoint moves along with a pan.
void PlayerView::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    m_pressedAt = event->position().toPoint();
    m_lastDragPoint = *m_pressedAt;
    m_dragStarted = false;
    m_controller.clicked();
}

// Qt delivers the second press of a double-click here and not to mousePressEvent(), so the drag
// state has to be set up again; otherwise a drag after it would be measured from the first press.
void PlayerView::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) return;
    m_pressedAt = event->position().toPoint();
    m_lastDragPoint = *m_pressedAt;
    m_dragStarted = false;
    m_controller.doubleClicked();
}

// A drag with the left button means one of two things: it moves a zoomed picture inside the tile,
// or else it may pick up the tile itself.
void PlayerView::mouseMoveEvent(QMouseEvent* event)
{
    if (!(event->buttons() & Qt::LeftButton)) return;
    const QPoint point = event->position().toPoint();
    if (m_zoom.isZoomed()) {
        // Measured from the previous event, not from the press: going from (100, 50) to (104, 47)
        // pans by (4, -3). Using the press point would add the earlier distance again each time.
        const QPoint delta = point - m_lastDragPoint;
        m_lastDragPoint = point;
        if (m_zoom.pan(delta.x(), delta.y(), tileSize())) layoutVideo();
        return;
    }
    window::TileDragInput input;
    input.hasContent = m_shown.hasContent;
    input.isPlaybackTile = m_shown.playbackTile;
    input.zoomed = m_zoom.isZoomed();
    input.dragStarted = m_dragStarted;
    if (m_pressedAt) input.pressedAt = toPoint(*m_pressedAt);
    input.pointer = toPoint(point);
    if (window::shouldStartTileDrag(input)) {
        // Set before startDrag(), which handles events until the drop; a move arriving meanwhile
        // must not start a second drag. The next press clears it.
        m_dragStarted = true;
        startDrag();
    }
}

// Packs the tile's index as decimal text, draws a small title card for the pointer, and runs the
// drag. It returns when the user has dropped or given up. Qt takes over the drag object, which in
// turn owns the MIME data, so nothing is deleted here.
void PlayerView::startDrag()
{
    auto* mime = new QMimeData;
    mime->setData(kTileMimeType, QByteArray::number(index()));
    const int w = std::min(width(), 220);
    const qreal ratio = devicePixelRatioF();
    // Sized in device pixels to stay sharp: a card of 220 by 60 gets 440 by 120 at ratio 2, while
    // the drawing below keeps to the card's own units.
    QPixmap picture(QSize(w, 60) * ratio);
    picture.setDevicePixelRatio(ratio);
    picture.fill(Qt::transparent);
    {
        // The block ends the painter before the picture is handed to the drag.
        QPainter painter(&picture);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(38, 38, 38, 230));
        painter.drawRoundedRect(QRectF(0, 0, w, 60), 8, 8);
        QFont font = this->font();
        font.setPixelSize(13);
        font.setWeight(QFont::Medium);
        painter.setFont(font);
        painter.setPen(Qt::white);
        // Leaves 10 pixels on either side, so a card of 220 has 200 for the title; one under 20
        // wide gets no text area instead of a negative one.
        const QRect textArea(10, 20, std::max(w - 20, 0), 20);
        painter.drawText(
            textArea, Qt::AlignLeft | Qt::AlignVCenter,
            painter.fontMetrics().elidedText(qt(m_shown.title), Qt::ElideRight, textArea.width()));
    }
    auto* drag = new QDrag(this);
    drag->setMimeData(mime);
    drag->setPixmap(picture);
    drag->setHotSpot(QPoint(w / 2, 30));
    drag->exec(Qt::MoveAction, Qt::MoveAction);
}

// With no content there is nothing to zoom, so the event is ignored and goes on to the parent.
void PlayerView::wheelEvent(QWheelEvent* event)
{
    if (!m_shown.hasContent) {
        event->ignore();
        return;
    }
    const QPointF at = event->position();
    // A touchpad sends pixel distances: they pan a zoomed picture. A wheel sends angles.
    if (!event->pixelDelta().isNull() && event->phase() != Qt::NoScrollPhase) {
        // A pan that moves nothing, as at the edge of the picture or without zoom, is passed on,
        // so that a scrolling parent could use it.
        if (m_zoom.pan(event->pixelDelta().x(), event->pixelDelta().y(), tileSize())) {
            layoutVideo();
            event->accept();
        } else {
            event->ignore();
        }
        return;
    }
    // The angle counts in eighths of a degree, usually 120 for a notch. The pointer's position
    // goes along, so the zoom can work around it. The event is accepted even if the zoom did not
    // change, so turning the wheel at a limit does not scroll something else.
    if (m_zoom.wheel(event->angleDelta().y(), toPoint(at), tileSize())) layoutVideo();
    event->accept();
}

// QWidget has no handler of its own for native gestures, so a touchpad pinch is caught here.
// Returning true ends its delivery; other events, and a pinch on an empty tile, take the normal
// path.
bool PlayerView::event(QEvent* event)
{
    if (event->type() == QEvent::NativeGesture) {
        auto* gesture = static_cast<QNativeGestureEvent*>(event);
        if (gesture->gestureType() == Qt::ZoomNativeGesture && m_shown.hasContent) {
            m_zoom.pinch(gesture->value(), toPoint(gesture->position()), tileSize());
            layoutVideo();
            return true;
        }
    }
    return QWidget::event(event);
}

// Reports the click first, so that the controller knows this tile was chosen before menuProvider
// builds the menu. The provider may return null for no menu; otherwise the menu belongs to this
// method, which deletes it through the event loop after it closes.
void PlayerView::contextMenuEvent(QContextMenuEvent* event)
{
    m_controller.clicked();
    if (!menuProvider) return;
    QMenu* menu = menuProvider(*this);
    if (menu == nullptr) return;
    menu->exec(event->globalPos());
    menu->deleteLater();
}

void PlayerView::dragEnterEvent(QDragEnterEvent* event)
{
    const QMimeData* mime = event->mimeData();
    // The order counts: dragEntered() is asked last, so the controller does not hear of a tile
    // dragged over itself or of data in a foreign format.
    if (event->source() == this ||
        !(mime->hasFormat(kTileMimeType) || mime->hasFormat(kChannelMimeType)) ||
        !m_controller.dragEntered()) {
        event->ignore();
        return;
    }
    // A tile moves from its place, while a channel is copied and stays where it was dragged from.
    // dropEvent() has to choose the same way.
    event->setDropAction(mime->hasFormat(kTileMimeType) ? Qt::MoveAction : Qt::CopyAction);
    event->accept();
}

// Qt ends an accepted drag with either a leave or a drop, so the controller learns of the end
// through dragLeft() or through dropped().
void PlayerView::dragLeaveEvent(QDragLeaveEvent* event)
{
    m_controller.dragLeft();
    QWidget::dragLeaveEvent(event);
}

// Passes the bytes on unparsed; whether they name a usable tile or channel is for dropped() to
// decide. Its answer settles whether the source sees the drop as accepted. Data carrying both
// formats fills both fields and counts as a move.
void PlayerView::dropEvent(QDropEvent* event)
{
    const QMimeData* mime = event->mimeData();
    window::DropPayload payload;
    if (mime->hasFormat(kTileMimeType)) payload.tile = mime->data(kTileMimeType).toStdString();
    if (mime->hasFormat(kChannelMimeType)) {
        payload.channel = mime->data(kChannelMimeType).toStdString();
    }
    if (m_controller.dropped(payload)) {
        event->setDropAction(mime->hasFormat(kTileMimeType) ? Qt::MoveAction : Qt::CopyAction);
        event->accept();
    } else {
        event->ignore();
    }
}

} // namespace kestrin::ui
