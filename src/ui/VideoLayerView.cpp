#include "ui/VideoLayerView.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPaintEvent>
#include <QPainter>

#include <array>
#include <cmath>

namespace kestrin::ui {

namespace {

VideoLayerView::PaintObserver& paintObserver()
{
    static VideoLayerView::PaintObserver observer;
    return observer;
}

VideoLayerView::Counters g_counters;

const QEvent::Type kPictureReady = static_cast<QEvent::Type>(QEvent::registerEventType());

// The parts of `area` outside `hole`: at most four bands (above, below, left, right).
int bandsAround(const QRect& area, const QRect& hole, std::array<QRect, 4>& bands)
{
    const QRect inside = area.intersected(hole);
    if (inside.isEmpty()) {
        bands[0] = area;
        return area.isEmpty() ? 0 : 1;
    }
    int count = 0;
    const auto add = [&](const QRect& band) {
        if (!band.isEmpty()) bands[static_cast<std::size_t>(count++)] = band;
    };
    add(QRect(QPoint(area.left(), area.top()), QPoint(area.right(), inside.top() - 1)));
    add(QRect(QPoint(area.left(), inside.bottom() + 1), QPoint(area.right(), area.bottom())));
    add(QRect(QPoint(area.left(), inside.top()), QPoint(inside.left() - 1, inside.bottom())));
    add(QRect(QPoint(inside.right() + 1, inside.top()), QPoint(area.right(), inside.bottom())));
    return count;
}

} // namespace

// One posted event per picture, where a queued call costs several allocations. Lives on the
// main thread; deleted there (deleteLater) once neither the view nor the sink holds it, which
// also drops its events still queued.
class VideoLayerView::PictureRelay final : public QObject
{
public:
    explicit PictureRelay(VideoLayerView* view) : m_view(view) {}
    // Any thread.
    void post() { QCoreApplication::postEvent(this, new QEvent(kPictureReady)); }
    // Main thread, as the view goes.
    void detach() { m_view = nullptr; }

protected:
    void customEvent(QEvent* event) override
    {
        if (event->type() == kPictureReady && m_view != nullptr) m_view->pictureReady();
    }

private:
    VideoLayerView* m_view; // main thread only
};

VideoLayerView::VideoLayerView(std::shared_ptr<streaming::VideoSink> sink, QWidget* parent)
    : QWidget(parent), m_sink(std::move(sink))
{
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    m_relay = std::shared_ptr<PictureRelay>(new PictureRelay(this),
                                            [](PictureRelay* relay) { relay->deleteLater(); });
    m_sink->setOnPictureReady([relay = m_relay] { relay->post(); });
}

VideoLayerView::~VideoLayerView()
{
    m_sink->setOnPictureReady({});
    m_relay->detach();
}

void VideoLayerView::pictureReady()
{
    // Scheduled, not painted at once: the window system paces the paints (a Wayland
    // compositor's frame callbacks), and pictures of tiles arriving together share one.
    if (m_pictureRect.isEmpty()) {
        update();
    } else {
        update(m_pictureRect);
    }
}

void VideoLayerView::setFitSize(QSize size)
{
    // At a ratio of 1.5, a tile of 320 by 180 asks for pictures of 480 by 270.
    const qreal ratio = devicePixelRatioF();
    m_sink->setTargetSize(static_cast<int>(std::lround(size.width() * ratio)),
                          static_cast<int>(std::lround(size.height() * ratio)));
}

void VideoLayerView::setPaintObserver(PaintObserver observer)
{
    paintObserver() = std::move(observer);
}

VideoLayerView::Counters VideoLayerView::counters()
{
    return g_counters;
}

void VideoLayerView::paintEvent(QPaintEvent* event)
{
    QPainter painter(this);
    const streaming::VideoSink::Frame* frame = m_sink->acquire();
    m_showsPicture = frame != nullptr;
    if (frame == nullptr) {
        painter.fillRect(event->rect(), Qt::black);
        m_pictureRect = {};
        return;
    }
    const qreal ratio = devicePixelRatioF();
    // Where the picture goes in this view, in logical pixels, aspect kept.
    int fittedWidth = 0;
    int fittedHeight = 0;
    streaming::VideoSink::fit(
        frame->sourceWidth, frame->sourceHeight, static_cast<int>(std::lround(width() * ratio)),
        static_cast<int>(std::lround(height() * ratio)), fittedWidth, fittedHeight);
    const bool oneToOne = fittedWidth == frame->width && fittedHeight == frame->height;
    const QSizeF size = oneToOne ? QSizeF(frame->width / ratio, frame->height / ratio)
                                 : QSizeF(fittedWidth / ratio, fittedHeight / ratio);
    const QRectF target((width() - size.width()) / 2, (height() - size.height()) / 2, size.width(),
                        size.height());

    // Black bars around the picture only: the picture itself is opaque. A repaint of the
    // picture's rectangle alone leaves none to fill.
    const QRect pictureRect = target.toAlignedRect();
    std::array<QRect, 4> bars;
    const int barCount = bandsAround(event->rect(), pictureRect, bars);
    for (int i = 0; i < barCount; ++i)
        painter.fillRect(bars[static_cast<std::size_t>(i)], Qt::black);
    // A picture that outgrew the rectangle repainted (a stream of another shape) is completed
    // by a repaint of the whole view.
    if (!event->rect().contains(pictureRect)) update();
    m_pictureRect = pictureRect;

    if (m_image.constBits() != frame->pixels || m_image.width() != frame->width ||
        m_image.height() != frame->height ||
        m_image.bytesPerLine() != static_cast<qsizetype>(frame->stride)) {
        // Wrapped as writable, though nothing paints into it: a read-only wrapper copies all its
        // pixels when its pixel ratio is set.
        m_image = QImage(const_cast<std::uint8_t*>(frame->pixels), frame->width, frame->height,
                         static_cast<qsizetype>(frame->stride), QImage::Format_RGB32);
    }
    if (oneToOne) {
        m_image.setDevicePixelRatio(ratio);
        painter.drawImage(target.topLeft(), m_image);
    } else {
        m_image.setDevicePixelRatio(1);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(target, m_image);
    }
    const QRect drawn = pictureRect.intersected(event->rect());
    ++g_counters.paints;
    g_counters.pixels +=
        static_cast<std::uint64_t>(drawn.width()) * static_cast<std::uint64_t>(drawn.height());
    if (paintObserver()) paintObserver()(*this, frame->arrival);
}

} // namespace kestrin::ui
