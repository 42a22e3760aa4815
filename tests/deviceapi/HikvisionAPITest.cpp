/*
 * Runs HikvisionAPI::channels against an Apache that serves prepared replies at three ISAPI paths.
 * A Device says which replies exist, serving() turns it into server options, and the returned list
 * or the thrown error is compared as a whole. The cases together describe the lookup: the input
 * proxy list comes first, with the status list adding the number of online channels, and the video
 * inputs take over when the proxy list is missing or empty.
 */
#include "deviceapi/HikvisionAPI.h"

#include "base/RTSPError.h"
#include "support/ApacheServer.h"
#include "support/Fixtures.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kestrin::deviceapi {
namespace {

using test::ApacheServer;

constexpr const char* kProxy = "/ISAPI/ContentMgmt/InputProxy/channels";
constexpr const char* kStatus = "/ISAPI/ContentMgmt/InputProxy/channels/status";
constexpr const char* kInputs = "/ISAPI/System/Video/inputs/channels";

// An unset member means no file, so that path answers 404. This differs from a reply that arrives
// but can't be read, which is set to text that isn't XML.
struct Device {
    std::optional<std::string> proxy;
    std::optional<std::string> status;
    std::optional<std::string> inputs;
};

ApacheServer::Options serving(const Device& device)
{
    ApacheServer::Options options;
    if (device.proxy) options.files.emplace_back(kProxy, *device.proxy);
    if (device.status) options.files.emplace_back(kStatus, *device.status);
    if (device.inputs) options.files.emplace_back(kInputs, *device.inputs);
    return options;
}

// Id and name go in unescaped, so callers must pass text without XML markup.
std::string proxyChannel(const std::string& id, const std::string& name)
{
    return "<InputProxyChannel><id>" + id + "</id><name>" + name +
           "</name><sourceInputPortDescriptor><srcInputPort>1</srcInputPort>"
           "</sourceInputPortDescriptor></InputProxyChannel>";
}

// Ids 1, 2 and 5 are usable; the entries with no id, "x3" and an empty id must be dropped. The
// highest id sets the length, so the names become A, B, "", "", E, with blanks for 3 and 4.
const std::string kRecorderProxy =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<InputProxyChannelList version=\"2.0\" "
    "xmlns=\"http://www.isapi.org/ver20/XMLSchema\">" +
    proxyChannel("1", "A") + proxyChannel("2", "B") + proxyChannel("5", "E") +
    "<InputProxyChannel><name>no id</name></InputProxyChannel>" + proxyChannel("x3", "Bad") +
    proxyChannel("", "Empty") + "</InputProxyChannelList>";

// The id is 1 each time, so the online count in these tests goes by entries and not by distinct
// ids.
std::string statusOf(const std::string& online)
{
    return "<InputProxyChannelStatus><id>1</id><online>" + online +
           "</online></InputProxyChannelStatus>";
}

// Two entries count as online: "true" and the one with white space around it. "True", "true yes",
// "false" and the entry without an online element don't.
const std::string kRecorderStatus =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<InputProxyChannelStatusList>" +
    statusOf("true") + statusOf("\n  true\n") + statusOf("True") + statusOf("true yes") +
    statusOf("false") + "<InputProxyChannelStatus><id>9</id></InputProxyChannelStatus>" +
    "</InputProxyChannelStatusList>";

// Count and total are equal and the model is empty in each list expected here.
model::ChannelList expected(int count, std::vector<std::string> names, int connected)
{
    return model::ChannelList{count, count, std::move(names), connected, ""};
}

TEST(HikvisionAPITest, ReadsRecordersAndCamerasThroughDigestAuthentication)
{
    if (!ApacheServer::installed()) GTEST_SKIP() << "apache2 is not installed";
    // A missing or unreadable status reply costs no more than the online count, which becomes 0;
    // the channels are still returned. The last two rows reach the video inputs by different
    // routes: the camera has no proxy list at all, while the DVR has one without channels. Its
    // four names must then come from the video inputs.
    struct Case {
        const char* name;
        Device device;
        model::ChannelList list;
    } cases[] = {
        {"recorder with ids 1, 2, 5, two online", {kRecorderProxy, kRecorderStatus, std::nullopt},
         expected(5, {"A", "B", "", "", "E"}, 2)},
        {"real 32-channel recorder without a status reply",
         {test::readFixture("hikvision/hn_DS-7732NI-M4_InputProxy_channels.xml"), std::nullopt,
          std::nullopt},
         expected(18,
                  {"Cucina", "Portico1 EXT", "Portico2 EXT", "Cortile", "Facciata", "Tetto",
                   "Terrazzo P2", "Garage1 PT", "Ingresso PT", "Tavernetta1 PT", "Tavernetta2 PT",
                   "Salone1 P1", "Salone2 P1", "Cucina P1", "Ingresso P1", "Studio P1",
                   "Spogliatoio P1", "Letto P1"},
                  0)},
        {"recorder whose status reply is not XML",
         {kRecorderProxy, "<html><body>oops", std::nullopt}, expected(5, {"A", "B", "", "", "E"}, 0)},
        {"real camera answering 404 on the input proxy",
         {std::nullopt, std::nullopt,
          test::readFixture("hikvision/hn_DS-2CD2346G2-ISU_Video_inputs_channels.xml")},
         expected(1, {"Atelier"}, 0)},
        {"real DVR with an empty input-proxy list",
         {test::readFixture("hikvision/hn_iDS-7204HUHI-M1_InputProxy_channels.xml"), std::nullopt,
          test::readFixture("hikvision/hn_iDS-7204HUHI-M1_Video_inputs_channels.xml")},
         expected(4, {"Entrada", "Camera 02", "Terraza - Taller", "Camera 04"}, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ApacheServer apache(serving(c.device));
        // Caught inside the loop so that an unexpected error is reported under its row's name and
        // the other rows still run.
        try {
            EXPECT_EQ(HikvisionAPI::channels("127.0.0.1", apache.port(), "admin", "secret"), c.list);
        } catch (const RTSPError& error) {
            ADD_FAILURE() << error.message;
        }
    }
}

TEST(HikvisionAPITest, FailuresComeFromTheVideoInputsOrTheMissingList)
{
    if (!ApacheServer::installed()) GTEST_SKIP() << "apache2 is not installed";
    // Well-formed XML, but neither 0 nor -3 is a valid id, so no channel is left and the result is
    // the same error as for an unreadable reply.
    const std::string negativeOnly =
        "<VideoInputChannelList><VideoInputChannel><id>0</id><name>zero</name></VideoInputChannel>"
        "<VideoInputChannel><id>-3</id></VideoInputChannel></VideoInputChannelList>";
    // A refused login ends the lookup with its own message, which isn't retryable. In the other
    // rows the proxy list is absent, so the error comes from the video inputs: their 404, or a
    // reply that yields no channel.
    struct Case {
        const char* name;
        Device device;
        const char* password;
        const char* message;
        bool retryable;
    } cases[] = {
        {"wrong password", {kRecorderProxy, kRecorderStatus, std::nullopt}, "wrong",
         "Web login failed", false},
        {"neither resource", {std::nullopt, std::nullopt, std::nullopt}, "secret", "HTTP 404", true},
        {"video inputs not XML", {std::nullopt, std::nullopt, "not xml"}, "secret",
         "The device didn't return its channel list.", true},
        {"no id of at least 1", {std::nullopt, std::nullopt, negativeOnly}, "secret",
         "The device didn't return its channel list.", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ApacheServer apache(serving(c.device));
        try {
            HikvisionAPI::channels("127.0.0.1", apache.port(), "admin", c.password);
            ADD_FAILURE() << "expected a failure";
        } catch (const RTSPError& error) {
            EXPECT_EQ(error.message, c.message);
            EXPECT_EQ(error.retryable, c.retryable);
        }
    }
}

TEST(HikvisionAPITest, WritesIPv6HostsInBrackets)
{
    if (!ApacheServer::installed()) GTEST_SKIP() << "apache2 is not installed";
    ApacheServer apache(serving({kRecorderProxy, kRecorderStatus, std::nullopt}));
    // The host is passed bare. Without brackets in the URL, the port couldn't be told from the
    // last group of the address.
    EXPECT_EQ(HikvisionAPI::channels("::1", apache.port(), "admin", "secret"),
              expected(5, {"A", "B", "", "", "E"}, 2));
    const auto log = apache.accessLog(3);
    // Three entries for two resources: the first is the challenge, then come the proxy list and
    // the status list. The status request isn't challenged again, so the credentials are reused
    // within one call.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[1].target, kProxy);
    EXPECT_EQ(log[2].target, kStatus);
}

} // namespace
} // namespace kestrin::deviceapi
