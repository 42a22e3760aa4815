/*
 * Runs ONVIF::resolve against a simulated camera and recorder, checking both the stream addresses
 * it returns and the requests it made, as the devices logged them. One lab process serves the
 * whole suite, since its state is static. SetUp therefore restores each device's saved
 * configuration and clears its log before every test, which lets a test reconfigure a device
 * freely and count log entries from zero. A typical test calls configure, then resolve, then
 * requests.
 */
#include "deviceapi/ONVIF.h"
#include "deviceapi/SOAPSession.h"

#include "base/RTSPError.h"
#include "support/LabProcess.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <tuple>

namespace kestrin::deviceapi {
namespace {

using nlohmann::json;

// The same text is expected for a wrong password and for a token refused because of its time; the
// device's log tells the two apart.
constexpr std::string_view kLongLoginFailure =
    "ONVIF login failed. Check the username/password, and that ONVIF is enabled on the device "
    "(Hikvision needs a separate ONVIF user).";

// The lab's ONVIF camera and recorder check the UsernameToken the way firmware does (digest,
// Created within the window of their own clock, nonce reuse) and name their inside address
// (192.168.1.108) in every XAddr and stream address.
class ONVIFLabTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_lab = std::make_unique<test::LabProcess>(std::vector<std::string>{
            "--device", "cam=onvif-camera", "--device", "nvr=onvif-nvr"});
        for (const char* name : {"cam", "nvr"}) {
            // Posting without changes returns the configuration as it stands, which is kept here
            // as the state SetUp goes back to.
            s_initial[name] = s_lab->post(std::string("/devices/") + name + "/config");
        }
    }
    // Ends the lab with the suite instead of leaving it to the destruction of static objects at
    // program exit.
    static void TearDownTestSuite() { s_lab.reset(); }

    void SetUp() override
    {
        for (const char* name : {"cam", "nvr"}) {
            // The configuration goes back before the test and not after it, so a test that stopped
            // halfway can't affect the next one.
            s_lab->post(std::string("/devices/") + name + "/config", s_initial[name]);
            s_lab->post(std::string("/devices/") + name + "/clear");
        }
    }

    static const json& device(const std::string& name) { return s_lab->device(name); }
    // The key must exist: on a const object this library's operator[] doesn't add or report a
    // missing one.
    static int httpPort(const std::string& name) { return device(name)["httpPort"].get<int>(); }
    static int rtspPort(const std::string& name) { return device(name)["rtspPort"].get<int>(); }
    static std::string password(const std::string& name)
    {
        return device(name)["password"].get<std::string>();
    }
    static void configure(const std::string& name, const json& changes)
    {
        s_lab->post("/devices/" + name + "/config", changes);
    }
    // The device's log of web requests: "operation", "path", "status", "wsseProblem"…
    static json requests(const std::string& name)
    {
        return s_lab->get("/devices/" + name + "/http")["requests"];
    }

    // The RTSP port is a separate argument because it stands for what the user configured, which
    // may differ from the port the device names.
    static ONVIF::Streams resolve(const std::string& name, int rtsp, const std::string& pass)
    {
        return ONVIF::resolve("127.0.0.1", httpPort(name), rtsp, "admin", pass);
    }

    static std::unique_ptr<test::LabProcess> s_lab;
    static std::map<std::string, json> s_initial;
};

std::unique_ptr<test::LabProcess> ONVIFLabTest::s_lab;
std::map<std::string, json> ONVIFLabTest::s_initial;

TEST_F(ONVIFLabTest, CameraGivesItsMainAndSubStreamOnTheConfiguredAddress)
{
    const int rtsp = rtspPort("cam");
    const auto streams = resolve("cam", rtsp, password("cam"));
    const std::string base = "rtsp://127.0.0.1:" + std::to_string(rtsp) + "/cam/realmonitor?channel=1&subtype=";
    // The camera also offers a 1280×720 JPEG profile, larger than the sub stream.
    EXPECT_EQ(streams.main, std::vector<std::string>{base + "0&unicast=true&proto=Onvif"});
    EXPECT_EQ(streams.sub, std::vector<std::string>{base + "1&unicast=true&proto=Onvif"});
    EXPECT_EQ(streams.names, std::vector<std::string>{"VideoSourceConfig_Channel1"});

    std::vector<std::string> seen;
    for (const auto& request : requests("cam")) {
        seen.push_back(request["operation"].get<std::string>() + " " +
                       request["path"].get<std::string>() + " " +
                       std::to_string(request["status"].get<int>()));
        EXPECT_TRUE(request["wsseProblem"].is_null()) << request.dump();
    }
    // The order matters: the clock is read first so that later tokens carry the device's time, and
    // the capabilities give the path of the media service. Two GetStreamUri calls for three
    // profiles mean that no address is requested for the JPEG one.
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "GetSystemDateAndTime /onvif/device_service 200",
                        "GetCapabilities /onvif/device_service 200",
                        "GetProfiles /onvif/media_service 200",
                        "GetStreamUri /onvif/media_service 200",
                        "GetStreamUri /onvif/media_service 200",
                    }));
}

TEST_F(ONVIFLabTest, ClockAnHourAheadIsFollowed)
{
    // 3600 seconds, one hour. resolve reads the device's clock first, so its tokens still fall
    // within the window.
    configure("cam", {{"clockSkew", 3600}});
    const auto streams = resolve("cam", rtspPort("cam"), password("cam"));
    EXPECT_EQ(streams.main.size(), 1u);

    // Without the device's clock the same device refuses the token.
    SOAPSession unsynchronised("admin", password("cam"));
    try {
        unsynchronised.call("http://127.0.0.1:" + std::to_string(httpPort("cam")) +
                                "/onvif/device_service",
                            "<tds:GetCapabilities><tds:Category>Media</tds:Category>"
                            "</tds:GetCapabilities>",
                            true);
        ADD_FAILURE() << "an hour-old token was accepted";
    } catch (const RTSPError& error) {
        EXPECT_EQ(error.message, kLongLoginFailure);
    }
    const json log = requests("cam");
    // back() needs a non-empty array. The last entry belongs to the refused call; those before it
    // come from the successful resolve.
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back()["wsseProblem"], "Created outside the device's time window");
}

TEST_F(ONVIFLabTest, WrongPasswordGivesTheLongLoginMessage)
{
    try {
        // The prefix makes the password wrong whatever the lab chose as the right one.
        resolve("cam", rtspPort("cam"), "not-" + password("cam"));
        ADD_FAILURE() << "resolved with a wrong password";
    } catch (const RTSPError& error) {
        EXPECT_EQ(error.message, kLongLoginFailure);
        EXPECT_FALSE(error.retryable);
    }
    const json log = requests("cam");
    // The clock request and one refused request: a failed login isn't tried again.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1]["wsseProblem"], "wrong digest");
}

TEST_F(ONVIFLabTest, RecorderWithInterleavedSourcesGivesFourChannelsInFirstSeenOrder)
{
    json profiles = json::array();
    // Sources first appear in the order 3, 1, 4, 2; subs and mains are mixed.
    const std::tuple<int, const char*, int, int> rows[] = {
        {3, "sub", 640, 360},   {1, "main", 1920, 1080}, {4, "main", 1920, 1080},
        {3, "main", 1920, 1080}, {2, "sub", 640, 360},   {1, "sub", 640, 360},
        {2, "main", 1920, 1080}, {4, "sub", 640, 360},
    };
    // Indexed by channel number, so the empty first entry is a filler for 0.
    const char* names[] = {"", "Front door", "Garden", "Street", "Garage"};
    // Builds profiles such as token "P3sub" with source "VS3". The two profiles sharing a source
    // must end up as one channel.
    for (const auto& [channel, stream, width, height] : rows) {
        profiles.push_back({{"token", "P" + std::to_string(channel) + stream},
                            {"source", "VS" + std::to_string(channel)},
                            {"sourceName", names[channel]},
                            {"channel", channel},
                            {"stream", stream},
                            {"encoding", "H264"},
                            {"width", width},
                            {"height", height}});
    }
    configure("nvr", {{"profiles", profiles}});
    const int rtsp = rtspPort("nvr");
    const auto streams = resolve("nvr", rtsp, password("nvr"));

    const std::string base = "rtsp://127.0.0.1:" + std::to_string(rtsp) + "/cam/realmonitor?channel=";
    std::vector<std::string> main, sub;
    // The order in which the sources first appear. Channel 3 shows up first through its sub
    // stream, yet its main stream must still be the first entry of main, so that the same index
    // means the same channel in all three lists.
    for (const int channel : {3, 1, 4, 2}) {
        main.push_back(base + std::to_string(channel) + "&subtype=0&unicast=true&proto=Onvif");
        sub.push_back(base + std::to_string(channel) + "&subtype=1&unicast=true&proto=Onvif");
    }
    EXPECT_EQ(streams.main, main);
    EXPECT_EQ(streams.sub, sub);
    EXPECT_EQ(streams.names, (std::vector<std::string>{"Street", "Front door", "Garage", "Garden"}));
}

TEST_F(ONVIFLabTest, RecorderWithDefaultProfilesGivesFourChannels)
{
    const auto streams = resolve("nvr", rtspPort("nvr"), password("nvr"));
    // Stops the test before the loop would index a shorter list.
    ASSERT_EQ(streams.main.size(), 4u);
    EXPECT_EQ(streams.names, (std::vector<std::string>{"Front door", "Garden", "Street", "Garage"}));
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        // Index 0 has to hold channel=1. The "&" after the number makes it match as a whole.
        EXPECT_NE(streams.main[i].find("channel=" + std::to_string(i + 1) + "&subtype=0"),
                  std::string::npos);
        EXPECT_NE(streams.sub[i].find("channel=" + std::to_string(i + 1) + "&subtype=1"),
                  std::string::npos);
    }
}

TEST_F(ONVIFLabTest, PortTheDeviceNamesForItselfStaysOnlyWithTheDefaultRTSPPort)
{
    // The camera now names the address we reach it by, with a port of its own.
    configure("cam", {{"internalHost", "127.0.0.1"}, {"internalRtspPort", 10554}});
    struct Case {
        int configured;
        int expected;
    };
    // With 554 configured, the device's own 10554 is kept; with 8554 configured, that port wins.
    // Both rows use the configuration set above, since SetUp runs once per test and not per row.
    for (const Case c : {Case{554, 10554}, Case{8554, 8554}}) {
        SCOPED_TRACE(c.configured);
        const auto streams = resolve("cam", c.configured, password("cam"));
        EXPECT_EQ(streams.main, std::vector<std::string>{
                                    "rtsp://127.0.0.1:" + std::to_string(c.expected) +
                                    "/cam/realmonitor?channel=1&subtype=0&unicast=true&proto=Onvif"});
    }
}

TEST_F(ONVIFLabTest, HTTPDigestOnTopOfWSSecurityIsAnsweredToo)
{
    // The camera now demands HTTP Digest as well as the UsernameToken, so a request must satisfy
    // both to get through.
    configure("cam", {{"httpAuth", "digest"}});
    const auto streams = resolve("cam", rtspPort("cam"), password("cam"));
    EXPECT_EQ(streams.main.size(), 1u);
    int challenged = 0;
    int answered = 0;
    for (const auto& request : requests("cam")) {
        if (request["status"] == 401) ++challenged;
        // A null value isn't equal to true, so a request without an HTTP login is simply not
        // counted.
        if (request["authorized"] == true) ++answered;
        EXPECT_TRUE(request["wsseProblem"].is_null()) << request.dump();
    }
    // Lower bounds, because the test doesn't fix how often the camera challenges or whether the
    // clock request is answered with credentials too.
    EXPECT_GE(challenged, 1);
    EXPECT_GE(answered, 4); // capabilities, profiles and both stream addresses
}

} // namespace
} // namespace kestrin::deviceapi
