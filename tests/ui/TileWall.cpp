// A window of video tiles for real-window tests and the tile benchmarks:
//
//     kestrin_tilewall [--columns N] [--size WxH] [--seconds S] [--report] URL...
//
// Each URL (credentials inside it) plays in its own tile, titled "Camera 1", "Camera 2"…
// With --seconds the program quits after that time; with --report it then prints one JSON
// object: each tile's status and whether it shows video, the latency from a sample's arrival to its
// picture being painted, the process's CPU time and peak memory.

#include "base/Dispatch.h"
#include "base/Memory.h"
#include "streaming/VideoSink.h"
#include "ui/PlayerView.h"
#include "ui/QtClock.h"
#include "ui/VideoLayerView.h"
#include "window/TileController.h"

#include <QApplication>
#include <QGridLayout>
#include <QTimer>
#include <QWidget>

#include <nlohmann/json.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

using namespace kestrin;

namespace {

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long peakKilobytes()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

double percentile(std::vector<double> values, double fraction)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
    return values[index];
}

} // namespace

int main(int argc, char** argv)
{
    // As the program does, so that the bench measures its allocator too.
    memory::returnLargeBuffersToTheSystem();
    QApplication application(argc, argv);
    Dispatch::setMainExecutor([](Task task) {
        QMetaObject::invokeMethod(
            qApp, [task = std::move(task)] { task(); }, Qt::QueuedConnection);
    });

    int columns = 0;
    int width = 960;
    int height = 540;
    double seconds = 0;
    bool report = false;
    std::vector<std::string> urls;
    const QStringList arguments = QApplication::arguments();
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        if (argument == "--columns" && i + 1 < arguments.size()) {
            columns = arguments[++i].toInt();
        } else if (argument == "--size" && i + 1 < arguments.size()) {
            const QStringList parts = arguments[++i].split('x');
            if (parts.size() == 2) {
                width = parts[0].toInt();
                height = parts[1].toInt();
            }
        } else if (argument == "--seconds" && i + 1 < arguments.size()) {
            seconds = arguments[++i].toDouble();
        } else if (argument == "--report") {
            report = true;
        } else {
            urls.push_back(argument.toStdString());
        }
    }
    if (urls.empty()) {
        std::fprintf(stderr, "usage: kestrin_tilewall [--columns N] [--size WxH] [--seconds S] "
                             "[--report] URL...\n");
        return 2;
    }
    if (columns <= 0) {
        columns = 1;
        while (columns * columns < static_cast<int>(urls.size()))
            ++columns;
    }

    std::vector<double> latencies;
    latencies.reserve(100000);
    const auto start = std::chrono::steady_clock::now();
    ui::VideoLayerView::setPaintObserver([&](std::chrono::steady_clock::time_point arrival) {
        // The first seconds include connecting and the first key frame; leave them out.
        const auto now = std::chrono::steady_clock::now();
        if (now - start < std::chrono::seconds(3)) return;
        latencies.push_back(std::chrono::duration<double, std::milli>(now - arrival).count());
    });

    // Declared before the window: the tiles' views go before the controllers they draw.
    std::vector<std::unique_ptr<kestrin::window::TileController>> tiles;
    QWidget window;
    window.setWindowTitle("Tile wall");
    window.setAutoFillBackground(true);
    QPalette palette = window.palette();
    palette.setColor(QPalette::Window, Qt::black);
    window.setPalette(palette);
    auto* grid = new QGridLayout(&window);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(2);
    for (std::size_t i = 0; i < urls.size(); ++i) {
        tiles.push_back(std::make_unique<kestrin::window::TileController>(
            static_cast<int>(i), kestrin::window::TileController::Mode::wall,
            streaming::rtspStreamFactory(), ui::qtClock(), kestrin::window::workerPool()));
        auto* tile = new ui::PlayerView(*tiles.back(), &window);
        grid->addWidget(tile, static_cast<int>(i) / columns, static_cast<int>(i) % columns);
    }
    window.resize(width, height);
    window.show();
    for (std::size_t i = 0; i < urls.size(); ++i) {
        kestrin::window::TilePlan plan;
        plan.plays = true;
        plan.url = urls[i];
        plan.title = "Camera " + std::to_string(i + 1);
        plan.talkTitle = "Talk";
        plan.talkIcon = "mic.fill";
        plan.isSelected = i == 0 && urls.size() > 1;
        tiles[i]->apply(plan);
    }

    double cpuAtStart = 0;
    QTimer::singleShot(3000, [&] { cpuAtStart = cpuSeconds(); });
    if (seconds > 0) {
        QTimer::singleShot(static_cast<int>(seconds * 1000), [&] {
            if (report) {
                nlohmann::json out;
                const double measured = seconds - 3;
                out["seconds"] = measured;
                out["cpuPercent"] = measured > 0 ? (cpuSeconds() - cpuAtStart) / measured * 100 : 0;
                out["peakMemoryMiB"] = static_cast<double>(peakKilobytes()) / 1024;
                out["paintedPictures"] = latencies.size();
                out["latencyMedianMs"] = percentile(latencies, 0.5);
                out["latency99Ms"] = percentile(latencies, 0.99);
                double worstLag = 0;
                std::uint64_t catchUps = 0;
                for (const auto& tile : tiles) {
                    const auto sink = tile->sink()->statistics();
                    worstLag = std::max(worstLag, sink.worstLagSeconds);
                    catchUps += sink.catchUps;
                    const auto stats = tile->stream().status();
                    nlohmann::json entry;
                    entry["status"] = stats.visible ? stats.text : "";
                    entry["hasVideo"] = tile->stream().hasVideo();
                    out["tiles"].push_back(entry);
                }
                out["worstLagMs"] = worstLag * 1000;
                out["catchUps"] = catchUps;
                std::printf("%s\n", out.dump().c_str());
                std::fflush(stdout);
            }
            for (const auto& tile : tiles)
                tile->stopStream();
            QApplication::quit();
        });
    }
    const int status = QApplication::exec();
    Dispatch::setMainExecutor({});
    return status;
}
