#include "deviceapi/ChannelListReader.h"

#include "support/ApacheServer.h"
#include "support/Fixtures.h"
#include "support/ScriptedHTTPServer.h"

#include <gtest/gtest.h>

namespace kestrin::deviceapi {
namespace {

using test::ApacheServer;

model::Device deviceAt(model::Brand brand, const std::string& host, int port)
{
    model::Device device;
    device.brand = brand;
    device.host = host;
    device.httpPort = port;
    device.username = "admin";
    return device;
}

TEST(ChannelListReaderTest, OtherBrandsAndEmptyHostsSendNothing)
{
    test::ScriptedHTTPServer server([](const test::ScriptedHTTPServer::Request&, auto& connection) {
        connection.send(test::ScriptedHTTPServer::response(200, "table.ChannelTitle[0].Name=A"));
        return true;
    });
    for (const auto brand : {model::Brand::uniview, model::Brand::reolink, model::Brand::onvif,
                             model::Brand::custom}) {
        SCOPED_TRACE(std::string(model::rawText(brand)));
        EXPECT_FALSE(ChannelListReader::read(deviceAt(brand, "127.0.0.1", server.port()), "x"));
    }
    EXPECT_FALSE(ChannelListReader::read(deviceAt(model::Brand::dahua, "", server.port()), "x"));
    EXPECT_EQ(server.connections(), 0);
}

TEST(ChannelListReaderTest, ReadsARecorderByBrandAndDropsFailures)
{
    if (!ApacheServer::installed()) GTEST_SKIP() << "apache2 is not installed";
    ApacheServer::Options options;
    options.files = {{"/ISAPI/ContentMgmt/InputProxy/channels",
                      test::readFixture("hikvision/hn_DS-7608NXI-I2_InputProxy_channels.xml")},
                     {"/cgi-bin/magicBox.cgi", "type=DHI-NVR2104HS\r\n"},
                     {"/cgi-bin/configManager.cgi", "table.ChannelTitle[0].Name=Gate\r\n"}};
    ApacheServer apache(options);

    const auto hikvision =
        ChannelListReader::read(deviceAt(model::Brand::hikvision, "127.0.0.1", apache.port()),
                                "secret");
    ASSERT_TRUE(hikvision);
    EXPECT_EQ(*hikvision, (model::ChannelList{4, 4, {"garden", "home", "road", "gate"}, 0, ""}));

    const auto dahua = ChannelListReader::read(
        deviceAt(model::Brand::dahua, "127.0.0.1", apache.port()), "secret");
    ASSERT_TRUE(dahua);
    EXPECT_EQ(*dahua, (model::ChannelList{1, 1, {"Gate"}, 0, "DHI-NVR2104HS"}));

    EXPECT_FALSE(ChannelListReader::read(
        deviceAt(model::Brand::dahua, "127.0.0.1", apache.port()), "wrong"));
    EXPECT_FALSE(ChannelListReader::read(
        deviceAt(model::Brand::hikvision, "127.0.0.1", apache.port()), "wrong"));
}

} // namespace
} // namespace kestrin::deviceapi
