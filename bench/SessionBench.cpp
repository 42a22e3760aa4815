// A live session against GStreamer's RTSP server (the device lab's 1080p25 H.264 camera with
// Digest), printing in one run:
//  - the ingest of one RTSPClient + FrameAssembler session without decoding: CPU time of its
//    thread per frame and per MB, against `ffmpeg -rtsp_transport tcp -i URL -frames:v N
//    -c copy -f null -` on the same stream;
//  - the peak memory growth of the process during that session, and the time from stop() to
//    the end of the session thread;
//  - the probe's CPU per decoded picture against `ffmpeg -threads 1 ... -f null -`.
//
// Usage: SessionBench [frames] [rtsp-url]. Without a URL it starts the lab itself (from the
// source tree this file lives in, or $KESTRIN_LAB).
#include "../tests/support/LabProcess.h"

#include "streaming/Probe.h"
#include "streaming/RTSPClient.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

namespace {

using namespace kestrin::streaming;
using Clock = std::chrono::steady_clock;

double threadCPUSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double processCPUSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// A field of /proc/self/status in KiB (VmRSS, VmHWM).
long statusKiB(const std::string& field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

// Runs a command to its end and returns its CPU time (user + system), or -1.
double childCPUSeconds(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return -1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::printf("  (%s exited with status %d)\n", args[0].c_str(), WEXITSTATUS(status));
    }
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

struct Ingest {
    int frames = 0;
    double bytes = 0;
    double cpuAtLast = 0; // the session thread's CPU time when the last counted frame came
    bool done = false;
};

} // namespace

int main(int argc, char** argv)
{
    const int frameCount = argc > 1 ? std::max(25, std::atoi(argv[1])) : 250;
    std::string url = argc > 2 ? argv[2] : "";
    std::unique_ptr<kestrin::test::LabProcess> lab;
    if (url.empty()) {
        const auto script = std::filesystem::path(__FILE__).parent_path().parent_path() / "tests" /
                            "lab" / "lab.py";
        if (!std::getenv("KESTRIN_LAB")) setenv("KESTRIN_LAB", script.c_str(), 1);
        lab = std::make_unique<kestrin::test::LabProcess>(
            std::vector<std::string>{"--device", "cam=dahua-camera,auth=digest,fps=25"});
        const auto& device = lab->device("cam");
        const std::string main = device["streams"]["1"]["main"];
        url = "rtsp://" + device["username"].get<std::string>() + ":" +
              device["password"].get<std::string>() + "@" + main.substr(7);
    }
    std::printf("stream %s, %d frames\n", url.c_str(), frameCount);

    // --- our ingest, no decoding; the second session shows the memory a session costs once
    // the libraries' code and the allocator's arenas are in place ---
    double cpuPerFrame = 0;
    for (int session = 1; session <= 2; ++session) {
        std::printf("session %d:\n", session);
        std::ofstream("/proc/self/clear_refs") << "5"; // resets the peak (VmHWM) to now
        const long rssBefore = statusKiB("VmRSS");

        auto client = std::make_shared<RTSPClient>(url, "", "");
        auto ingest = std::make_shared<Ingest>();
        auto lock = std::make_shared<std::mutex>();
        auto arrived = std::make_shared<std::condition_variable>();
        client->setOnEvent([=](const RTSPClient::Event& event) {
            if (event.kind == RTSPClient::Event::Kind::failed) {
                std::printf("session failed: %s\n", event.error->message.c_str());
            }
            if (event.kind != RTSPClient::Event::Kind::frame) return;
            const double cpu = threadCPUSeconds();
            std::lock_guard guard(*lock);
            if (ingest->done) return;
            ++ingest->frames;
            ingest->bytes += static_cast<double>(event.sample->data.size());
            ingest->cpuAtLast = cpu;
            if (ingest->frames == frameCount) {
                ingest->done = true;
                arrived->notify_all();
            }
        });
        client->start();
        {
            std::unique_lock guard(*lock);
            arrived->wait_for(guard, std::chrono::seconds(frameCount / 5 + 30),
                              [&] { return ingest->done; });
        }
        const auto stopAt = Clock::now();
        client->stop();
        const bool ended = client->waitUntilEnded(std::chrono::seconds(5));
        const auto stopTime = std::chrono::duration<double, std::milli>(Clock::now() - stopAt);
        const long peak = statusKiB("VmHWM");

        std::lock_guard guard(*lock);
        const double mb = ingest->bytes / 1e6;
        std::printf("ingest: %d frames, %.2f MB; session thread CPU %.3f s = %.1f us/frame, "
                    "%.2f ms/MB\n",
                    ingest->frames, mb, ingest->cpuAtLast,
                    ingest->cpuAtLast * 1e6 / std::max(1, ingest->frames),
                    ingest->cpuAtLast * 1e3 / std::max(1e-9, mb));
        std::printf("stop() to session thread end: %.2f ms%s\n", stopTime.count(),
                    ended ? "" : " (did not end within 5 s)");
        std::printf("peak memory growth during the session: %.2f MiB\n",
                    static_cast<double>(peak - rssBefore) / 1024.0);
        if (session == 1) cpuPerFrame = ingest->cpuAtLast / std::max(1, ingest->frames);
    }
    {

        const double ffmpeg =
            childCPUSeconds({"ffmpeg", "-nostdin", "-loglevel", "error", "-rtsp_transport", "tcp",
                             "-i", url, "-frames:v", std::to_string(frameCount), "-c", "copy",
                             "-f", "null", "-"});
        std::printf("ffmpeg -c copy: CPU %.3f s = %.1f us/frame; ours / ffmpeg = %.2f\n", ffmpeg,
                    ffmpeg * 1e6 / frameCount, cpuPerFrame / (ffmpeg / frameCount));
    }

    // --- the probe's decoding against FFmpeg's single-threaded decoding ---
    {
        const double seconds = frameCount / 25.0;
        int decoded = 0;
        std::mutex lock;
        const double before = processCPUSeconds();
        Probe::run({url, std::to_string(seconds)}, [&](const std::string& line) {
            std::smatch match;
            std::lock_guard guard(lock);
            if (std::regex_search(line, match, std::regex(R"(decoded (\d+),)"))) {
                decoded = std::stoi(match[1]);
            }
            if (line.starts_with("FAILED")) std::printf("probe: %s\n", line.c_str());
        });
        const double ours = processCPUSeconds() - before;
        const double ffmpeg = childCPUSeconds(
            {"ffmpeg", "-nostdin", "-loglevel", "error", "-threads", "1", "-rtsp_transport", "tcp",
             "-i", url, "-frames:v", std::to_string(decoded > 0 ? decoded : frameCount), "-f",
             "null", "-"});
        const int ffmpegFrames = decoded > 0 ? decoded : frameCount;
        std::printf("probe: %d pictures decoded, CPU %.3f s = %.2f ms/picture\n", decoded, ours,
                    ours * 1e3 / std::max(1, decoded));
        std::printf("ffmpeg -threads 1: CPU %.3f s = %.2f ms/picture; ours / ffmpeg = %.2f\n",
                    ffmpeg, ffmpeg * 1e3 / ffmpegFrames,
                    (ours / std::max(1, decoded)) / (ffmpeg / ffmpegFrames));
    }
    return 0;
}
