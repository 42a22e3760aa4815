#include "window/DeviceEditor.h"

#include "base/RTSPError.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrin::window {
namespace {

using model::Brand;

model::Device recorder()
{
    model::Device device;
    device.name = "Home";
    device.host = "192.168.1.108";
    device.brand = Brand::dahua;
    device.channelCount = 8;
    device.channelNames = {"Gate", "Yard"};
    return device;
}

TEST(DeviceEditorTest, CollectChecksInOrderAndTidiesTheEntries)
{
    struct Case {
        const char* what;
        std::function<void(EditorFields&)> edit;
        std::string problem; // "" when the form is accepted
        std::function<void(const model::Device&)> check;
    };
    const std::vector<Case> cases = {
        {"a pasted address keeps its host",
         [](EditorFields& f) { f.host = " rtsp://10.0.0.7:8554/live?x=1\n"; }, "",
         [](const model::Device& d) { EXPECT_EQ(d.host, "10.0.0.7"); }},
        {"an empty name takes the host", [](EditorFields& f) { f.name = " \t"; }, "",
         [](const model::Device& d) { EXPECT_EQ(d.name, "192.168.1.108"); }},
        {"empty ports mean 554 and 80",
         [](EditorFields& f) {
             f.rtspPort.clear();
             f.httpPort.clear();
         },
         "",
         [](const model::Device& d) {
             EXPECT_EQ(d.rtspPort, 554);
             EXPECT_EQ(d.httpPort, 80);
         }},
        {"no host",
         [](EditorFields& f) { f.host = "  "; },
         "Enter the IP address or DDNS name of the device.",
         {}},
        {"custom with a full address needs no host",
         [](EditorFields& f) {
             f.brand = Brand::custom;
             f.host.clear();
             f.path = "RTSP://cam.local/live";
         },
         "", [](const model::Device& d) { EXPECT_EQ(d.customPath, "RTSP://cam.local/live"); }},
        {"RTSP port 0",
         [](EditorFields& f) { f.rtspPort = "0"; },
         "The RTSP port must be a number between 1 and 65535.",
         {}},
        {"RTSP port 65536",
         [](EditorFields& f) { f.rtspPort = "65536"; },
         "The RTSP port must be a number between 1 and 65535.",
         {}},
        {"RTSP port text",
         [](EditorFields& f) { f.rtspPort = "55a"; },
         "The RTSP port must be a number between 1 and 65535.",
         {}},
        {"web port checked even where hidden",
         [](EditorFields& f) {
             f.brand = Brand::reolink;
             f.httpPort = "x";
         },
         "The web port must be a number between 1 and 65535.",
         {}},
        {"channels 0",
         [](EditorFields& f) { f.channels = "0"; },
         "Channels must be a number: 1 for a camera, or the number of cameras on the recorder.",
         {}},
        {"channels 257",
         [](EditorFields& f) { f.channels = "257"; },
         "Channels must be a number: 1 for a camera, or the number of cameras on the recorder.",
         {}},
        {"channels 256", [](EditorFields& f) { f.channels = "256"; }, "",
         [](const model::Device& d) { EXPECT_EQ(d.channelCount, 256); }},
        {"ONVIF keeps its count and ignores the field",
         [](EditorFields& f) {
             f.brand = Brand::onvif;
             f.channels = "auto";
         },
         "", [](const model::Device& d) { EXPECT_EQ(d.channelCount, 8); }},
        {"custom without a path",
         [](EditorFields& f) {
             f.brand = Brand::custom;
             f.path = " ";
         },
         "Enter the stream path (see the camera's manual), e.g. /live/ch{ch}.",
         {}},
        {"the first problem wins",
         [](EditorFields& f) {
             f.rtspPort = "0";
             f.channels = "0";
         },
         "The RTSP port must be a number between 1 and 65535.",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DeviceEditorModel editor(recorder(), "pw", false, std::nullopt);
        EditorFields fields = editor.initialFields();
        c.edit(fields);
        const auto collected = editor.collect(fields);
        EXPECT_EQ(collected.problem, c.problem);
        EXPECT_EQ(collected.device.has_value(), c.problem.empty());
        if (collected.device && c.check) {
            c.check(*collected.device);
            EXPECT_EQ(collected.device->channelNames, recorder().channelNames);
        }
    }
}

TEST(DeviceEditorTest, LoginInAPastedStreamAddressMovesToTheLoginFields)
{
    DeviceEditorModel editor(model::Device(), "", true, std::nullopt);
    EditorFields fields = editor.initialFields();
    fields.brand = Brand::custom;
    fields.user.clear();
    fields.path = "rtsp://me%40home:s3cret@cam.local:8554/live/ch1";
    const auto collected = editor.collect(fields);
    ASSERT_TRUE(collected.device.has_value()) << collected.problem;
    EXPECT_EQ(collected.device->customPath, "rtsp://cam.local:8554/live/ch1");
    EXPECT_EQ(collected.device->username, "me@home");
    EXPECT_EQ(fields.password, "s3cret");
    EXPECT_EQ(fields.path, "rtsp://cam.local:8554/live/ch1");

    // Entries the user made win; the path loses its login all the same.
    EditorFields typed = editor.initialFields();
    typed.brand = Brand::custom;
    typed.user = "viewer";
    typed.password = "mine";
    typed.path = "rtsp://a:b@cam.local/live";
    const auto kept = editor.collect(typed);
    ASSERT_TRUE(kept.device.has_value());
    EXPECT_EQ(kept.device->username, "viewer");
    EXPECT_EQ(typed.password, "mine");
    EXPECT_EQ(kept.device->customPath, "rtsp://cam.local/live");

    // An address whose login cannot be taken out is refused rather than stored with it; an
    // "@" after the host part is no login.
    for (const char* path : {"rtsp://admin:Secr3t@[fe80::1%25a@b]:554/live", "rtsp://a:b@c@/x"}) {
        SCOPED_TRACE(path);
        EditorFields odd = editor.initialFields();
        odd.brand = Brand::custom;
        odd.path = path;
        const auto refused = editor.collect(odd);
        EXPECT_FALSE(refused.device.has_value());
        EXPECT_NE(refused.problem.find("login that can't be taken out"), std::string::npos) << refused.problem;
    }
    EditorFields query = editor.initialFields();
    query.brand = Brand::custom;
    query.path = "rtsp://cam.local/live?owner=me@home";
    const auto plain = editor.collect(query);
    ASSERT_TRUE(plain.device.has_value()) << plain.problem;
    EXPECT_EQ(plain.device->customPath, "rtsp://cam.local/live?owner=me@home");
}

TEST(DeviceEditorTest, RowsFollowTheBrand)
{
    DeviceEditorModel editor(recorder(), "", false, std::nullopt);
    const auto onvif = editor.rows(Brand::onvif, "8");
    EXPECT_FALSE(onvif.channelsEnabled);
    EXPECT_EQ(onvif.channels, "auto");
    EXPECT_TRUE(onvif.webPort);
    const auto back = editor.rows(Brand::dahua, onvif.channels);
    EXPECT_TRUE(back.channelsEnabled);
    EXPECT_EQ(back.channels, "8");
    EXPECT_EQ(editor.rows(Brand::dahua, "12").channels, "12");
    const auto custom = editor.rows(Brand::custom, "1");
    EXPECT_TRUE(custom.path);
    EXPECT_FALSE(custom.webPort);
    EXPECT_FALSE(custom.pathTooltip.empty());
    EXPECT_FALSE(editor.rows(Brand::uniview, "1").webPort);

    model::Device withStreams = recorder();
    withStreams.onvifMain = {"rtsp://a/1", "rtsp://a/2"};
    EXPECT_EQ(
        DeviceEditorModel(withStreams, "", false, std::nullopt).rows(Brand::onvif, "").channels,
        "2");
}

TEST(DeviceEditorTest, SaveReadsOnlyWhenTheDetailsWereNotObtainedWithTheseInputs)
{
    struct Case {
        const char* what;
        std::function<void(EditorFields&)> edit;
        DeviceEditorModel::Reading reading;
    };
    using R = DeviceEditorModel::Reading;
    const std::vector<Case> cases = {
        {"unchanged", [](EditorFields&) {}, R::none},
        {"only the RTSP port", [](EditorFields& f) { f.rtspPort = "8554"; }, R::none},
        {"only the name", [](EditorFields& f) { f.name = "Other"; }, R::none},
        {"the password", [](EditorFields& f) { f.password = "new"; }, R::channelList},
        {"the web port", [](EditorFields& f) { f.httpPort = "8080"; }, R::channelList},
        {"ONVIF without addresses", [](EditorFields& f) { f.brand = Brand::onvif; }, R::onvif},
        {"a brand without a list", [](EditorFields& f) { f.brand = Brand::reolink; }, R::none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DeviceEditorModel editor(recorder(), "pw", false, std::nullopt);
        EditorFields fields = editor.initialFields();
        c.edit(fields);
        const auto collected = editor.collect(fields);
        ASSERT_TRUE(collected.device.has_value());
        EXPECT_EQ(editor.readingBeforeSave(*collected.device, fields.password), c.reading);
    }
    model::Device fresh;
    fresh.host = "10.0.0.1";
    DeviceEditorModel added(fresh, "", true, std::nullopt);
    EXPECT_EQ(added.readingBeforeSave(fresh, ""), R::channelList);
}

struct FakeDevice {
    std::vector<std::string> probed;
    std::function<std::string(const std::string&)> answer;
    std::optional<model::ChannelList> list;

    EditorServices services()
    {
        EditorServices s;
        s.probe = [this](const std::string& url, const std::string&, const std::string&, double) {
            probed.push_back(url);
            return answer(url);
        };
        s.readChannelList = [this](const model::Device&, const std::string&) { return list; };
        s.resolveONVIF = [](const model::Device&, const std::string&,
                             const std::shared_ptr<Cancellation>&) -> ONVIFStreams {
            throw RTSPError("The device refused the login.", false);
        };
        return s;
    }
};

TEST(DeviceEditorTest, TestProbesTheSubStreamThenTheMainOne)
{
    FakeDevice wrongLogin;
    wrongLogin.answer = [](const std::string&) -> std::string {
        throw RTSPError("Wrong username or password", false);
    };
    auto outcome = DeviceEditorModel::test(recorder(), "x", wrongLogin.services());
    EXPECT_FALSE(outcome.success);
    EXPECT_EQ(outcome.text, "\u2717 Wrong username or password");
    EXPECT_EQ(wrongLogin.probed.size(), 1u);

    FakeDevice noSub;
    noSub.answer = [](const std::string& url) -> std::string {
        if (url.find("subtype=1") != std::string::npos) throw RTSPError("No such stream", false);
        return "H.264, 1920\u00D71080";
    };
    noSub.list = model::ChannelList{8, 16, {"Gate"}, 8, "DHI-NVR4116"};
    outcome = DeviceEditorModel::test(recorder(), "x", noSub.services());
    EXPECT_TRUE(outcome.success);
    EXPECT_EQ(noSub.probed.size(), 2u);
    EXPECT_EQ(outcome.text,
              "\u2713 It works! Channel 1: H.264, 1920\u00D71080. Recorder: 8 cameras "
              "online, showing 8 of 16 channels.");
    EXPECT_EQ(outcome.device.channelNames, std::vector<std::string>{"Gate"});

    model::Device onvif = recorder();
    onvif.brand = Brand::onvif;
    FakeDevice refusing;
    refusing.answer = [](const std::string&) { return std::string("H.264, 640\u00D7360"); };
    outcome = DeviceEditorModel::test(onvif, "x", refusing.services());
    EXPECT_EQ(outcome.text, "\u2717 The device refused the login.");
    EXPECT_TRUE(refusing.probed.empty());

    // An ONVIF camera: its own addresses are probed, and the count comes from them.
    FakeDevice camera;
    camera.answer = [](const std::string&) { return std::string("H.265, 2560\u00D71440"); };
    EditorServices services = camera.services();
    services.resolveONVIF = [](const model::Device&, const std::string&,
                                const std::shared_ptr<Cancellation>&) {
        return ONVIFStreams{{"rtsp://cam/main"}, {"rtsp://cam/sub"}, {"Porch"}};
    };
    outcome = DeviceEditorModel::test(onvif, "x", services);
    EXPECT_EQ(outcome.text,
              "\u2713 It works! Channel 1: H.265, 2560\u00D71440. Found 1 channel(s).");
    EXPECT_EQ(camera.probed, std::vector<std::string>{"rtsp://cam/sub"});
    EXPECT_EQ(outcome.device.channelCount, 1);
    EXPECT_EQ(outcome.device.channelNames, std::vector<std::string>{"Porch"});
}

TEST(DeviceEditorTest, TestResultsCountOnlyForTheFormTheyWereMadeWith)
{
    DeviceEditorModel editor(recorder(), "pw", false, std::nullopt);
    EditorFields tested = editor.initialFields();
    tested.password = "new";
    auto collected = editor.collect(tested);
    ASSERT_TRUE(collected.device.has_value());

    FakeDevice device;
    device.answer = [](const std::string&) { return std::string("H.264, 640\u00D7360"); };
    device.list = model::ChannelList{4, 4, {"A", "B", "C", "D"}, 4, "DHI-NVR"};
    const auto outcome = DeviceEditorModel::test(*collected.device, "new", device.services());
    ASSERT_TRUE(outcome.success);

    // The user typed another address while the test ran: nothing is merged.
    EditorFields edited = tested;
    edited.host = "192.168.1.200";
    EXPECT_FALSE(editor.mergeTest(outcome, tested, edited).has_value());
    EXPECT_EQ(editor.device().channelNames, recorder().channelNames);

    EXPECT_EQ(editor.mergeTest(outcome, tested, tested), 4);
    EXPECT_EQ(editor.device().channelNames.size(), 4u);
    // The details now belong to the tested inputs: saving them needs no second reading, while
    // going back to the old password does.
    collected = editor.collect(tested);
    EXPECT_EQ(editor.readingBeforeSave(*collected.device, "new"), DeviceEditorModel::Reading::none);
    EXPECT_EQ(editor.readingBeforeSave(*collected.device, "pw"),
              DeviceEditorModel::Reading::channelList);

    const auto generation = editor.beginWork();
    EXPECT_TRUE(editor.isCurrent(generation));
    editor.cancel();
    EXPECT_FALSE(editor.isCurrent(generation));
}

TEST(DeviceEditorTest, OnlyONVIFFailuresStopASave)
{
    FakeDevice device;
    device.list = std::nullopt;
    const auto listed = DeviceEditorModel::readBeforeSave(DeviceEditorModel::Reading::channelList,
                                                          recorder(), "pw", device.services());
    EXPECT_TRUE(listed.success);
    model::Device onvif = recorder();
    onvif.brand = Brand::onvif;
    const auto refused = DeviceEditorModel::readBeforeSave(DeviceEditorModel::Reading::onvif, onvif,
                                                           "pw", device.services());
    EXPECT_FALSE(refused.success);
    EXPECT_EQ(refused.text, "\u2717 The device refused the login.");
}

} // namespace
} // namespace kestrin::window
