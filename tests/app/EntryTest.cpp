#include "app/Entry.h"

#include "support/Fixtures.h"
#include "support/LabProcess.h"
#include "support/Process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

namespace kestrin::app {
namespace {

// Records which mode the dispatcher chose, without running any of them.
struct Recorder {
    // Stays empty when no mode runs, which is how the table below spells the windowed application.
    std::string chosen;
    DiagnosticModes modes()
    {
        // Makes one handler per name. The handlers keep a pointer to this Recorder, so it must
        // outlive the modes it returns. The value 42 lets the test see that dispatch() hands back
        // the handler's own status.
        auto body = [this](const char* name) {
            return [this, name](const std::vector<std::string>&) {
                chosen = name;
                return 42;
            };
        };
        // The modes are filled by position, so this order must match the fields of
        // DiagnosticModes; a swap would record the wrong name.
        return {body("probe"), body("onvif"), body("intercom"), body("recordings"), body("http"),
                body("discover")};
    }
};

TEST(EntryTest, DispatchesByFirstArgumentAndLeastCount)
{
    const struct {
        std::vector<std::string> args;
        std::string expected; // "" = the windowed application
    } cases[] = {
        {{"kestrin"}, ""},
        {{}, ""},
        {{"kestrin", "--background"}, ""},
        {{"kestrin", "--probe"}, ""},
        {{"kestrin", "--probe", "rtsp://h/"}, "probe"},
        {{"kestrin", "--probe", "rtsp://h/", "8", "shot.png"}, "probe"},
        {{"kestrin", "--onvif"}, ""},
        {{"kestrin", "--onvif", "10.0.0.2", "x"}, "onvif"},
        {{"kestrin", "--intercom", "10.0.0.9"}, "intercom"},
        {{"kestrin", "--recordings", "10.0.0.9", "2"}, "recordings"},
        {{"kestrin", "--http", "10.0.0.9"}, ""},
        {{"kestrin", "--http", "10.0.0.9", "/cgi-bin/x"}, "http"},
        {{"kestrin", "--discover"}, "discover"},
        {{"kestrin", "--discover", "now", "please"}, "discover"},
        {{"kestrin", "--Discover"}, ""},
        {{"kestrin", "--PROBE", "rtsp://h/"}, ""},
        {{"kestrin", "--background", "--discover"}, ""},
        {{"kestrin", "--background", "--probe", "rtsp://h/"}, ""},
        {{"kestrin", "--unknown", "a", "b"}, ""},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& arg : c.args) joined += arg + " ";
        SCOPED_TRACE(joined);
        Recorder recorder;
        const auto status = dispatch(c.args, recorder.modes());
        EXPECT_EQ(recorder.chosen, c.expected);
        EXPECT_EQ(status.has_value(), !c.expected.empty());
        if (status) {
            EXPECT_EQ(*status, 42);
        }
    }
}

TEST(EntryTest, HelpVersionAndUnknownOptionsAsOnAnyLinuxTool)
{
    const struct {
        std::vector<std::string> args;
        std::optional<int> status;
        std::string out;
    } answers[] = {
        {{"kestrin", "--version"}, 0, "Kestrin " + programVersion() + "\n"},
        {{"kestrin", "--help"}, 0, helpText()},
        {{"kestrin", "-h"}, 0, helpText()},
        {{"kestrin"}, std::nullopt, ""},
        {{"kestrin", "--background"}, std::nullopt, ""},
        // As the diagnostics, only as the first argument.
        {{"kestrin", "--background", "--help"}, std::nullopt, ""},
    };
    for (const auto& c : answers) {
        SCOPED_TRACE(c.args.back());
        std::ostringstream out;
        EXPECT_EQ(answerConventions(c.args, out), c.status);
        EXPECT_EQ(out.str(), c.out);
    }
    EXPECT_FALSE(programVersion().empty());
    // The help names every option the program takes.
    for (const char* option : {"--background", "--probe", "--onvif", "--intercom", "--recordings",
                               "--http", "--discover", "--help", "--version"}) {
        EXPECT_NE(helpText().find(option), std::string::npos) << option;
        EXPECT_TRUE(unknownOptions({"kestrin", option}).empty()) << option;
    }

    EXPECT_EQ(unknownOptions({"kestrin", "--foo", "x", "-v", "--", "--backgroud", "--background",
                              "rtsp://h/", "--probe"}),
              (std::vector<std::string>{"--foo", "--backgroud"}));
}

TEST(EntryTest, AWindowWithoutADisplayIsSaidInOneSentence)
{
    using Environment = std::map<std::string, std::string>;
    const struct {
        Environment variables;
        bool missing;
    } cases[] = {
        {{}, true},
        {{{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, true},
        {{{"DISPLAY", ":0"}}, false},
        {{{"WAYLAND_DISPLAY", "wayland-0"}}, false},
        {{{"QT_QPA_PLATFORM", "xcb"}}, true},
        {{{"QT_QPA_PLATFORM", "wayland-egl"}}, true},
        {{{"QT_QPA_PLATFORM", "offscreen"}}, false},
        {{{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", ":1"}}, false},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& [name, value] : c.variables) joined += name + "=" + value + " ";
        SCOPED_TRACE(joined);
        const auto sentence = missingDisplay([&](const char* name) -> std::optional<std::string> {
            const auto it = c.variables.find(name);
            return it == c.variables.end() ? std::nullopt : std::optional(it->second);
        });
        EXPECT_EQ(sentence.has_value(), c.missing);
    }
}

#ifdef KESTRIN_EXECUTABLE

class ExecutableTest : public ::testing::Test {
protected:
    // GoogleTest creates the fixture anew for each test, so no test sees devices saved by another.
    test::TemporaryFolder profile;

    std::map<std::string, std::string> environment() const
    {
        const auto home = profile.path().string();
        // No D-Bus session: a mode that reached for the keyring here would find none.
        return {{"HOME", home},
                {"XDG_DATA_HOME", home + "/data"},
                {"XDG_CONFIG_HOME", home + "/config"},
                {"DBUS_SESSION_BUS_ADDRESS", ""},
                {"DISPLAY", ""},
                {"QT_QPA_PLATFORM", "offscreen"}};
    }

    // The arguments come without the program name, which is put in front here. The 20 seconds
    // bound a program that fails to exit.
    test::ProcessResult run(std::vector<std::string> args) const
    {
        args.insert(args.begin(), KESTRIN_EXECUTABLE);
        return test::runProcess(args, environment(), std::chrono::seconds(20));
    }
};

TEST_F(ExecutableTest, ModesOnAnUnknownDeviceStopWithoutTraffic)
{
    // "--http" keeps its standard output for the device's answer and says why on the error
    // stream.
    const struct {
        std::vector<std::string> args;
        std::string out;
        std::string err;
    } cases[] = {
        {{"--intercom", "10.0.0.9"}, "No saved device with address 10.0.0.9\n", ""},
        {{"--intercom", "10.0.0.9", "2.5"}, "No saved device with address 10.0.0.9\n", ""},
        {{"--recordings", "fe80::1", "x"}, "No saved device with address fe80::1\n", ""},
        {{"--http", "10.0.0.9", "/cgi-bin/magicBox.cgi"}, "",
         "No saved device with address 10.0.0.9\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        const auto result = run(c.args);
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err);
    }
}

// Without any display: the help and the version still answer, and the window says why it cannot
// open instead of the platform plugin's abort.
TEST_F(ExecutableTest, HelpAndVersionNeedNoDisplayAndTheWindowSaysItNeedsOne)
{
    auto noDisplay = environment();
    noDisplay["QT_QPA_PLATFORM"] = "";
    noDisplay["WAYLAND_DISPLAY"] = "";
    const auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), KESTRIN_EXECUTABLE);
        return test::runProcess(args, noDisplay, std::chrono::seconds(20));
    };
    const auto help = run({"--help"});
    EXPECT_EQ(help.exitStatus, 0);
    EXPECT_EQ(help.out, helpText());
    EXPECT_EQ(help.err, "");
    const auto version = run({"--version"});
    EXPECT_EQ(version.exitStatus, 0);
    EXPECT_EQ(version.out, versionText());

    const auto window = run({});
    EXPECT_EQ(window.exitStatus, 1);
    EXPECT_EQ(window.out, "");
    EXPECT_EQ(window.err, "Kestrin needs a graphical desktop session (no display found); the "
                          "diagnostics such as --probe work without one.\n");
}

TEST_F(ExecutableTest, FindsSavedDevicesByExactHost)
{
    const auto folder = profile.path() / "data" / "Kestrin";
    std::filesystem::create_directories(folder);
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before the program starts.
    std::ofstream(folder / "devices.json") << R"([{"id":"A","host":"10.0.0.9","brand":"dahua"}])";

    // The host must match exactly: no trimming, no case folding.
    const auto other = run({"--intercom", "10.0.0.9 "});
    EXPECT_EQ(other.out, "No saved device with address 10.0.0.9 \n");
    EXPECT_EQ(other.exitStatus, 1);
}

TEST_F(ExecutableTest, OnvifListsChannelsOrFails)
{
    test::LabProcess lab({"--device", "nvr=onvif-nvr,rtsp=off"});
    const auto& nvr = lab.device("nvr");
    // Port, user and password are given on the command line, so this mode needs no saved device.
    const auto listed = run({"--onvif", nvr["host"], std::to_string(nvr["httpPort"].get<int>()),
                             nvr["username"], nvr["password"]});
    EXPECT_EQ(listed.exitStatus, 0);
    EXPECT_EQ(listed.err, "");
    const std::regex block("channel (\\d+)\n  main: rtsp://\\S+\n  sub:  rtsp://\\S+\n");
    std::string rest = listed.out;
    int channels = 0;
    // Cuts one channel block off the front per round. A match at position 0 proves that nothing
    // stands between blocks, and the counter proves that they are numbered 1, 2, 3, 4 without
    // gaps. The suffix becomes a new string before it replaces the text that the match points
    // into.
    for (std::smatch match; std::regex_search(rest, match, block); rest = match.suffix()) {
        EXPECT_EQ(match.position(0), 0) << listed.out;
        EXPECT_EQ(match[1].str(), std::to_string(++channels));
    }
    EXPECT_EQ(channels, 4) << listed.out;
    // Text after the last block would be left over here.
    EXPECT_EQ(rest, "");

    // Nothing listens on the discard port of loopback.
    const auto refused = run({"--onvif", "127.0.0.1", "9"});
    EXPECT_EQ(refused.exitStatus, 1);
    EXPECT_EQ(refused.out.rfind("FAILED: ", 0), 0u) << refused.out;
    // One line break: the failure is a single line with no channel list after it.
    EXPECT_EQ(std::count(refused.out.begin(), refused.out.end(), '\n'), 1);
    EXPECT_EQ(refused.err, "");
}

#endif

} // namespace
} // namespace kestrin::app
