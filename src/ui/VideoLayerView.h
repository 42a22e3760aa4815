#pragma once

#include "streaming/VideoSink.h"

#include <QImage>
#include <QWidget>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace kestrin::ui {

// A tile's video surface: paints the newest picture of the sink it is handed (its tile
// controller owns it, the view shares it while it paints), fitted with black bars. At zoom 1
// the sink converts the picture to the exact size painted, so painting is one plain copy into
// the window's backing store; a zoomed view scales only the part it shows.
class VideoLayerView final : public QWidget
{
public:
    explicit VideoLayerView(std::shared_ptr<streaming::VideoSink> sink, QWidget* parent = nullptr);
    ~VideoLayerView() override;

    const std::shared_ptr<streaming::VideoSink>& sink() const { return m_sink; }
    // The area, in logical pixels, pictures are converted for: the tile's own size, even when
    // the view itself is zoomed larger.
    void setFitSize(QSize size);
    // Whether a picture of the current stream has been painted since the last `clear`.
    bool showsPicture() const { return m_showsPicture; }
    // Called after each painted picture with the view and the moment its sample had arrived.
    // For the latency measurements of the benchmarks; one observer for the whole process.
    using PaintObserver =
        std::function<void(const VideoLayerView&, std::chrono::steady_clock::time_point)>;
    static void setPaintObserver(PaintObserver observer);
    // What all views of the process have painted so far, for the benchmarks. Main thread.
    struct Counters {
        std::uint64_t paints = 0; // paint events that drew a picture
        std::uint64_t pixels = 0; // picture pixels drawn by them
    };
    static Counters counters();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    class PictureRelay;
    void pictureReady();

    std::shared_ptr<streaming::VideoSink> m_sink;
    // Carries the sink's repaint requests from the stream's thread. The sink's callback keeps
    // it alive while it posts, so it outlives the view; once the view is gone it drops them.
    std::shared_ptr<PictureRelay> m_relay;
    bool m_showsPicture = false;
    // The sink's painted buffer wrapped once: it stays in place from picture to picture, and a
    // new wrapper each paint would cost an allocation.
    QImage m_image;
    // Where the last picture was painted. A new picture repaints only this rectangle: the
    // black bars around it stay as they are, and overlays outside it are not drawn again.
    QRect m_pictureRect;
};

} // namespace kestrin::ui
