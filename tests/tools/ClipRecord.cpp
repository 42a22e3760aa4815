// Records a live stream into a clip with the program's own recorder, as a tile does, for the
// lab tests that need the writer in a process of its own (to kill it, or to give it a small
// disk):
//
//     kestrin_cliprecord URL USER PASSWORD FOLDER SECONDS
//
// Prints the sentence of a recording that ended by itself and exits 1 then; exits 2 when the
// stream failed.
#include "base/RTSPError.h"
#include "streaming/ClipRecorder.h"
#include "streaming/StreamSource.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

using namespace kestrin;

int main(int argc, char** argv)
{
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s URL USER PASSWORD FOLDER SECONDS\n", argv[0]);
        return 64;
    }
    std::mutex lock; // guards failure, streamFailed
    std::condition_variable changed;
    std::optional<RTSPError> failure;
    bool streamFailed = false;

    streaming::ClipRecorder recorder;
    (void)recorder.start(1, argv[4], "Lab", {}, [&](const RTSPError& error) {
        std::lock_guard guard(lock);
        failure = error;
        changed.notify_all();
    });
    auto source = streaming::rtspStreamFactory()(argv[1], argv[2], argv[3], {});
    source->start([&](const streaming::RTSPClient::Event& event) {
        using Kind = streaming::RTSPClient::Event::Kind;
        if (event.kind == Kind::frame) recorder.append(1, event.sample);
        if (event.kind == Kind::failed) {
            std::lock_guard guard(lock);
            streamFailed = true;
            changed.notify_all();
        }
    });
    {
        std::unique_lock guard(lock);
        changed.wait_for(guard, std::chrono::seconds(std::stoi(argv[5])),
                         [&] { return failure || streamFailed; });
    }
    source->stop();
    int status = 0;
    if (auto writer = recorder.stop()) {
        try {
            writer->finish();
        } catch (const RTSPError& error) {
            failure = error;
        }
    }
    std::lock_guard guard(lock);
    if (failure) {
        std::printf("%s\n", failure->message.c_str());
        status = 1;
    } else if (streamFailed) {
        status = 2;
    }
    return status;
}
