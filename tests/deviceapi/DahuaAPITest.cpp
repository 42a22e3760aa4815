#include "deviceapi/DahuaAPI.h"

#include "base/RTSPError.h"
#include "support/ApacheServer.h"
#include "support/Fixtures.h"
#include "support/ScriptedHTTPServer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kestrin::deviceapi {
namespace {

using test::ApacheServer;
using Pairs = std::vector<DahuaAPI::Pair>;

TEST(DahuaAPITest, ParsesKeyValueLines)
{
    struct Case {
        const char* name;
        std::string text;
        Pairs pairs;
    } cases[] = {
        {"CR LF lines", "a=1\r\nb=2\r\n", {{"a", "1"}, {"b", "2"}}},
        {"every line break kind",
         "a=1\rb=2\nc=3\vd=4\fe=5\u0085f=6\u2028g=7\u2029h=8",
         {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"e", "5"}, {"f", "6"}, {"g", "7"},
          {"h", "8"}}},
        {"empty lines and lines without = dropped", "\r\n\r\nError\r\na=1\n\n", {{"a", "1"}}},
        {"key kept as written, value trimmed of spaces and tabs",
         " key \t= \t value x \t\r\n", {{" key \t", "value x"}}},
        {"value keeps later =", "type=a=b", {{"type", "a=b"}}},
        {"duplicates kept in order", "k=1\nk=2", {{"k", "1"}, {"k", "2"}}},
        {"empty key and value", "=\n", {{"", ""}}},
        {"no trailing line break", "last=x", {{"last", "x"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DahuaAPI::parse(c.text), c.pairs);
    }
    const auto real = DahuaAPI::parse(test::readFixture("dahua/magicBox_getSystemInfo_nvr2x-4ks3.txt"));
    EXPECT_EQ(real, (Pairs{{"deviceType", "31"},
                           {"processor", "ST7108"},
                           {"serialNumber", "4F07335PAZEEA9B"},
                           {"updateSerial", "NVR2X-4KS3"}}));
}

TEST(DahuaAPITest, FactoryNamesAreTheDeviceRecordsOnes)
{
    EXPECT_TRUE(DahuaAPI::isFactoryName("Channel3", 3));
    EXPECT_TRUE(DahuaAPI::isFactoryName("CAM 12", 12));
    EXPECT_TRUE(DahuaAPI::isFactoryName("", 5));
    EXPECT_FALSE(DahuaAPI::isFactoryName("Channel3", 4));
    EXPECT_FALSE(DahuaAPI::isFactoryName("Garage", 1));
}

std::string titles(const std::vector<std::string>& names)
{
    std::string reply;
    for (std::size_t i = 0; i < names.size(); ++i) {
        reply += "table.ChannelTitle[" + std::to_string(i) + "].Name=" + names[i] + "\r\n";
    }
    return reply;
}

std::vector<std::string> factoryNames(int count)
{
    std::vector<std::string> names;
    for (int i = 1; i <= count; ++i) names.push_back("Channel" + std::to_string(i));
    return names;
}

std::string states(const std::vector<std::string>& connectionStates)
{
    std::string reply;
    for (std::size_t i = 0; i < connectionStates.size(); ++i) {
        const auto index = std::to_string(i);
        reply += "states[" + index + "].channel=" + index + "\r\nstates[" + index +
                 "].connectionState=" + connectionStates[i] + "\r\n";
    }
    return reply;
}

constexpr const char* kDeviceType = "/cgi-bin/magicBox.cgi";
constexpr const char* kTitles = "/cgi-bin/configManager.cgi";
constexpr const char* kStates = "/cgi-bin/LogicDeviceManager.cgi";

struct Recorder {
    std::optional<std::string> deviceType;
    std::optional<std::string> titles;
    std::optional<std::string> states;
};

ApacheServer::Options serving(const Recorder& recorder)
{
    ApacheServer::Options options;
    if (recorder.deviceType) options.files.emplace_back(kDeviceType, *recorder.deviceType);
    if (recorder.titles) options.files.emplace_back(kTitles, *recorder.titles);
    if (recorder.states) options.files.emplace_back(kStates, *recorder.states);
    return options;
}

model::ChannelList expected(int count, int total, std::vector<std::string> names, int connected,
                            std::string modelText)
{
    return model::ChannelList{count, total, std::move(names), connected, std::move(modelText)};
}

TEST(DahuaAPITest, ReadsRecordersThroughDigestAuthentication)
{
    if (!ApacheServer::installed()) GTEST_SKIP() << "apache2 is not installed";
    const std::string xvr = test::readFixture("dahua/magicBox_getDeviceType_xvr5108c-x.txt");
    auto userNamed = factoryNames(16);
    userNamed[9] = "Garage";
    const auto sixteen = factoryNames(16);
    const std::vector<std::string> firstFour(sixteen.begin(), sixteen.begin() + 4);
    std::vector<std::string> firstTen(userNamed.begin(), userNamed.begin() + 10);

    struct Case {
        const char* name;
        Recorder recorder;
        model::ChannelList list;
    } cases[] = {
        {"sixteen factory titles trimmed to the highest connected",
         {xvr, titles(sixteen),
          states({"Connected", "connected", "Connecting", "CONNECTED", "Unconnect", "Unconnect"})},
         expected(4, 16, firstFour, 3, "DH-XVR5108C-X")},
        {"user-named channel 10 and nothing connected",
         {xvr, titles(userNamed), states(std::vector<std::string>(16, "Unconnect"))},
         expected(10, 16, firstTen, 0, "DH-XVR5108C-X")},
        {"factory names everywhere and no state reply",
         {xvr, titles(sixteen), std::nullopt}, expected(16, 16, sixteen, 0, "DH-XVR5108C-X")},
        {"single camera with a factory name", {"type=IPC-HFW2431S\r\n", titles({"Channel1"}), ""},
         expected(1, 1, {"Channel1"}, 0, "IPC-HFW2431S")},
        {"door station whose titles fail", {"type=VTO2000A-2\r\n", std::nullopt, std::nullopt},
         expected(1, 1, {}, 0, "VTO2000A-2")},
        {"unusable title keys skipped and gaps left empty",
         {std::nullopt,
          "table.ChannelTitle[0].Name=CAM 1\r\ntable.ChannelTitle[x].Name=Bad\r\n"
          "table.ChannelTitle[1].NameX=Bad\r\ntable.ChannelTitle[+2].Name=Yard\r\n"
          "table.ChannelTitle[-1].Name=Negative\r\ntable.ChannelTitle[99999].Name=Far\r\n",
          std::nullopt},
         expected(3, 3, {"CAM 1", "", "Yard"}, 0, "")},
        {"connected channels above the count still counted",
         {std::nullopt, titles({"Channel1", "Porch"}),
          "states[0].channel=5\r\nstates[0].connectionState=Connected\r\n"
          "states[1].channel=x\r\nstates[1].connectionState=Connected\r\n"
          "states[2].connectionState=Connected\r\n"},
         expected(2, 2, {"Channel1", "Porch"}, 1, "")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ApacheServer apache(serving(c.recorder));
        try {
            EXPECT_EQ(DahuaAPI::channels("127.0.0.1", apache.port(), "admin", "secret"), c.list);
        } catch (const RTSPError& error) {
            ADD_FAILURE() << error.message;
        }
    }
}

TEST(DahuaAPITest, FailsOnlyWithTheChannelListMessage)
{
    if (!ApacheServer::installed()) GTEST_SKIP() << "apache2 is not installed";
    struct Case {
        const char* name;
        Recorder recorder;
        const char* password;
    } cases[] = {
        {"titles and model fail", {std::nullopt, std::nullopt, std::nullopt}, "secret"},
        {"titles hold nothing usable", {std::nullopt, "Error\r\nBad Request!\r\n", std::nullopt},
         "secret"},
        {"wrong password", {"type=X\r\n", titles({"Channel1"}), std::nullopt}, "wrong"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ApacheServer apache(serving(c.recorder));
        try {
            DahuaAPI::channels("127.0.0.1", apache.port(), "admin", c.password);
            ADD_FAILURE() << "expected a failure";
        } catch (const RTSPError& error) {
            EXPECT_EQ(error.message, "The device didn't return its channel list.");
            EXPECT_TRUE(error.retryable);
        }
    }
}

TEST(DahuaAPITest, ClosesItsConnectionWhenDone)
{
    using test::ScriptedHTTPServer;
    ScriptedHTTPServer server([](const ScriptedHTTPServer::Request& request, auto& connection) {
        const bool titles = request.target.find("ChannelTitle") != std::string::npos;
        connection.send(ScriptedHTTPServer::response(
            200, titles ? "table.ChannelTitle[0].Name=Gate\r\n" : "type=VTO\r\n"));
        return true; // keep-alive: only the client can end the connection
    });
    const auto list = DahuaAPI::channels("127.0.0.1", server.port(), "admin", "secret");
    EXPECT_EQ(list.names, std::vector<std::string>{"Gate"});
    EXPECT_EQ(server.connections(), 1) << "the three requests share one connection";
    EXPECT_TRUE(server.waitForPeerClose(std::chrono::seconds(2)));
}

TEST(DahuaAPITest, WritesIPv6HostsInBrackets)
{
    if (!ApacheServer::installed()) GTEST_SKIP() << "apache2 is not installed";
    ApacheServer apache(serving({"type=NVR\r\n", titles({"Channel1", "Drive"}), std::nullopt}));
    std::size_t logged = 0;
    for (const char* host : {"::1", "[::1]"}) {
        SCOPED_TRACE(host);
        const auto list = DahuaAPI::channels(host, apache.port(), "admin", "secret");
        EXPECT_EQ(list, expected(2, 2, {"Channel1", "Drive"}, 0, "NVR"));
        // One challenge, then the client's later requests carry the Digest answer at once; a
        // new client starts unauthenticated again.
        const auto log = apache.accessLog(logged + 4);
        ASSERT_EQ(log.size(), logged + 4);
        EXPECT_EQ(log[logged].target, "/cgi-bin/magicBox.cgi?action=getDeviceType");
        EXPECT_EQ(log[logged].status, 401);
        EXPECT_EQ(log[logged + 1].target, "/cgi-bin/magicBox.cgi?action=getDeviceType");
        EXPECT_EQ(log[logged + 2].target,
                  "/cgi-bin/configManager.cgi?action=getConfig&name=ChannelTitle");
        EXPECT_EQ(log[logged + 2].status, 200);
        EXPECT_EQ(log[logged + 3].target,
                  "/cgi-bin/LogicDeviceManager.cgi?action=getCameraState&uniqueChannels%5B0%5D=-1");
        logged += 4;
    }
}

} // namespace
} // namespace kestrin::deviceapi
