#include "deviceapi/ONVIF.h"

#include "base/Cancellation.h"
#include "base/RTSPError.h"
#include "base/URL.h"
#include "support/Fixtures.h"
#include "deviceapi/XNode.h"
#include "model/ChannelList.h"
#include "support/ONVIFTestDevice.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <thread>

namespace kestrin::deviceapi {
namespace {

using test::ONVIFTestDevice;
using Call = ONVIFTestDevice::Call;
using Reply = ONVIFTestDevice::Reply;
using ProfileSpec = ONVIFTestDevice::ProfileSpec;

constexpr std::string_view kLongLoginFailure =
    "ONVIF login failed. Check the username/password, and that ONVIF is enabled on the device "
    "(Hikvision needs a separate ONVIF user).";

using Route = std::function<Reply(const Call&)>;

// A device that answers each action with its route; an action without one gets the fault
// devices send for operations they lack.
ONVIFTestDevice::Responder routes(std::map<std::string, Route> table)
{
    return [table = std::move(table)](const Call& call) -> Reply {
        if (const auto found = table.find(call.action); found != table.end()) {
            return found->second(call);
        }
        return {400, test::readFixture("onvif/hammeraj_dahua_fault_sender_NotImplemented.xml")};
    };
}

Route fixed(int status, std::string body)
{
    return [status, body = std::move(body)](const Call&) { return Reply{status, body}; };
}

// A camera or recorder with a correct clock, the media service at /onvif/media_service, the
// given profiles, and stream addresses built from the profile token by `uriFor`.
ONVIFTestDevice::Responder camera(std::vector<ProfileSpec> profiles,
                                  std::function<std::string(const std::string& token)> uriFor)
{
    return routes({
        {"GetSystemDateAndTime",
         [](const Call&) {
             return Reply{200, ONVIFTestDevice::clockReply(std::chrono::system_clock::now())};
         }},
        {"GetCapabilities",
         fixed(200, ONVIFTestDevice::capabilitiesReply("http://192.168.1.64/onvif/media_service"))},
        {"GetProfiles", fixed(200, ONVIFTestDevice::profilesReply(profiles))},
        {"GetStreamUri",
         [uriFor](const Call& call) {
             return Reply{200, ONVIFTestDevice::streamURIReply(uriFor(call.profileToken))};
         }},
    });
}

RTSPError resolveFailure(std::string_view host, int httpPort, int rtspPort,
                         const std::string& user, const std::string& pass)
{
    try {
        const auto streams = ONVIF::resolve(host, httpPort, rtspPort, user, pass);
        ADD_FAILURE() << "resolved " << streams.main.size() << " channels";
    } catch (const RTSPError& error) {
        return error;
    }
    return RTSPError("", true);
}

std::time_t secondsOf(const std::string& created)
{
    std::tm moment{};
    EXPECT_NE(strptime(created.c_str(), "%Y-%m-%dT%H:%M:%SZ", &moment), nullptr) << created;
    return timegm(&moment);
}

std::vector<std::string> tokensOf(const std::vector<Call>& calls)
{
    std::vector<std::string> tokens;
    for (const auto& call : calls) tokens.push_back(call.profileToken);
    return tokens;
}

void expectAllAccepted(const ONVIFTestDevice& device)
{
    for (const auto& call : device.calls()) {
        EXPECT_EQ(call.refusal, "") << call.action;
        if (call.action != "GetSystemDateAndTime") {
            EXPECT_TRUE(call.hasToken) << call.action;
        }
    }
}

// Real replies of a 12-channel Dahua recorder: its profiles carry no resolution or encoding,
// and only each channel's main profile has a video encoder, so every channel gets one stream.
TEST(ONVIFTest, ResolvesADahuaRecorderFromItsRealReplies)
{
    const std::string streamURI = test::readFixture("onvif/go2rtc_dahua_GetStreamUri.xml");
    ONVIFTestDevice device(
        {}, routes({
                // A camera that reports only its local time: the clock stays ours.
                {"GetSystemDateAndTime",
                 fixed(200, test::readFixture(
                                "onvif/agsh165_nameless_GetSystemDateAndTime_localonly.xml"))},
                {"GetCapabilities",
                 fixed(200, test::readFixture("onvif/go2rtc_dahua_GetCapabilities.xml"))},
                {"GetProfiles",
                 fixed(200, test::readFixture("onvif/hammeraj_dahua_nvr12ch_GetProfiles.xml"))},
                // The captured reply names channel 1; the recorder names the asked channel.
                {"GetStreamUri",
                 [&streamURI](const Call& call) {
                     const int channel = std::stoi(call.profileToken.substr(12)) / 100 + 1;
                     std::string reply = streamURI;
                     reply.replace(reply.find("channel=1&"), 10,
                                   "channel=" + std::to_string(channel) + "&");
                     return Reply{200, reply};
                 }},
            }));

    const auto streams = ONVIF::resolve("127.0.0.1", device.port(), 554, "admin", "secret");
    ASSERT_EQ(streams.main.size(), 12u);
    ASSERT_EQ(streams.sub.size(), 12u);
    ASSERT_EQ(streams.names.size(), 12u);
    std::vector<std::string> expectedTokens;
    for (int channel = 1; channel <= 12; ++channel) {
        SCOPED_TRACE(channel);
        const std::size_t index = static_cast<std::size_t>(channel - 1);
        EXPECT_EQ(streams.main[index], "rtsp://127.0.0.1:554/cam/realmonitor?channel=" +
                                           std::to_string(channel) +
                                           "&subtype=1&unicast=true&proto=Onvif");
        EXPECT_EQ(streams.sub[index], streams.main[index]);
        EXPECT_EQ(streams.names[index], "VideoSourceConfig_Channel" + std::to_string(channel));
        char token[32];
        std::snprintf(token, sizeof token, "MediaProfile%03d00", channel - 1);
        expectedTokens.push_back(token);
    }
    EXPECT_EQ(tokensOf(device.calls("GetStreamUri")), expectedTokens);

    // The media service is asked on our address with the path the recorder gave.
    const auto profileCalls = device.calls("GetProfiles");
    ASSERT_EQ(profileCalls.size(), 1u);
    EXPECT_EQ(profileCalls[0].path, "/onvif/media_service");
    for (const auto& call : device.calls("GetStreamUri")) EXPECT_EQ(call.path, "/onvif/media_service");
    EXPECT_EQ(device.calls("GetCapabilities").at(0).path, "/onvif/device_service");
    expectAllAccepted(device);
    EXPECT_TRUE(device.waitForPeerClose(std::chrono::seconds(2)));
}

// An Axis camera's real clock reply, a year and more behind ours: the strict device accepts the
// tokens only because their Created time follows its clock.
TEST(ONVIFTest, FollowsTheClockOfARealAxisReply)
{
    std::tm axisTime{};
    axisTime.tm_year = 2024 - 1900;
    axisTime.tm_mon = 7 - 1;
    axisTime.tm_mday = 9;
    axisTime.tm_hour = 19;
    axisTime.tm_min = 49;
    axisTime.tm_sec = 6;
    const std::time_t axisSeconds = timegm(&axisTime);
    ONVIFTestDevice::Options options;
    options.user = "root";
    options.clockSkew = std::chrono::seconds(axisSeconds - std::time(nullptr));
    ONVIFTestDevice device(
        options,
        routes({
            {"GetSystemDateAndTime",
             fixed(200, test::readFixture("onvif/hammeraj_axis_GetSystemDateAndTime.xml"))},
            {"GetCapabilities",
             fixed(200, ONVIFTestDevice::capabilitiesReply("http://10.1.1.9/onvif/media_service"))},
            {"GetProfiles", fixed(200, ONVIFTestDevice::profilesReply(
                                           {{"profile_1_h264", "0", "Camera", 1920, 1080, "H264"}}))},
            // A pretty-printed reply whose address starts on its own indented line.
            {"GetStreamUri",
             fixed(200, test::readFixture(
                            "onvif/go2rtc_dahua_GetStreamUri_formatted_uri_whitespace.xml"))},
        }));

    const auto streams = ONVIF::resolve("127.0.0.1", device.port(), 554, "root", "secret");
    const std::vector<std::string> expected{
        "rtsp://127.0.0.1:554/cam/realmonitor?channel=1&subtype=1&unicast=true&proto=Onvif"};
    EXPECT_EQ(streams.main, expected);
    EXPECT_EQ(streams.sub, expected);
    EXPECT_EQ(streams.names, std::vector<std::string>{"Camera"});
    expectAllAccepted(device);
    const auto calls = device.calls();
    ASSERT_EQ(calls.size(), 4u);
    for (const auto& call : calls) {
        if (call.action == "GetSystemDateAndTime") continue;
        SCOPED_TRACE(call.action);
        EXPECT_LE(std::abs(secondsOf(call.created) - axisSeconds), 3);
    }
}

// A clock reply that cannot be used leaves the local clock in force; the resolution goes on.
TEST(ONVIFTest, IgnoresAClockItCannotUse)
{
    struct Case {
        const char* name;
        Reply clock;
    };
    const Case cases[] = {
        // Vivotek firmware refuses even the clock call without a token.
        {"clock call refused",
         {400, test::readFixture("onvif/agsh301_vivotek_fault_NotAuthorized.xml")}},
        // Taken as a date it would lie two thousand years back and every token be refused.
        {"UTC time without a date",
         {200, ONVIFTestDevice::soap(
                   "<tds:GetSystemDateAndTimeResponse><tds:SystemDateAndTime><tt:UTCDateTime>"
                   "<tt:Time><tt:Hour>10</tt:Hour><tt:Minute>0</tt:Minute><tt:Second>0</tt:Second>"
                   "</tt:Time></tt:UTCDateTime></tds:SystemDateAndTime>"
                   "</tds:GetSystemDateAndTimeResponse>")}},
        {"unreadable year",
         {200, ONVIFTestDevice::soap(
                   "<tt:UTCDateTime><tt:Date><tt:Year>twenty</tt:Year><tt:Month>1</tt:Month>"
                   "<tt:Day>1</tt:Day></tt:Date></tt:UTCDateTime>")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ONVIFTestDevice device(
            {}, routes({
                    {"GetSystemDateAndTime", fixed(c.clock.status, c.clock.body)},
                    {"GetCapabilities",
                     fixed(200, ONVIFTestDevice::capabilitiesReply("http://10.0.0.3/onvif/media"))},
                    {"GetProfiles", fixed(200, ONVIFTestDevice::profilesReply(
                                                   {{"main", "vs", "Lobby", 1920, 1080, "H264"}}))},
                    {"GetStreamUri",
                     fixed(200, ONVIFTestDevice::streamURIReply("rtsp://10.0.0.3/live.sdp"))},
                }));
        const auto streams = ONVIF::resolve("127.0.0.1", device.port(), 554, "admin", "secret");
        EXPECT_EQ(streams.main, std::vector<std::string>{"rtsp://127.0.0.1:554/live.sdp"});
        expectAllAccepted(device);
    }
}

TEST(ONVIFTest, DeviceClockAnHourAheadWorksOnlyThroughTheOffset)
{
    enum class Clock { answered, needsLogin, fails };
    struct Case {
        const char* name;
        Clock clock;
    };
    for (const Case c : {Case{"clock known", Clock::answered},
                         // Vivotek-like: the clock call without a token is refused; with one it
                         // is answered, whatever the token's time.
                         Case{"clock call needs a login", Clock::needsLogin},
                         Case{"clock call fails", Clock::fails}}) {
        SCOPED_TRACE(c.name);
        ONVIFTestDevice::Options options;
        options.clockSkew = std::chrono::hours(1);
        const ONVIFTestDevice* self = nullptr;
        auto responder = camera({{"p0", "vs0", "Door", 1280, 720, "H264"}},
                                [](const std::string& token) { return "rtsp://10.0.0.2/" + token; });
        ONVIFTestDevice device(options, [&](const Call& call) {
            if (call.action != "GetSystemDateAndTime") return responder(call);
            if (c.clock == Clock::fails) return Reply{500, "busy"};
            if (c.clock == Clock::needsLogin &&
                call.envelope.find("UsernameToken") == std::string::npos) {
                return Reply{400, test::readFixture("onvif/agsh301_vivotek_fault_NotAuthorized.xml")};
            }
            return Reply{200, ONVIFTestDevice::clockReply(self->deviceNow())};
        });
        self = &device;
        if (c.clock != Clock::fails) {
            const std::time_t before = std::time(nullptr);
            const auto streams = ONVIF::resolve("127.0.0.1", device.port(), 554, "admin", "secret");
            EXPECT_EQ(streams.main, std::vector<std::string>{"rtsp://127.0.0.1:554/p0"});
            const auto profileCalls = device.calls("GetProfiles");
            ASSERT_EQ(profileCalls.size(), 1u);
            EXPECT_GE(secondsOf(profileCalls[0].created), before + 3600 - 1);
            EXPECT_LE(secondsOf(profileCalls[0].created), std::time(nullptr) + 3600);
            expectAllAccepted(device);
            EXPECT_EQ(device.calls("GetSystemDateAndTime").size(),
                      c.clock == Clock::needsLogin ? 2u : 1u);
        } else {
            const RTSPError error = resolveFailure("127.0.0.1", device.port(), 554, "admin", "secret");
            EXPECT_EQ(error.message, kLongLoginFailure);
            EXPECT_FALSE(error.retryable);
            EXPECT_EQ(device.calls("GetCapabilities").at(0).refusal,
                      "Created outside the device's window");
        }
    }
}

TEST(ONVIFTest, WrongPasswordGivesTheLongLoginMessageAndStops)
{
    ONVIFTestDevice device({}, camera({{"p0", "vs0", "Door", 1280, 720, "H264"}},
                                      [](const std::string& token) { return "rtsp://h/" + token; }));
    const RTSPError error = resolveFailure("127.0.0.1", device.port(), 554, "admin", "Secret");
    EXPECT_EQ(error.message, kLongLoginFailure);
    EXPECT_FALSE(error.retryable);
    const auto calls = device.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].action, "GetCapabilities");
    EXPECT_EQ(calls[1].refusal, "wrong password digest");
    EXPECT_TRUE(device.waitForPeerClose(std::chrono::seconds(2)));
}

TEST(ONVIFTest, RecorderWithInterleavedSourcesGivesChannelsInFirstSeenOrder)
{
    ONVIFTestDevice device(
        {}, camera(
                {
                    {"C-main", "src-C", "Gate", 1920, 1080, "H264"},
                    {"A-sub", "src-A", "Yard", 640, 360, "H264"},
                    {"B-main", "src-B", "Hall", 2560, 1440, "H265"},
                    {"C-sub", "src-C", "Gate", 704, 576, "H264"},
                    {"A-main", "src-A", "Yard", 1920, 1080, "H264"},
                    {"D-only", "src-D", "Garage", 1280, 720, "H264"},
                    {"B-sub", "src-B", "Hall", 640, 480, "H264"},
                },
                // The recorder names its address on the inside network.
                [](const std::string& token) { return "rtsp://192.168.1.64:554/live/" + token; }));
    const auto streams = ONVIF::resolve("127.0.0.1", device.port(), 554, "admin", "secret");
    const std::string base = "rtsp://127.0.0.1:554/live/";
    EXPECT_EQ(streams.main, (std::vector<std::string>{base + "C-main", base + "A-main",
                                                       base + "B-main", base + "D-only"}));
    EXPECT_EQ(streams.sub, (std::vector<std::string>{base + "C-sub", base + "A-sub",
                                                      base + "B-sub", base + "D-only"}));
    EXPECT_EQ(streams.names, (std::vector<std::string>{"Gate", "Yard", "Hall", "Garage"}));
    EXPECT_EQ(tokensOf(device.calls("GetStreamUri")),
              (std::vector<std::string>{"C-main", "C-sub", "A-main", "A-sub", "B-main", "B-sub",
                                        "D-only"}));
    expectAllAccepted(device);
}

// 20,000 profiles once gave 20,000 channels and 20,003 requests.
TEST(ONVIFTest, ReadsAtMostTheChannelLimit)
{
    std::vector<ProfileSpec> profiles;
    for (int i = 0; i < model::kMaximumChannels + 50; ++i) {
        const std::string n = std::to_string(i);
        profiles.push_back({"P" + n, "src-" + n, "Cam " + n, 1920, 1080, "H264"});
    }
    // A later profile of a source already counted still belongs to it.
    profiles.push_back({"P0-sub", "src-0", "Cam 0", 640, 360, "H264"});
    const auto reply = XNode::parse(ONVIFTestDevice::profilesReply(profiles));
    ASSERT_TRUE(reply);
    const auto channels = ONVIF::channels(*reply);
    ASSERT_EQ(channels.size(), static_cast<std::size_t>(model::kMaximumChannels));
    EXPECT_EQ(channels.front().subToken, "P0-sub");
    EXPECT_EQ(channels.back().mainToken, "P" + std::to_string(model::kMaximumChannels - 1));
}

// Twelve channels whose stream-address call takes seconds each once kept the editor busy for
// a minute, and its Cancel did not stop the work.
TEST(ONVIFTest, TheDeadlineAndACancelEndTheResolutionAtOnce)
{
    std::vector<ProfileSpec> profiles;
    for (int i = 0; i < 12; ++i) {
        const std::string n = std::to_string(i);
        profiles.push_back({"P" + n, "src-" + n, "Cam " + n, 1920, 1080, "H264"});
    }
    auto slowAddresses = routes({
        {"GetSystemDateAndTime",
         [](const Call&) {
             return Reply{200, ONVIFTestDevice::clockReply(std::chrono::system_clock::now())};
         }},
        {"GetCapabilities", fixed(200, ONVIFTestDevice::capabilitiesReply("http://192.168.1.64/onvif/media_service"))},
        {"GetProfiles", fixed(200, ONVIFTestDevice::profilesReply(profiles))},
        {"GetStreamUri",
         [](const Call& call) {
             std::this_thread::sleep_for(std::chrono::milliseconds(700));
             return Reply{200, ONVIFTestDevice::streamURIReply("rtsp://192.168.1.64/" + call.profileToken)};
         }},
    });
    {
        ONVIFTestDevice device({}, slowAddresses);
        const auto start = std::chrono::steady_clock::now();
        try {
            ONVIF::resolve("127.0.0.1", device.port(), 554, "admin", "secret", nullptr,
                           std::chrono::seconds(2));
            ADD_FAILURE() << "resolved";
        } catch (const RTSPError& error) {
            EXPECT_EQ(error.message.rfind("The device took longer than 2 seconds", 0), 0u) << error.message;
            EXPECT_TRUE(error.retryable);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "twelve calls take 8.4 s";
        EXPECT_LE(device.calls("GetStreamUri").size(), 4u);
    }
    {
        ONVIFTestDevice device({}, slowAddresses);
        auto cancel = std::make_shared<Cancellation>();
        std::thread user([cancel] {
            std::this_thread::sleep_for(std::chrono::milliseconds(900));
            cancel->cancel();
        });
        const auto start = std::chrono::steady_clock::now();
        try {
            ONVIF::resolve("127.0.0.1", device.port(), 554, "admin", "secret", cancel);
            ADD_FAILURE() << "resolved";
        } catch (const RTSPError& error) {
            EXPECT_EQ(error.message, "Cancelled");
        }
        user.join();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
        EXPECT_LE(device.calls("GetStreamUri").size(), 2u);
    }
}

TEST(ONVIFTest, PicksTheLargestAndSmallestUsableProfilesOfAChannel)
{
    struct Case {
        const char* name;
        std::vector<ProfileSpec> profiles;
        std::string main, sub, channelName;
    };
    const Case cases[] = {
        {"JPEG is never chosen while video exists",
         {{"hd", "v", "Cam", 1920, 1080, "H264"},
          {"small", "v", "Cam", 640, 360, "H264"},
          {"jpeg", "v", "Cam", 1280, 720, "JPEG"}},
         "hd", "small", "Cam"},
        {"JPEG in any letter case, even the largest",
         {{"still", "v", "Cam", 3840, 2160, "Jpeg"}, {"video", "v", "Cam", 640, 360, "H265"}},
         "video", "video", "Cam"},
        {"only JPEG: still a channel",
         {{"j1", "v", "Cam", 1280, 720, "JPEG"}, {"j2", "v", "Cam", 640, 480, "JPEG"}},
         "j1", "j2", "Cam"},
        {"equal sizes keep reply order", {{"first", "v", "Cam", 1280, 720, "H264"},
                                          {"second", "v", "Cam", 1280, 720, "H265"}},
         "first", "second", "Cam"},
        {"sizes out of order",
         {{"mid", "v", "Cam", 1280, 720, "H264"},
          {"low", "v", "Cam", 352, 288, "H264"},
          {"high", "v", "Cam", 2688, 1520, "H264"}},
         "high", "low", "Cam"},
        {"without a video source configuration: source \"default\"",
         {{"x", "", "", 1280, 720, "H264"}, {"y", "", "", 640, 360, "H264"}}, "x", "y", ""},
        {"a profile without a video encoder is skipped",
         {{"audio-only", "v", "Cam", 3840, 2160, ""}, {"video", "v", "Cam", 640, 360, "H264"}},
         "video", "video", "Cam"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ONVIFTestDevice device({}, camera(c.profiles, [](const std::string& token) {
                                   return "rtsp://10.9.9.9/" + token;
                               }));
        const auto streams = ONVIF::resolve("127.0.0.1", device.port(), 554, "admin", "secret");
        EXPECT_EQ(streams.main, std::vector<std::string>{"rtsp://127.0.0.1:554/" + c.main});
        EXPECT_EQ(streams.sub, std::vector<std::string>{"rtsp://127.0.0.1:554/" + c.sub});
        EXPECT_EQ(streams.names, std::vector<std::string>{c.channelName});
        // With one usable profile the sub stream is not asked for separately.
        EXPECT_EQ(device.calls("GetStreamUri").size(), c.main == c.sub ? 1u : 2u);
    }
}

TEST(ONVIFTest, AsksForRTSPUnicastWithTheTokenEscaped)
{
    const std::string token = "A&B\"<1>";
    ONVIFTestDevice device({}, camera({{token, "v", "Cam", 1280, 720, "H264"}},
                                      [](const std::string&) { return "rtsp://10.0.0.1/x"; }));
    ONVIF::resolve("127.0.0.1", device.port(), 554, "admin", "secret");
    const auto calls = device.calls("GetStreamUri");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].profileToken, token);
    EXPECT_NE(calls[0].envelope.find(
                  "<s:Body><trt:GetStreamUri><trt:StreamSetup><tt:Stream>RTP-Unicast</tt:Stream>"
                  "<tt:Transport><tt:Protocol>RTSP</tt:Protocol></tt:Transport></trt:StreamSetup>"
                  "<trt:ProfileToken>A&amp;B&quot;&lt;1&gt;</trt:ProfileToken></trt:GetStreamUri>"
                  "</s:Body>"),
              std::string::npos);
    EXPECT_NE(device.calls("GetProfiles").at(0).envelope.find(
                  "<s:Body><trt:GetProfiles/></s:Body>"),
              std::string::npos);
    EXPECT_NE(device.calls("GetCapabilities").at(0).envelope.find(
                  "<s:Body><tds:GetCapabilities><tds:Category>Media</tds:Category>"
                  "</tds:GetCapabilities></s:Body>"),
              std::string::npos);
}

TEST(ONVIFTest, StreamAddressesAreRewrittenToTheConfiguredHostAndPort)
{
    struct Case {
        const char* name;
        std::string deviceURI;
        int rtspPort;
        std::string expected;
    };
    const Case cases[] = {
        {"inside address behind port forwarding",
         "rtsp://192.168.1.64:554/Streaming/Channels/101?transportmode=unicast&amp;profile=Profile_1",
         554, "rtsp://127.0.0.1:554/Streaming/Channels/101?transportmode=unicast&profile=Profile_1"},
        {"inside address, forwarded RTSP port", "rtsp://192.168.1.64/live/ch0", 10554,
         "rtsp://127.0.0.1:10554/live/ch0"},
        {"own host with its own port, default RTSP port configured",
         "rtsp://127.0.0.1:10554/live/ch0", 554, "rtsp://127.0.0.1:10554/live/ch0"},
        {"own host with its own port, another RTSP port configured",
         "rtsp://127.0.0.1:10554/live/ch0", 8554, "rtsp://127.0.0.1:8554/live/ch0"},
        {"own host without a port", "rtsp://127.0.0.1/live/ch0", 554, "rtsp://127.0.0.1/live/ch0"},
        {"credentials in the address", "rtsp://admin:secret@127.0.0.1:10554/live/ch0", 554,
         "rtsp://127.0.0.1:10554/live/ch0"},
        {"credentials and an inside address", "rtsp://admin:pw@10.0.0.5:554/h264", 554,
         "rtsp://127.0.0.1:554/h264"},
        {"no host at all", "rtsp:///live/ch0", 8554, "rtsp://127.0.0.1:8554/live/ch0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ONVIFTestDevice device({}, camera({{"p", "v", "Cam", 1280, 720, "H264"}},
                                          [&](const std::string&) { return c.deviceURI; }));
        const auto streams = ONVIF::resolve("127.0.0.1", device.port(), c.rtspPort, "admin", "secret");
        EXPECT_EQ(streams.main, std::vector<std::string>{c.expected});
    }
}

TEST(ONVIFTest, RewritingComparesHostsWithoutCaseOrBrackets)
{
    struct Case {
        const char* name;
        std::string address, host;
        int rtspPort;
        std::string expected;
    };
    const Case cases[] = {
        {"host in other letter case is our own", "rtsp://CAM.Example:10554/a", "cam.example", 554,
         "rtsp://CAM.Example:10554/a"},
        {"IPv6 device naming itself", "rtsp://[fd00::5]:10554/a", "fd00::5", 554,
         "rtsp://[fd00::5]:10554/a"},
        {"IPv6 typed with brackets", "rtsp://[fd00::5]:10554/a", "[fd00::5]", 8554,
         "rtsp://[fd00::5]:8554/a"},
        {"IPv4 inside address for an IPv6 device", "rtsp://10.0.0.2/a?b=c", "fd00::5", 554,
         "rtsp://[fd00::5]:554/a?b=c"},
        {"path and query exactly as given", "rtsp://10.0.0.2/a%20b/c?x=1&y=%2F&&z", "cam.example",
         554, "rtsp://cam.example:554/a%20b/c?x=1&y=%2F&&z"},
        {"not an address: unchanged", "::not an address::", "cam.example", 554,
         "::not an address::"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ONVIF::rewrittenStreamAddress(c.address, c.host, c.rtspPort), c.expected);
    }
    // Credentials that cannot be taken out (an IPv6 zone the URL parser writes back with its
    // "@") must not reach the device list: no address rather than the device's login.
    const std::string tangled = "tsp:/a%3:p%@[0::a%3:p%@[0::0]:35/?,=";
    ASSERT_TRUE(URL::parse(tangled).has_value());
    EXPECT_FALSE(ONVIF::rewrittenStreamAddress(tangled, "cam.example", 554).has_value());
}

TEST(ONVIFTest, SubStreamFallsBackToMainWhenItCannotBeHad)
{
    struct Case {
        const char* name;
        Reply subReply;
    };
    const Case cases[] = {
        {"sub call fails", {500, test::readFixture("onvif/hammeraj_hikvision_fault_sender_NoConfig.xml")}},
        {"sub reply without Uri", {200, ONVIFTestDevice::soap("<trt:GetStreamUriResponse/>")}},
        {"sub Uri not an address", {200, ONVIFTestDevice::streamURIReply("not an address")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto base = camera({{"main", "v", "Cam", 1920, 1080, "H264"},
                            {"sub", "v", "Cam", 640, 360, "H264"}},
                           [](const std::string& token) { return "rtsp://10.0.0.1/" + token; });
        ONVIFTestDevice device({}, [&](const Call& call) {
            if (call.action == "GetStreamUri" && call.profileToken == "sub") return c.subReply;
            return base(call);
        });
        const auto streams = ONVIF::resolve("127.0.0.1", device.port(), 554, "admin", "secret");
        EXPECT_EQ(streams.main, std::vector<std::string>{"rtsp://127.0.0.1:554/main"});
        EXPECT_EQ(streams.sub, streams.main);
    }
}

TEST(ONVIFTest, FailuresEndTheWholeResolution)
{
    const std::vector<ProfileSpec> twoChannels{{"one", "v1", "One", 1280, 720, "H264"},
                                               {"two", "v2", "Two", 1280, 720, "H264"}};
    const std::string noUsableProfiles = ONVIFTestDevice::soap(
        "<trt:GetProfilesResponse>"
        "<trt:Profiles><tt:Name>no token</tt:Name><tt:VideoEncoderConfiguration token=\"e\">"
        "<tt:Encoding>H264</tt:Encoding></tt:VideoEncoderConfiguration></trt:Profiles>"
        "<trt:Profiles token=\"audio\"><tt:AudioEncoderConfiguration token=\"a\">"
        "<tt:Encoding>G711</tt:Encoding></tt:AudioEncoderConfiguration></trt:Profiles>"
        "</trt:GetProfilesResponse>");
    struct Case {
        const char* name;
        std::string action; // whose reply is replaced
        Reply reply;
        std::string message;
        bool retryable;
    };
    const Case cases[] = {
        {"capabilities refused",
         "GetCapabilities",
         {400, test::readFixture("onvif/hammeraj_dahua_fault_sender_NotImplemented.xml")},
         "ONVIF error: This optional method is not implemented",
         true},
        {"profiles refused",
         "GetProfiles",
         {400, test::readFixture("onvif/hammeraj_hikvision_fault_sender_NoConfig.xml")},
         "ONVIF error: The requested configuration does not exist.",
         true},
        {"no profile with a token and a video encoder",
         "GetProfiles",
         {200, noUsableProfiles},
         "The device reported no video streams",
         false},
        {"empty profile list",
         "GetProfiles",
         {200, ONVIFTestDevice::profilesReply({})},
         "The device reported no video streams",
         false},
        {"main stream address refused",
         "GetStreamUri",
         {500, test::readFixture("onvif/hammeraj_axis_fault_receiver_AudioNotSupported.xml")},
         "ONVIF error: No audio support",
         true},
        {"main reply without Uri",
         "GetStreamUri",
         {200, ONVIFTestDevice::soap("<trt:GetStreamUriResponse><trt:MediaUri/>"
                                     "</trt:GetStreamUriResponse>")},
         "The device didn't return a stream address",
         true},
        {"main Uri not an address",
         "GetStreamUri",
         {200, ONVIFTestDevice::streamURIReply("stream one")},
         "The device didn't return a stream address",
         true},
        {"second channel's main address missing",
         "GetStreamUri:two",
         {200, ONVIFTestDevice::soap("<trt:GetStreamUriResponse/>")},
         "The device didn't return a stream address",
         true},
        {"media service not answering",
         "GetProfiles",
         {404, "<html><body>Not Found<br></body></html>"},
         "ONVIF is not answering on this port (HTTP 404). Check the ONVIF/HTTP port, or choose "
         "the brand instead.",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto base = camera(twoChannels, [](const std::string& token) { return "rtsp://h/" + token; });
        ONVIFTestDevice device({}, [&](const Call& call) {
            if (c.action == call.action || c.action == call.action + ":" + call.profileToken) {
                return c.reply;
            }
            return base(call);
        });
        const RTSPError error = resolveFailure("127.0.0.1", device.port(), 554, "admin", "secret");
        EXPECT_EQ(error.message, c.message);
        EXPECT_EQ(error.retryable, c.retryable);
        EXPECT_TRUE(device.waitForPeerClose(std::chrono::seconds(2)));
    }
}

TEST(ONVIFTest, HostThatMakesNoAddressGivesInvalidAddress)
{
    for (const std::string host : {"", "bad host", "[::1", "cam\nera"}) {
        SCOPED_TRACE(host);
        const RTSPError error = resolveFailure(host, 80, 554, "admin", "secret");
        EXPECT_EQ(error.message, "Invalid address");
        EXPECT_TRUE(error.retryable);
    }
}

TEST(ONVIFTest, IPv6DeviceGetsBracketedAddresses)
{
    for (const std::string typed : {"::1", "[::1]"}) {
        SCOPED_TRACE(typed);
        ONVIFTestDevice::Options options;
        options.ipv6 = true;
        auto base = camera({{"main", "v", "Cam", 1920, 1080, "H264"},
                            {"sub", "v", "Cam", 640, 360, "H264"}},
                           [](const std::string& token) {
                               return token == "main" ? "rtsp://[fe80::1]/live/main"
                                                      : "rtsp://[::1]:10554/live/sub";
                           });
        ONVIFTestDevice device(options, [&](const Call& call) {
            if (call.action == "GetCapabilities") {
                return Reply{200, ONVIFTestDevice::capabilitiesReply(
                                      "http://[fe80::1]:8080/onvif/Media?ignored=1")};
            }
            return base(call);
        });
        const auto streams = ONVIF::resolve(typed, device.port(), 554, "admin", "secret");
        EXPECT_EQ(streams.main, std::vector<std::string>{"rtsp://[::1]:554/live/main"});
        EXPECT_EQ(streams.sub, std::vector<std::string>{"rtsp://[::1]:10554/live/sub"});
        ASSERT_EQ(device.calls("GetProfiles").size(), 1u);
        EXPECT_EQ(device.calls("GetProfiles")[0].path, "/onvif/Media");
        expectAllAccepted(device);
    }
}

} // namespace
} // namespace kestrin::deviceapi
