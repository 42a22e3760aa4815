// The diagnostic modes as a user runs them: the built executable, a profile of its own
// (XDG folders, devices.json) and a private keyring, against the simulated devices of the lab.
#include "model/Device.h"
#include "model/DeviceStore.h"
#include "model/SecretServiceKeychain.h"
#include "support/Fixtures.h"
#include "support/LabProcess.h"
#include "support/Process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>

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
        device.rtspPort = entry["rtspPort"];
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

#endif

} // namespace
} // namespace kestrin::app
