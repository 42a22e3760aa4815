// "kestrin --probe" as a user runs it, against GStreamer's RTSP server in the device lab.
#include "support/Fixtures.h"
#include "support/LabProcess.h"
#include "support/Process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

namespace kestrin::app {
namespace {

#ifdef KESTRIN_EXECUTABLE

// Runs the probe with a temporary home and without a session bus or display, so the address must
// carry all the credentials. The 30 seconds lie above the probe times passed by the tests, so the
// probe's own limit should end it first.
test::ProcessResult probe(const std::vector<std::string>& args, const test::TemporaryFolder& home)
{
    std::vector<std::string> argv = {KESTRIN_EXECUTABLE, "--probe"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto path = home.path().string();
    return test::runProcess(argv,
                            {{"HOME", path},
                             {"XDG_DATA_HOME", path + "/data"},
                             {"XDG_CONFIG_HOME", path + "/config"},
                             {"DBUS_SESSION_BUS_ADDRESS", ""},
                             {"DISPLAY", ""},
                             {"QT_QPA_PLATFORM", "offscreen"}},
                            std::chrono::seconds(30));
}

TEST(ProbeCommandTest, ProbesWithCredentialsInTheAddress)
{
    test::LabProcess lab({"--device", "cam=dahua-camera,auth=digest,fps=25"});
    const auto& device = lab.device("cam");
    const std::string url = device["streams"]["1"]["sub"];
    const std::string user = device["username"];
    const std::string password = device["password"];
    const auto withPassword = [&](const std::string& pass) {
        return "rtsp://" + user + ":" + pass + "@" + url.substr(7);
    };
    test::TemporaryFolder home;
    const auto snapshot = (home.path() / "probe.png").string();

    const auto run = probe({withPassword(password), "3", snapshot}, home);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.err, "");
    // The address is expected without user and password, although it was passed with them. Its
    // dots, question marks and ampersands get a backslash so that they match literally. In the raw
    // string the line breaks are part of the pattern, so its lines must not be indented, and \1
    // demands that the decoded count equals the received one.
    const std::regex expected("connecting to " +
                              std::regex_replace(url, std::regex(R"([.?&])"), R"(\$&)") +
                              "\n"
                              R"(playing, codec H\.264 \(\+\d\.\d\ds\)
format 640x360, first frame at \+\d\.\d\ds
received (\d+) frames, decoded \1, decode errors 0, \d+\.\d fps
snapshot saved to )" + snapshot + "\n");
    EXPECT_TRUE(std::regex_match(run.out, expected)) << run.out;
    EXPECT_TRUE(std::filesystem::exists(snapshot));

    // A refused login still prints the closing summary, with zero counts; the exit status of 1 is
    // what tells a script of the failure.
    const auto refused = probe({withPassword("wrong"), "3"}, home);
    EXPECT_EQ(refused.exitStatus, 1);
    EXPECT_EQ(refused.out, "connecting to " + url +
                               "\nFAILED: Wrong username or password\n"
                               "received 0 frames, decoded 0, decode errors 0, 0.0 fps\n");
}

TEST(ProbeCommandTest, UnreachablePortEndsWellBeforeTheTimeLimit)
{
    // A loopback port on which nothing listens refuses the connection at once, so the result does
    // not depend on a network timeout.
    const auto port = std::to_string(test::unusedLoopbackPort());

    test::TemporaryFolder home;
    const auto started = std::chrono::steady_clock::now();
    const auto run = probe({"rtsp://127.0.0.1:" + port + "/live", "20"}, home);
    // The probe may take 20 seconds by its argument. Ending in under 10 shows that it stops on the
    // refusal and does not wait its time out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, "connecting to rtsp://127.0.0.1:" + port +
                           "/live\nFAILED: 127.0.0.1 refused the connection on port " + port +
                           " \u2013 check the RTSP port\n"
                           "received 0 frames, decoded 0, decode errors 0, 0.0 fps\n");
}

#endif

} // namespace
} // namespace kestrin::app
