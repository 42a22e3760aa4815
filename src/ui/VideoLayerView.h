#pragma once

#include "base/Dispatch.h"
#include "streaming/VideoSink.h"

#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>

namespace kestrin::ui {

// A tile's video surface: paints the newest picture of the sink it is handed (its tile
// controller owns it, the view shares it while it paints), fitted with black bars. At
// zoom 1 the sink has already converted the picture to the exact size painted, so painting is
// a plain copy; a zoomed view scales only the part it shows.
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
    // Called after each painted picture with the moment its sample had arrived. For the
    // latency measurements of the benchmarks; one observer for the whole process.
    static void
    setPaintObserver(std::function<void(std::chrono::steady_clock::time_point)> observer);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::shared_ptr<streaming::VideoSink> m_sink;
    // Repaint requests come from the stream's thread through the main queue; those still queued
    // when the view goes are dropped.
    Lifetime m_lifetime;
    bool m_showsPicture = false;
};

} // namespace kestrin::ui
