// A window of video tiles for real-window tests and the tile benchmarks:
//
//     kestrin_tilewall [--columns N] [--span N] [--size WxH] [--seconds S] [--warmup S]
//                      [--report] [--page-size N --page-changes K [--dwell MS]] URL...
//
// Each URL (credentials inside it) plays in its own tile, titled "Camera 1", "Camera 2"…; with
// --span the first tile covers N × N cells of the grid (a big tile beside small ones). With
// --seconds the program quits after that time; with --report it then prints one JSON object:
// each tile's status and whether it shows video, the latency from a sample's arrival to its
// picture being painted, the sinks' lag and skip counts, memory and the allocations made per
// decoded picture — all counted after the warm-up (--warmup, 3 s by default), which leaves
// connecting and the first key frame out.
//
// With --page-size, the window shows that many tiles and pages through the URLs a page at a
// time, as the main window's pages do: once every tile of a page has painted a picture of its
// new stream it waits --dwell milliseconds (1000), then changes page; after --page-changes
// changes it quits. Each change prints one JSON line: how long until all tiles had painted,
// and the resident size then.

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
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace kestrin;

// Every allocation of the process is counted, whichever library makes it, by taking the
// allocator's entry points and forwarding them to glibc's own. Only counting: freeing is
// glibc's as before.
namespace {

std::atomic<bool> g_counting{false};
std::atomic<std::uint64_t> g_smallAllocations{0};
std::atomic<std::uint64_t> g_largeAllocations{0};
// Pictures, packets and converted tiles are all larger than this; the allocator's small
// blocks (buffer references, events, strings) are not.
constexpr std::size_t kLargeAllocation = 4096;

void count(std::size_t size)
{
    if (!g_counting.load(std::memory_order_relaxed)) return;
    (size >= kLargeAllocation ? g_largeAllocations : g_smallAllocations)
        .fetch_add(1, std::memory_order_relaxed);
}

} // namespace

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);

void* malloc(std::size_t size)
{
    count(size);
    return __libc_malloc(size);
}
void* calloc(std::size_t n, std::size_t size)
{
    count(n * size);
    return __libc_calloc(n, size);
}
void* realloc(void* pointer, std::size_t size)
{
    count(size);
    return __libc_realloc(pointer, size);
}
void* memalign(std::size_t alignment, std::size_t size)
{
    count(size);
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size)
{
    count(size);
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** pointer, std::size_t alignment, std::size_t size)
{
    count(size);
    void* memory = __libc_memalign(alignment, size);
    if (memory == nullptr) return ENOMEM;
    *pointer = memory;
    return 0;
}
}

namespace {

long peakKilobytes()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

double residentMiB()
{
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) /
           (1024.0 * 1024.0);
}

double percentile(std::vector<double> values, double fraction)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
    return values[index];
}

double milliseconds(std::chrono::steady_clock::duration duration)
{
    return std::chrono::duration<double, std::milli>(duration).count();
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
    int span = 1;
    int width = 960;
    int height = 540;
    double seconds = 0;
    double warmup = 3;
    bool report = false;
    int pageSize = 0;
    int pageChanges = 0;
    int dwell = 1000;
    std::vector<std::string> urls;
    const QStringList arguments = QApplication::arguments();
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        const bool hasValue = i + 1 < arguments.size();
        if (argument == "--columns" && hasValue) {
            columns = arguments[++i].toInt();
        } else if (argument == "--span" && hasValue) {
            span = std::max(1, arguments[++i].toInt());
        } else if (argument == "--size" && hasValue) {
            const QStringList parts = arguments[++i].split('x');
            if (parts.size() == 2) {
                width = parts[0].toInt();
                height = parts[1].toInt();
            }
        } else if (argument == "--seconds" && hasValue) {
            seconds = arguments[++i].toDouble();
        } else if (argument == "--warmup" && hasValue) {
            warmup = arguments[++i].toDouble();
        } else if (argument == "--page-size" && hasValue) {
            pageSize = arguments[++i].toInt();
        } else if (argument == "--page-changes" && hasValue) {
            pageChanges = arguments[++i].toInt();
        } else if (argument == "--dwell" && hasValue) {
            dwell = arguments[++i].toInt();
        } else if (argument == "--report") {
            report = true;
        } else {
            urls.push_back(argument.toStdString());
        }
    }
    if (urls.empty()) {
        std::fprintf(stderr, "usage: kestrin_tilewall [--columns N] [--span N] [--size WxH] "
                             "[--seconds S] [--warmup S] [--report] [--page-size N "
                             "--page-changes K [--dwell MS]] URL...\n");
        return 2;
    }
    const bool paging = pageSize > 0 && pageSize < static_cast<int>(urls.size());
    const int tileCount = paging ? pageSize : static_cast<int>(urls.size());
    const int cells = tileCount + span * span - 1;
    if (columns <= 0) {
        columns = std::max(span, 1);
        while (columns * columns < cells)
            ++columns;
    }

    std::vector<double> latencies;
    latencies.reserve(100000);
    const auto start = std::chrono::steady_clock::now();
    const auto measuredFrom =
        start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    std::chrono::duration<double>(warmup));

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
    std::vector<bool> taken(static_cast<std::size_t>(columns * (cells / columns + span + 1)));
    int cell = 0;
    for (int i = 0; i < tileCount; ++i) {
        tiles.push_back(std::make_unique<kestrin::window::TileController>(
            i, kestrin::window::TileController::Mode::wall, streaming::rtspStreamFactory(),
            ui::qtClock(), kestrin::window::workerPool()));
        auto* tile = new ui::PlayerView(*tiles.back(), &window);
        while (taken[static_cast<std::size_t>(cell)])
            ++cell;
        const int tileSpan = i == 0 ? span : 1;
        for (int r = 0; r < tileSpan; ++r)
            for (int c = 0; c < tileSpan; ++c)
                taken[static_cast<std::size_t>(cell + r * columns + c)] = true;
        grid->addWidget(tile, cell / columns, cell % columns, tileSpan, tileSpan);
    }
    for (int c = 0; c < columns; ++c)
        grid->setColumnStretch(c, 1);
    for (int r = 0; r <= (cells - 1) / columns; ++r)
        grid->setRowStretch(r, 1);
    window.resize(width, height);
    window.show();

    // Paging: which tiles have painted a picture of the page's streams.
    int page = 0;
    int changes = 0;
    std::chrono::steady_clock::time_point pageShownAt = start;
    std::map<const ui::VideoLayerView*, bool> paintedSincePageChange;
    bool pageComplete = false;
    const int pages = paging ? (static_cast<int>(urls.size()) + pageSize - 1) / pageSize : 1;
    const auto showPage = [&] {
        for (int i = 0; i < tileCount; ++i) {
            const std::size_t index = static_cast<std::size_t>(page * tileCount + i);
            if (index < urls.size()) {
                kestrin::window::TilePlan plan;
                plan.plays = true;
                plan.url = urls[index];
                plan.title = "Camera " + std::to_string(index + 1);
                plan.talkTitle = "Talk";
                plan.talkIcon = "mic.fill";
                plan.isSelected = i == 0 && tileCount > 1;
                tiles[static_cast<std::size_t>(i)]->apply(plan);
            } else {
                tiles[static_cast<std::size_t>(i)]->showEmpty("",
                                                              kestrin::window::StatusTone::normal);
            }
        }
        paintedSincePageChange.clear();
        pageComplete = false;
        pageShownAt = std::chrono::steady_clock::now();
    };
    std::function<void()> changePage;
    // A page whose tiles do not all paint within this time is reported as such and left, so
    // that one stalled stream does not stop the run.
    const auto watchPage = [&] {
        QTimer::singleShot(15000, [&, expected = changes] {
            if (pageComplete || changes != expected) return;
            pageComplete = true;
            nlohmann::json line;
            line["pageChange"] = changes;
            line["allPaintedMs"] = nullptr;
            line["painted"] = paintedSincePageChange.size();
            line["residentMiB"] = residentMiB();
            std::printf("%s\n", line.dump().c_str());
            std::fflush(stdout);
            if (changes >= pageChanges) {
                for (const auto& tile : tiles)
                    tile->stopStream();
                QApplication::quit();
            } else {
                changePage();
            }
        });
    };
    changePage = [&] {
        page = (page + 1) % pages;
        ++changes;
        showPage();
        watchPage();
    };

    ui::VideoLayerView::setPaintObserver(
        [&](const ui::VideoLayerView& view, std::chrono::steady_clock::time_point arrival) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= measuredFrom) latencies.push_back(milliseconds(now - arrival));
            if (!paging || pageComplete || arrival < pageShownAt) return;
            paintedSincePageChange[&view] = true;
            if (static_cast<int>(paintedSincePageChange.size()) < tileCount) return;
            pageComplete = true;
            if (changes > 0) {
                nlohmann::json line;
                line["pageChange"] = changes;
                line["allPaintedMs"] = milliseconds(now - pageShownAt);
                line["residentMiB"] = residentMiB();
                std::printf("%s\n", line.dump().c_str());
                std::fflush(stdout);
            }
            if (changes >= pageChanges) {
                QTimer::singleShot(dwell, [&] {
                    for (const auto& tile : tiles)
                        tile->stopStream();
                    QApplication::quit();
                });
            } else {
                QTimer::singleShot(dwell, changePage);
            }
        });
    showPage();
    if (paging) watchPage();

    ui::VideoLayerView::Counters paintedAtStart;
    streaming::VideoSink::Statistics decodedAtStart;
    const auto sinkTotals = [&] {
        streaming::VideoSink::Statistics sum;
        for (const auto& tile : tiles) {
            const auto s = tile->sink()->statistics();
            sum.decoded += s.decoded;
            sum.published += s.published;
            sum.converted += s.converted;
            sum.catchUps += s.catchUps;
            sum.worstLagSeconds = std::max(sum.worstLagSeconds, s.worstLagSeconds);
        }
        return sum;
    };
    QTimer::singleShot(static_cast<int>(warmup * 1000), [&] {
        decodedAtStart = sinkTotals();
        paintedAtStart = ui::VideoLayerView::counters();
        g_counting.store(true);
    });
    if (seconds > 0 && !paging) {
        QTimer::singleShot(static_cast<int>(seconds * 1000), [&] {
            g_counting.store(false);
            if (report) {
                const auto totals = sinkTotals();
                const auto painted = ui::VideoLayerView::counters();
                const double decoded = static_cast<double>(totals.decoded - decodedAtStart.decoded);
                nlohmann::json out;
                out["seconds"] = seconds - warmup;
                out["peakMemoryMiB"] = static_cast<double>(peakKilobytes()) / 1024;
                out["residentMiB"] = residentMiB();
                out["paintedPictures"] = latencies.size();
                out["latencyMedianMs"] = percentile(latencies, 0.5);
                out["latency99Ms"] = percentile(latencies, 0.99);
                out["latencyWorstMs"] = percentile(latencies, 1.0);
                out["decodedPictures"] = decoded;
                out["convertedPictures"] = totals.converted - decodedAtStart.converted;
                out["paints"] = painted.paints - paintedAtStart.paints;
                out["paintedPixels"] = painted.pixels - paintedAtStart.pixels;
                out["smallAllocationsPerPicture"] =
                    decoded > 0 ? static_cast<double>(g_smallAllocations.load()) / decoded : 0;
                out["largeAllocationsPerPicture"] =
                    decoded > 0 ? static_cast<double>(g_largeAllocations.load()) / decoded : 0;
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
