// The diagnostic modes as a user runs them: the built executable, a profile of its own
// (XDG folders, devices.json) and a private keyring, against the simulated devices of the lab.
#include "model/Device.h"
#include "model/DeviceStore.h"
#include "model/SecretServiceKeychain.h"
#include "support/Fixtures.h"
#include "support/LabProcess.h"
#include "support/Process.h"
#include "support/TimeZone.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>

namespace kestrin::app {
namespace {

#ifdef KESTRIN_EXECUTABLE

// Skips unless the test runs inside the private D-Bus session of run-with-keyring.sh, where a
// real keyring holds the device passwords the executable reads.
class DiagnosticsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::getenv("KESTRIN_PRIVATE_KEYRING") == nullptr) {
            GTEST_SKIP() << "needs the private keyring session of tests/model/run-with-keyring.sh";
        }
    }

    // Saves the lab device `entry` in the profile (file and keyring) and returns its record.
    model::Device save(const nlohmann::json& entry)
    {
        model::Device device;
        device.brand = *model::brandFromRawText(entry["brand"].get<std::string>());
        device.host = entry["host"];
        // A lab device without streams reports RTSP port 0, which no saved record may hold (the
        // program would leave it out at start); the port is never dialled then.
        device.rtspPort = entry["rtspPort"].get<int>() == 0 ? 554 : entry["rtspPort"].get<int>();
        device.httpPort = entry["httpPort"];
        device.username = entry["username"];
        device.channelCount = entry["channelCount"];
        device.isDoorStation = entry["isDoorStation"];
        model::DeviceStore store(profile.path() / "data", std::make_shared<model::SecretServiceKeychain>());
        store.save(device, entry["password"].get<std::string>());
        return device;
    }

    test::ProcessResult run(std::vector<std::string> args, std::chrono::seconds limit = std::chrono::seconds(60)) const
    {
        args.insert(args.begin(), KESTRIN_EXECUTABLE);
        const auto home = profile.path().string();
        return test::runProcess(args,
                                {{"HOME", home},
                                 {"XDG_DATA_HOME", home + "/data"},
                                 {"XDG_CONFIG_HOME", home + "/config"},
                                 {"QT_QPA_PLATFORM", "offscreen"}},
                                limit);
    }

    test::TemporaryFolder profile;
};

TEST_F(DiagnosticsTest, HttpPrintsTheDevicesReplyUnchanged)
{
    test::LabProcess lab({"--device", "cam=dahua-camera,rtsp=off"});
    const auto camera = save(lab.device("cam"));

    const auto reply = run({"--http", camera.host, "/cgi-bin/magicBox.cgi?action=getDeviceType"});
    EXPECT_EQ(reply.exitStatus, 0);
    EXPECT_EQ(reply.err, "");
    EXPECT_EQ(reply.out.rfind("type=", 0), 0u) << reply.out;

    // Appended unchanged, so the address is malformed: a failure line, still status 0.
    const auto malformed = run({"--http", camera.host, "cgi-bin/magicBox.cgi?action=getDeviceType"});
    EXPECT_EQ(malformed.exitStatus, 0);
    EXPECT_EQ(malformed.out, "FAILED: Invalid address\n");
    EXPECT_EQ(malformed.err, "");

    lab.post("/devices/cam/config", {{"password", "changed"}});
    const auto refused = run({"--http", camera.host, "/cgi-bin/magicBox.cgi?action=getDeviceType"});
    EXPECT_EQ(refused.out, "FAILED: Web login failed\n");
    EXPECT_EQ(refused.exitStatus, 0);
}

TEST_F(DiagnosticsTest, RecordingsListsTheDayAndPlaysTheLastSpan)
{
    const test::ScopedTimeZone noon(test::zoneWhereItIsNoon().c_str());
    test::LabProcess lab({"--device", "nvr=dahua-nvr,channels=2"});
    // The password needs escaping in the probe's address.
    lab.post("/devices/nvr/config", {{"password", "p@ss:w0rd/1"}});
    auto entry = lab.device("nvr");
    entry["password"] = "p@ss:w0rd/1";
    const auto nvr = save(entry);

    const auto result = run({"--recordings", nvr.host, "1"});
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exitStatus, 0) << result.out;
    const std::regex span("  \\d\\d:\\d\\d:\\d\\d \u2013 \\d\\d:\\d\\d:\\d\\d\n");
    std::smatch count;
    ASSERT_TRUE(std::regex_search(result.out, count, std::regex("\n?(\\d+) recorded span\\(s\\) today on channel 1\n")))
        << result.out;
    const auto spans = std::distance(std::sregex_iterator(result.out.begin(), result.out.end(), span),
                                     std::sregex_iterator());
    EXPECT_GT(spans, 0);
    EXPECT_EQ(std::to_string(spans), count[1].str());
    // The probe of the last span: its address without credentials, then a summary.
    EXPECT_NE(result.out.find("connecting to rtsp://" + nvr.host + ":" + std::to_string(nvr.rtspPort) +
                              "/cam/playback?channel=1&starttime="),
              std::string::npos)
        << result.out;
    EXPECT_EQ(result.out.find("p@ss"), std::string::npos);
    EXPECT_NE(result.out.find("playing, codec H.264"), std::string::npos) << result.out;

    lab.post("/devices/nvr/config", {{"recordings", nlohmann::json::array()}});
    const auto empty = run({"--recordings", nvr.host, "x"});
    EXPECT_EQ(empty.out, "0 recorded span(s) today on channel 1\n");
    EXPECT_EQ(empty.exitStatus, 0);
}

TEST_F(DiagnosticsTest, IntercomTalksAndHearsTheDoorbell)
{
    test::LabProcess lab({"--device", "vto=dahua-vto"});
    const auto vto = save(lab.device("vto"));

    // The talk check is over before the ring: the talk channel stays open no longer than it
    // needs, since an open one can keep some door stations from ringing.
    int talkConnectionsAtRing = -1;
    std::thread ringer([&lab, &talkConnectionsAtRing] {
        std::this_thread::sleep_for(std::chrono::milliseconds(3000));
        talkConnectionsAtRing = lab.get("/devices/vto/connections")["rtsp"];
        lab.post("/devices/vto/ring");
    });
    const auto started = std::chrono::steady_clock::now();
    const auto result = run({"--intercom", vto.host, "4.5"});
    const auto took = std::chrono::steady_clock::now() - started;
    ringer.join();

    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_GE(took, std::chrono::milliseconds(4500));
    const auto& out = result.out;
    EXPECT_NE(out.find("  door station: true  channels: 1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("listening for 4 s \u2013 press the doorbell to test ringing\n"), std::string::npos) << out;
    EXPECT_NE(out.find("talk channel: OK (speaker 8000 Hz, microphone 8000 Hz)\n"), std::string::npos) << out;
    EXPECT_NE(out.find(">>> RING detected\n"), std::string::npos) << out;
    std::smatch received;
    ASSERT_TRUE(std::regex_search(out, received, std::regex("audio packets received: (\\d+)\n$"))) << out;
    EXPECT_NE(out.find("audio from device: receiving ("), std::string::npos) << out;
    // The talk address of a Dahua door station asks for the ONVIF back channel.
    const auto log = lab.get("/devices/vto/rtsp");
    bool sawTalkAddress = false;
    for (const auto& request : log["requests"]) {
        const std::string uri = request["uri"];
        sawTalkAddress |= uri.find("&unicast=true&proto=Onvif") != std::string::npos;
    }
    EXPECT_TRUE(sawTalkAddress);
    EXPECT_EQ(talkConnectionsAtRing, 0);
    // One second of the device's audio, with its level, and not the whole listening time.
    EXPECT_GE(std::stoll(received[1].str()), 50);
    EXPECT_LT(std::stoll(received[1].str()), 150);
    EXPECT_NE(out.find("  level: "), std::string::npos) << out;
}

#endif

} // namespace
} // namespace kestrin::app
