// Playback speed against the lab's recorders: Scale on PLAY, the recorder's answer, and the
// pace the pictures then arrive at, measured in recording time per second of wall time.
#include "playback/Recordings.h"
#include "streaming/RTSPClient.h"
#include "streaming/SamplePacer.h"
#include "support/LabProcess.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace kestrin::streaming {
namespace {

using namespace std::chrono_literals;

struct Case {
    const char* name;
    const char* device;
    std::optional<double> asked;
    std::optional<std::string> answer; // the Scale header of the PLAY answer
    double pace;                       // recording seconds per wall second
};

class PlaybackSpeedLabTest : public testing::TestWithParam<Case>
{
};

TEST_P(PlaybackSpeedLabTest, TheRecorderAnswersAndPacesAsItSays)
{
    const Case& c = GetParam();
    test::LabProcess lab({"--device", std::string("nvr=") + c.device});
    const model::Device device = lab.savedDevice("nvr");
    const auto url = playback::Recordings::url(device, 1, std::chrono::system_clock::now() - 1h);
    ASSERT_TRUE(url);

    std::mutex lock; // guards everything below it
    std::condition_variable changed;
    std::optional<std::optional<std::string>> answer;
    std::optional<RTSPError> failure;
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::int64_t>> arrivals;

    auto client = std::make_shared<RTSPClient>(*url, device.username,
                                               lab.device("nvr")["password"].get<std::string>());
    client->setScale(c.asked);
    client->setOnEvent([&](const RTSPClient::Event& event) {
        std::lock_guard guard(lock);
        if (event.kind == RTSPClient::Event::Kind::playing) answer = event.scale;
        if (event.kind == RTSPClient::Event::Kind::failed) failure = event.error;
        if (event.kind == RTSPClient::Event::Kind::frame && event.sample) {
            arrivals.emplace_back(std::chrono::steady_clock::now(), event.sample->presentationTime);
        }
        changed.notify_all();
    });
    client->start();
    {
        std::unique_lock guard(lock);
        changed.wait_for(guard, 20s, [&] { return failure || arrivals.size() >= 16; });
    }
    // The pace over three seconds once the stream runs.
    std::this_thread::sleep_for(3s);
    client->setOnEvent({});
    client->stop();

    std::lock_guard guard(lock);
    ASSERT_FALSE(failure) << failure->message;
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, c.answer);
    ASSERT_GE(arrivals.size(), 16u);
    const auto& [firstWall, firstTime] = arrivals[8];
    const auto& [lastWall, lastTime] = arrivals.back();
    const double recorded =
        static_cast<double>(static_cast<std::uint32_t>(lastTime - firstTime)) / Sample::kTimescale;
    const double wall = std::chrono::duration<double>(lastWall - firstWall).count();
    std::printf("%s: %.2f s of recording in %.2f s (%zu pictures)\n", c.name, recorded, wall,
                arrivals.size() - 8);
    EXPECT_NEAR(recorded / wall, c.pace, c.pace * 0.25);

    // The recorder's log says what it made of the Scale.
    const auto requests = lab.get("/devices/nvr/rtsp")["requests"];
    bool logged = false;
    for (const auto& request : requests) {
        if (request["method"] != "PLAY") continue;
        logged = true;
        if (c.asked) {
            EXPECT_NEAR(std::stod(request["scale"].get<std::string>()), *c.asked, 1e-6);
        } else {
            EXPECT_TRUE(request["scale"].is_null());
        }
    }
    EXPECT_TRUE(logged);
}

INSTANTIATE_TEST_SUITE_P(Recorders, PlaybackSpeedLabTest,
                         testing::Values(Case{"normal", "dahua-nvr", std::nullopt, std::nullopt, 1},
                                         Case{"four times", "dahua-nvr", 4.0, "4.000", 4},
                                         Case{"half", "hikvision-nvr", 0.5, "0.500", 0.5},
                                         Case{"ignored", "dahua-nvr,scale=ignore", 4.0,
                                              std::nullopt, 1}),
                         [](const testing::TestParamInfo<Case>& param) {
                             std::string name = param.param.name;
                             std::replace(name.begin(), name.end(), ' ', '_');
                             return name;
                         });

} // namespace
} // namespace kestrin::streaming
