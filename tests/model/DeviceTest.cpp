/*
 * Exercises the device record through its public functions: building stream addresses, naming
 * channels, composing titles, writing and reading JSON, and answering what a brand can do. Most
 * tests are tables whose rows are run on a device, with the row's name traced so that a failure
 * points to it. The JSON tests send a device or a literal record through Device::fromJSON, whose
 * empty result means that the record was rejected. No state is shared between tests, so they can
 * run in any order.
 */
#include "model/Device.h"

#include "base/Text.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kestrin::model {
namespace {

Device makeDevice(Brand brand, std::string host, int rtspPort = 554)
{
    Device device;
    device.brand = brand;
    device.host = std::move(host);
    device.rtspPort = rtspPort;
    return device;
}

TEST(DeviceTest, StreamURLForEveryBrand)
{
    Device onvif = makeDevice(Brand::onvif, "10.0.0.2");
    // Two main addresses and no sub address: channel 2 reads the second entry, and channel 3 has
    // nothing to fall back on.
    onvif.onvifMain = {"rtsp://10.0.0.2/main1", "rtsp://10.0.0.2/main2"};

    Device onvifSubOnly = makeDevice(Brand::onvif, "10.0.0.2");
    onvifSubOnly.onvifSub = {"rtsp://10.0.0.2/sub1"};

    auto custom = [](std::string path) {
        // Port 8554 differs from makeDevice's default of 554, so an address that ignored the
        // device's own port would show up.
        Device device = makeDevice(Brand::custom, "cam.local", 8554);
        device.customPath = std::move(path);
        return device;
    };

    struct Case {
        const char* name;
        Device device;
        int channel;
        StreamQuality quality;
        std::optional<std::string> expected;
    };
    // The Hikvision rows expect channel times 100, plus 1 for main or 2 for sub: channel 12 sub
    // gives 1202. The Reolink rows pad the channel to two digits, so 3 becomes 03 and 12 stays. A
    // bare IPv6 host gains brackets, and a bracketed one must not gain a second pair. A custom
    // path is trimmed and put behind host and port, unless it already starts with a scheme in
    // either case.
    const Case cases[] = {
        {"dahua main", makeDevice(Brand::dahua, "192.168.1.108"), 1, StreamQuality::main,
         "rtsp://192.168.1.108:554/cam/realmonitor?channel=1&subtype=0"},
        {"dahua IPv6 sub", makeDevice(Brand::dahua, "fe80::1"), 2, StreamQuality::sub,
         "rtsp://[fe80::1]:554/cam/realmonitor?channel=2&subtype=1"},
        {"dahua bracketed IPv6", makeDevice(Brand::dahua, "[fe80::1]"), 2, StreamQuality::sub,
         "rtsp://[fe80::1]:554/cam/realmonitor?channel=2&subtype=1"},
        {"hikvision ch1 main", makeDevice(Brand::hikvision, "10.1.1.1"), 1, StreamQuality::main,
         "rtsp://10.1.1.1:554/Streaming/Channels/101"},
        {"hikvision ch12 sub", makeDevice(Brand::hikvision, "10.1.1.1", 10554), 12,
         StreamQuality::sub, "rtsp://10.1.1.1:10554/Streaming/Channels/1202"},
        {"uniview ch1 main", makeDevice(Brand::uniview, "10.2.2.2"), 1, StreamQuality::main,
         "rtsp://10.2.2.2:554/unicast/c1/s0/live"},
        {"reolink ch3 main", makeDevice(Brand::reolink, "10.3.3.3"), 3, StreamQuality::main,
         "rtsp://10.3.3.3:554/h264Preview_03_main"},
        {"reolink ch12 sub", makeDevice(Brand::reolink, "10.3.3.3"), 12, StreamQuality::sub,
         "rtsp://10.3.3.3:554/h264Preview_12_sub"},
        {"onvif main", onvif, 2, StreamQuality::main, "rtsp://10.0.0.2/main2"},
        {"onvif sub falls back to main", onvif, 2, StreamQuality::sub, "rtsp://10.0.0.2/main2"},
        {"onvif main falls back to sub", onvifSubOnly, 1, StreamQuality::main,
         "rtsp://10.0.0.2/sub1"},
        {"onvif beyond both lists", onvif, 3, StreamQuality::main, std::nullopt},
        {"custom template with blanks", custom("  live/{ch2}?s={sub}&t={stream}\n"), 1,
         StreamQuality::sub, "rtsp://cam.local:8554/live/01?s=1&t=sub"},
        {"custom path with slash", custom("/ch{ch}"), 4, StreamQuality::main,
         "rtsp://cam.local:8554/ch4"},
        {"custom whole address in capitals", custom("RTSP://other:1/{stream}"), 1,
         StreamQuality::main, "RTSP://other:1/main"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.device.streamURL(c.channel, c.quality), c.expected);
    }
}

TEST(DeviceTest, ChannelNamesHideFactoryAndGenericNames)
{
    struct Case {
        const char* name;
        std::vector<std::string> names;
        int channel;
        std::string expected;
    };
    // A channel's name sits at index channel - 1, and the answer falls back to "Camera" and the
    // channel number when the list is too short. A trailing number counts as generic after plain
    // letters if it equals the channel: "Eingang1" is hidden on channel 1, but "Hall 1" on channel
    // 2 is kept. Duplicates are compared after trimming, so "Front" and "Front " become "Front 1"
    // and "Front 2".
    const Case cases[] = {
        {"no names", {}, 3, "Camera 3"},
        {"IPC", {"IPC"}, 1, "Camera 1"},
        {"Channel 01", {"Channel 01"}, 1, "Camera 1"},
        {"Main stream", {"Main stream"}, 1, "Camera 1"},
        {"IPC1", {"IPC1"}, 1, "Camera 1"},
        {"profile token", {"Profile_1"}, 1, "Camera 1"},
        {"Cam 01 factory", {"Cam 01"}, 1, "Camera 1"},
        {"letters then own number", {"Eingang1"}, 1, "Camera 1"},
        {"accented letters then own number", {"Caméra3", "", "Caméra3"}, 3, "Camera 3"},
        {"user name kept", {"Front door"}, 1, "Front door"},
        {"name ending in another number", {"Cam-1", "Channel 2"}, 1, "Cam-1"},
        {"number of another channel", {"x", "Hall 1"}, 2, "Hall 1"},
        {"space inside prefix", {"Garden cam 1"}, 1, "Garden cam 1"},
        {"duplicates told apart", {"Front", "Front "}, 2, "Front 2"},
        {"duplicates first", {"Front", "Front\t"}, 1, "Front 1"},
        {"surrounding blanks trimmed", {"  Yard  "}, 1, "Yard"},
        {"IP camera words", {"IP Camera 05", "ipcamera"}, 1, "Camera 1"},
        {"letter D and a number", {"D12"}, 1, "Camera 1"},
        {"word inside a name", {"Mediathek"}, 1, "Camera 1"},
        {"two numbers", {"Cam 1 2"}, 1, "Cam 1 2"},
        {"generic word with more", {"Camera north"}, 1, "Camera north"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Device device;
        device.channelNames = c.names;
        EXPECT_EQ(device.channelName(c.channel), c.expected);
    }
}

TEST(DeviceTest, FactoryNameTest)
{
    // Names that are blank or just the channel's own number count as factory names. "Channel 2" on
    // channel 1 does not: the number has to match the channel asked about, with leading zeros
    // ignored.
    const struct {
        const char* name;
        int channel;
        bool expected;
    } cases[] = {
        {"Channel1", 1, true},
        {"Channel 1", 1, true},
        {"IPC 1", 1, true},
        {"Cam 01", 1, true},
        {"1", 1, true},
        {"  ", 1, true},
        {"Front door", 1, false},
        {"Channel 2", 1, false},
        {"Cam-1", 1, false},
        {"Garden cam 1", 1, false},
        {"Kamera\xC2\xB2", 2, false}, // superscript two is numeric but not a decimal digit
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isFactoryChannelName(c.name, c.channel), c.expected);
    }
    // Channel numbers outside the contract must not crash.
    Device device;
    // With index channel - 1, these calls would reach for entries -1 and -3, so the range check
    // has to cover both ends.
    EXPECT_EQ(device.channelName(0), "Camera 0");
    EXPECT_EQ(device.channelName(-2), "Camera -2");
}

// A 40,000-character channel name once overflowed the stack at every start (the name was
// already saved): naming stays linear in the name's length, and stored texts are capped.
TEST(DeviceTest, VeryLongNamesOfEveryKindAreNamedAndCapped)
{
    struct Case {
        const char* name;
        std::string text;
    };
    // Each letter takes two bytes, so 20,000 of them give the same 40,000 bytes as the other rows.
    std::string accented;
    for (int i = 0; i < 20'000; ++i)
        accented += "\xC3\xA9"; // é
    const Case cases[] = {
        {"digits", std::string(40'000, '7')},
        {"letters", std::string(40'000, 'a')},
        {"blanks", std::string(40'000, ' ')},
        {"tabs and line breaks", std::string(20'000, '\t') + std::string(20'000, '\n')},
        {"a generic word, then digits", "cam" + std::string(40'000, '0')},
        {"accented letters", accented},
        {"not UTF-8", std::string(40'000, '\xFF')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Device device;
        device.name = c.text;
        device.channelCount = 2;
        // Giving both channels the same text sends the long names through the comparison for
        // duplicates as well.
        device.channelNames = {c.text, c.text};
        EXPECT_FALSE(device.channelTitle(1).empty());
        EXPECT_FALSE(device.channelName(2).empty());

        // By default dump throws on bytes that are not UTF-8. The replace handler writes U+FFFD
        // instead, so the 0xFF row reaches the parser.
        const auto loaded = Device::fromJSON(nlohmann::json::parse(
            device.toJSON().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
        ASSERT_TRUE(loaded);
        EXPECT_LE(loaded->name.size(), kMaximumDeviceText);
        // A UTF-8 character has at most four bytes, so backing up to a character boundary at the
        // cap loses at most three. The lower bound also shows that a name of 40,000 blanks is
        // stored untrimmed.
        EXPECT_GE(loaded->name.size(), kMaximumDeviceText - 3);
        ASSERT_EQ(loaded->channelNames.size(), 2u);
        EXPECT_LE(loaded->channelNames[0].size(), kMaximumDeviceText);
        EXPECT_TRUE(text::isValidUTF8(loaded->name));
    }
}

TEST(DeviceTest, TitleUsesHostWhenUnnamedAndAddsChannelForRecorders)
{
    Device camera;
    camera.host = "10.0.0.5";
    EXPECT_EQ(camera.channelTitle(1), "10.0.0.5");

    Device recorder;
    recorder.name = "Shop";
    recorder.channelCount = 4;
    recorder.channelNames = {"Till", "IPC"};
    EXPECT_EQ(recorder.channelTitle(1), "Shop \u2013 Till");
    EXPECT_EQ(recorder.channelTitle(2), "Shop \u2013 Camera 2");
}

// Records written before the choice existed read as "off".
TEST(DeviceTest, NotificationChoiceIsOffUnlessStored)
{
    const auto old = Device::fromJSON(nlohmann::json::parse(R"({"id":"A","host":"10.0.0.7"})"));
    ASSERT_TRUE(old);
    EXPECT_FALSE(old->notifyEvents);
    // This checks that no device comes back at all: a choice of the wrong type rejects the record
    // instead of reading as off.
    EXPECT_FALSE(Device::fromJSON(nlohmann::json::parse(R"({"notifyEvents":"yes"})")));
}

TEST(DeviceTest, JSONReadsSubsetsAndRejectsWrongTypes)
{
    const auto hostOnly = Device::fromJSON(nlohmann::json::parse(R"({"host":"10.0.0.7"})"));
    ASSERT_TRUE(hostOnly);
    EXPECT_EQ(hostOnly->brand, Brand::onvif);
    EXPECT_EQ(hostOnly->username, "");
    EXPECT_EQ(hostOnly->rtspPort, 554);
    EXPECT_EQ(hostOnly->httpPort, 80);
    EXPECT_EQ(hostOnly->channelCount, 1);
    // A record without an id is given one; 36 is the length of a UUID's text, 32 hex digits and
    // four hyphens.
    EXPECT_EQ(hostOnly->id.size(), 36u);

    // The brand is the exception to rejecting wrong types: an unknown text, a number, null or a
    // list reads as onvif. The port checked below shows that the rest of the record is still read.
    for (const char* brand : {R"("nikon")", "7", "null", R"(["dahua"])"}) {
        SCOPED_TRACE(brand);
        const auto device = Device::fromJSON(nlohmann::json::parse(
            std::string(R"({"brand":)") + brand + R"(,"host":"h","rtspPort":10554})"));
        ASSERT_TRUE(device);
        EXPECT_EQ(device->brand, Brand::onvif);
        EXPECT_EQ(device->rtspPort, 10554);
    }

    // Values are not converted: the text "554" is no port and 1 is no boolean. 99999999999 does
    // not fit in 32 bits and has to be refused rather than wrapped.
    for (const char* record :
         {R"({"rtspPort":"554"})", R"({"name":5})", R"({"onvifMain":"rtsp://x"})",
          R"({"channelNames":[1]})", R"({"isDoorStation":1})", R"({"channelCount":1.5})",
          R"({"httpPort":99999999999})", "[]"}) {
        SCOPED_TRACE(record);
        EXPECT_FALSE(Device::fromJSON(nlohmann::json::parse(record)));
    }
}

TEST(DeviceTest, JSONRoundTripsAllFifteenKeys)
{
    // Fourteen fields are set here, and the id is the fifteenth key. Values that differ from the
    // defaults matter: a key lost on the way would otherwise come back as its default and still
    // compare equal.
    Device device;
    device.name = "Door";
    device.brand = Brand::hikvision;
    device.host = "fe80::2";
    device.rtspPort = 10554;
    device.httpPort = 8080;
    device.username = "viewer";
    device.channelCount = 2;
    device.customPath = "x";
    device.onvifMain = {"a"};
    device.onvifSub = {"b"};
    device.serial = "SN1";
    device.channelNames = {"Gate", ""};
    device.isDoorStation = true;
    device.notifyEvents = true;

    const auto json = device.toJSON();
    EXPECT_EQ(json.size(), 15u);
    EXPECT_EQ(json["brand"], "hikvision");
    const auto back = Device::fromJSON(nlohmann::json::parse(json.dump()));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, device);
}

TEST(DeviceTest, BrandTexts)
{
    EXPECT_EQ(discoveryLabel(Brand::dahua), "Dahua");
    EXPECT_EQ(discoveryLabel(Brand::hikvision), "Hikvision");
    EXPECT_EQ(discoveryLabel(Brand::uniview), "Uniview (UNV)");
    EXPECT_EQ(discoveryLabel(Brand::onvif), "Other (ONVIF)");
    EXPECT_EQ(discoveryLabel(Brand::custom), "Custom RTSP address");
    // Records store this text, so a brand whose text did not read back would change its brand on
    // the next load.
    for (const auto brand : kAllBrands)
        EXPECT_EQ(brandFromRawText(rawText(brand)), brand);
    EXPECT_EQ(rawText(VideoCodec::h265), "H.265");
}

} // namespace
} // namespace kestrin::model

namespace kestrin::model {
namespace {

// The one table every menu, tile, listener and search asks; a brand that gains recordings or a
// door-station flag on the wrong brand shows up here first.
TEST(DeviceTest, WhatEachBrandCanDoBeyondStreaming)
{
    struct Case {
        Brand brand;
        bool recordings, channelList, intercomWhenMarked;
        PTZInterface ptz;
        EventInterface events;
    };
    const Case cases[] = {
        {Brand::dahua, true, true, true, PTZInterface::dahua, EventInterface::dahua},
        {Brand::hikvision, true, true, false, PTZInterface::hikvision, EventInterface::hikvision},
        {Brand::uniview, false, false, false, PTZInterface::none, EventInterface::onvif},
        {Brand::reolink, false, false, false, PTZInterface::none, EventInterface::onvif},
        {Brand::onvif, false, false, false, PTZInterface::none, EventInterface::onvif},
        {Brand::custom, false, false, false, PTZInterface::none, EventInterface::none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(rawText(c.brand)));
        Device device;
        device.brand = c.brand;
        EXPECT_EQ(device.hasRecordings(), c.recordings);
        EXPECT_EQ(device.readsChannelList(), c.channelList);
        EXPECT_EQ(capabilities(c.brand).ptz, c.ptz);
        EXPECT_EQ(capabilities(c.brand).events, c.events);
        // The mark is off on a new device. Setting it on the same device then shows that it takes
        // effect for Dahua alone, and that the other brands ignore it.
        EXPECT_FALSE(device.isIntercom());
        device.isDoorStation = true;
        EXPECT_EQ(device.isIntercom(), c.intercomWhenMarked);
    }
}

} // namespace
} // namespace kestrin::model
