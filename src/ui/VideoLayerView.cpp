#include "ui/VideoLayerView.h"

#include "base/Dispatch.h"

#include <QImage>
#include <QPaintEvent>
#include <QPainter>

#include <cmath>

namespace kestrin::ui {

namespace {

VideoLayerView::PaintObserver& paintObserver()
{
    static VideoLayerView::PaintObserver observer;
    return observer;
}

VideoLayerView::Counters g_counters;

} // namespace

VideoLayerView::VideoLayerView(std::shared_ptr<streaming::VideoSink> sink, QWidget* parent)
    : QWidget(parent), m_sink(std::move(sink))
{
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    m_sink->setOnPictureReady([this, token = m_lifetime.token()] {
        Dispatch::main(token, [this] {
            if (m_pictureRect.isEmpty()) {
                update();
            } else {
                update(m_pictureRect);
            }
        });
    });
}

VideoLayerView::~VideoLayerView()
{
    m_sink->setOnPictureReady({});
}

void VideoLayerView::setFitSize(QSize size)
{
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
    const QRegion bars = QRegion(event->rect()) - QRegion(pictureRect);
    for (const QRect& rect : bars)
        painter.fillRect(rect, Qt::black);
    // A picture that outgrew the rectangle repainted (a stream of another shape) is completed
    // by a repaint of the whole view.
    if (!event->rect().contains(pictureRect)) update();
    m_pictureRect = pictureRect;

    QImage image(frame->pixels, frame->width, frame->height, static_cast<qsizetype>(frame->stride),
                 QImage::Format_RGB32);
    if (oneToOne) {
        image.setDevicePixelRatio(ratio);
        painter.drawImage(target.topLeft(), image);
    } else {
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(target, image);
    }
    const QRect drawn = pictureRect.intersected(event->rect());
    ++g_counters.paints;
    g_counters.pixels +=
        static_cast<std::uint64_t>(drawn.width()) * static_cast<std::uint64_t>(drawn.height());
    if (paintObserver()) paintObserver()(*this, frame->arrival);
}

} // namespace kestrin::ui
