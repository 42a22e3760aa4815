#include "window/DeviceEditor.h"

#include "base/Cancellation.h"
#include "base/RTSPError.h"
#include "support/FakeExecutor.h"

#include <gtest/gtest.h>

#include <memory>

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

// Camera events: a device whose event interface does not answer works all the same; the test
// result only says so, and nobody asks devices that have no such interface or ring instead.
TEST(DeviceEditorTest, ATestSaysWhenTheDevicesEventsAreUnavailable)
{
    struct Case {
        const char* name;
        Brand brand;
        bool doorStation;
        bool answers;
        bool asked;
        const char* ending;
    };
    const Case cases[] = {
        {"recorder without events", Brand::dahua, false, false, true, ". Events unavailable."},
        {"recorder with events", Brand::hikvision, false, true, true, "."},
        {"door station", Brand::dahua, true, false, false, "."},
        {"custom address", Brand::custom, false, false, false, "."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDevice device;
        device.answer = [](const std::string&) { return std::string("H.264, 640\u00D7360"); };
        EditorServices services = device.services();
        bool asked = false;
        services.eventsAvailable = [&](const model::Device&, const std::string&) {
            asked = true;
            return c.answers;
        };
        model::Device tested = recorder();
        tested.brand = c.brand;
        tested.isDoorStation = c.doorStation;
        tested.customPath = "/live";
        const auto outcome = DeviceEditorModel::test(tested, "x", services);
        EXPECT_TRUE(outcome.success) << outcome.text;
        EXPECT_EQ(asked, c.asked);
        EXPECT_TRUE(outcome.text.ends_with(std::string("640\u00D7360") + c.ending)) << outcome.text;
    }
}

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

// An editor on a scripted device whose calls wait in a fake executor, with what it told the
// skin and the owner in order.
struct EditorRun {
    test::FakeExecutor executor;
    FakeDevice device;
    std::vector<EditorView> views;
    std::vector<std::string> events;
    std::vector<std::pair<model::Device, std::string>> saves;
    std::unique_ptr<DeviceEditor> editor;

    explicit EditorRun(model::Device start = recorder(), std::string password = "pw",
                       std::function<void(EditorServices&)> adjust = {})
    {
        device.answer = [](const std::string&) { return std::string("H.264, 640\u00D7360"); };
        EditorServices services = device.services();
        services.readChannelList = [this](const model::Device&, const std::string&) {
            return device.list;
        };
        if (adjust) adjust(services);
        editor = std::make_unique<DeviceEditor>(std::move(start), std::move(password), false,
                                                std::nullopt, executor, std::move(services));
        editor->onChange = [this](const EditorView& view) {
            views.push_back(view);
            events.push_back(view.saved ? "closed" : "changed");
        };
        editor->onSave = [this](const model::Device& saved, const std::string& secret) {
            saves.emplace_back(saved, secret);
            events.push_back("saved");
        };
    }
    void type(const std::function<void(EditorFields&)>& change)
    {
        EditorFields fields = editor->view().fields;
        change(fields);
        editor->edit(fields);
    }
};

TEST(DeviceEditorTest, ASuccessfulTestShowsItsProgressThenMergesWhatItFound)
{
    EditorRun run;
    run.device.list = model::ChannelList{4, 4, {"A", "B", "C", "D"}, 4, "DHI-NVR"};
    run.type([](EditorFields& f) { f.password = "new"; });
    EXPECT_TRUE(run.views.empty()); // typing is the skin's own change

    run.editor->test();
    ASSERT_EQ(run.views.size(), 1u);
    EXPECT_TRUE(run.views.back().busy);
    EXPECT_EQ(run.views.back().status, "Connecting to 192.168.1.108\u2026");
    EXPECT_EQ(run.views.back().tone, EditorView::Tone::progress);
    EXPECT_TRUE(run.device.probed.empty()); // the device is asked on the executor only
    EXPECT_EQ(run.executor.pending(), 1u);

    run.executor.runAll();
    ASSERT_EQ(run.views.size(), 2u);
    const EditorView& done = run.views.back();
    EXPECT_FALSE(done.busy);
    EXPECT_EQ(done.tone, EditorView::Tone::success);
    EXPECT_EQ(done.status, "\u2713 It works! Channel 1: H.264, 640\u00D7360. Recorder: 4 cameras "
                           "online, showing 4 of 4 channels.");
    EXPECT_EQ(done.fields.channels, "4");

    // What the test found was found with these inputs: the save asks the device nothing more.
    run.editor->save();
    EXPECT_EQ(run.executor.pending(), 0u);
    EXPECT_EQ(run.events, (std::vector<std::string>{"changed", "changed", "closed", "saved"}));
    ASSERT_EQ(run.saves.size(), 1u);
    EXPECT_EQ(run.saves[0].first.channelNames, (std::vector<std::string>{"A", "B", "C", "D"}));
    EXPECT_EQ(run.saves[0].second, "new");
}

TEST(DeviceEditorTest, ATestAnswerForInputsTheUserHasSinceChangedMergesNothing)
{
    EditorRun run;
    run.device.list = model::ChannelList{4, 4, {"A", "B", "C", "D"}, 4, "DHI-NVR"};
    run.editor->test();
    run.type([](EditorFields& f) { f.host = "192.168.1.200"; });
    run.executor.runAll();
    EXPECT_EQ(run.views.back().tone, EditorView::Tone::success);
    EXPECT_EQ(run.views.back().fields.channels, "8");
    EXPECT_EQ(run.views.back().fields.host, "192.168.1.200");
    EXPECT_EQ(run.editor->model().device().channelNames, recorder().channelNames);
}

TEST(DeviceEditorTest, AnswersAfterCancelOrCloseChangeNothingAndTheirCallsAreStopped)
{
    model::Device onvif = recorder();
    onvif.brand = Brand::onvif;
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "closed" : "cancelled");
        bool stoppedBeforeTheCall = false;
        EditorRun run(onvif, "pw", [&](EditorServices& services) {
            services.resolveONVIF = [&](const model::Device&, const std::string&,
                                        const std::shared_ptr<Cancellation>& cancel) {
                stoppedBeforeTheCall = cancel && cancel->cancelled();
                return ONVIFStreams{{"rtsp://cam/main"}, {"rtsp://cam/sub"}, {"Porch"}};
            };
        });
        run.editor->save();
        ASSERT_EQ(run.executor.pending(), 1u);
        const std::size_t shown = run.views.size();
        if (destroy) {
            run.editor.reset();
        } else {
            run.editor->cancel();
        }
        run.executor.runAll();
        EXPECT_TRUE(stoppedBeforeTheCall);
        EXPECT_EQ(run.views.size(), shown);
        EXPECT_TRUE(run.saves.empty());
    }
}

TEST(DeviceEditorTest, ASecondTestSupersedesTheFirst)
{
    std::vector<std::shared_ptr<Cancellation>> calls;
    model::Device onvif = recorder();
    onvif.brand = Brand::onvif;
    EditorRun run(onvif, "pw", [&](EditorServices& services) {
        services.resolveONVIF = [&](const model::Device&, const std::string&,
                                    const std::shared_ptr<Cancellation>& cancel) {
            calls.push_back(cancel);
            return ONVIFStreams{{"rtsp://cam/main"}, {"rtsp://cam/sub"}, {"Porch"}};
        };
    });
    run.device.answer = [&](const std::string&) {
        return std::string(calls.size() == 1 ? "H.264, 640\u00D7360" : "H.265, 2560\u00D71440");
    };
    run.editor->test();
    run.type([](EditorFields& f) { f.host = "192.168.1.109"; });
    run.editor->test();
    EXPECT_EQ(run.views.back().status, "Connecting to 192.168.1.109\u2026");
    run.executor.runAll();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(calls[0]->cancelled());
    EXPECT_FALSE(calls[1]->cancelled());
    // Two "Connecting" views and one answer: the first test's never shows.
    ASSERT_EQ(run.views.size(), 3u);
    EXPECT_EQ(run.views.back().status,
              "\u2713 It works! Channel 1: H.265, 2560\u00D71440. Found 1 channel(s).");
    EXPECT_FALSE(run.views.back().busy);
    EXPECT_EQ(run.editor->model().device().onvifMain, std::vector<std::string>{"rtsp://cam/main"});
}

TEST(DeviceEditorTest, SaveReadsWhatItMustAndOnlyAFailedONVIFReadingKeepsTheForm)
{
    struct Case {
        const char* what;
        Brand brand;
        std::optional<model::ChannelList> list;
        std::string busyText;
        std::string failure; // "" when the device is saved
        std::vector<std::string> names;
    };
    const std::vector<Case> cases = {
        {"a recorder's list read anew",
         Brand::dahua,
         model::ChannelList{2, 2, {"Gate", "Porch"}, 2, "DHI-VTO2202"},
         "Reading the camera list\u2026",
         "",
         {"Gate", "Porch"}},
        {"a list that cannot be read saves what the form holds",
         Brand::dahua,
         std::nullopt,
         "Reading the camera list\u2026",
         "",
         {"Gate", "Yard"}},
        {"an ONVIF device that refuses",
         Brand::onvif,
         std::nullopt,
         "Asking the device for its camera list (ONVIF)\u2026",
         "\u2717 The device refused the login.",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EditorRun run;
        run.device.list = c.list;
        run.type([&](EditorFields& f) {
            f.brand = c.brand;
            f.password = "changed";
        });
        run.editor->save();
        ASSERT_FALSE(run.views.empty());
        EXPECT_TRUE(run.views.back().busy);
        EXPECT_EQ(run.views.back().status, c.busyText);
        run.executor.runAll();
        const EditorView& last = run.views.back();
        EXPECT_FALSE(last.busy);
        if (c.failure.empty()) {
            EXPECT_TRUE(last.saved);
            ASSERT_EQ(run.saves.size(), 1u);
            EXPECT_EQ(run.saves[0].first.channelNames, c.names);
            EXPECT_EQ(run.saves[0].second, "changed");
            EXPECT_EQ(run.events.back(), "saved");
        } else {
            EXPECT_FALSE(last.saved);
            EXPECT_EQ(last.status, c.failure);
            EXPECT_EQ(last.tone, EditorView::Tone::failure);
            EXPECT_TRUE(run.saves.empty());
        }
    }
}

TEST(DeviceEditorTest, AFormThatDoesNotCollectShowsItsProblemAndAsksTheDeviceNothing)
{
    EditorRun run;
    run.type([](EditorFields& f) { f.rtspPort = "0"; });
    for (const auto gesture : {&DeviceEditor::test, &DeviceEditor::save}) {
        (run.editor.get()->*gesture)();
        EXPECT_EQ(run.views.back().status, "The RTSP port must be a number between 1 and 65535.");
        EXPECT_EQ(run.views.back().tone, EditorView::Tone::failure);
        EXPECT_FALSE(run.views.back().busy);
    }
    EXPECT_EQ(run.executor.pending(), 0u);
    EXPECT_TRUE(run.saves.empty());
}

TEST(DeviceEditorTest, ANewBrandBringsItsRowsAndTheLoginLeavesAPastedAddress)
{
    EditorRun run;
    EXPECT_TRUE(run.editor->view().webPortRow);
    EXPECT_FALSE(run.editor->view().status.has_value());
    run.type([](EditorFields& f) { f.brand = Brand::onvif; });
    ASSERT_EQ(run.views.size(), 1u);
    EXPECT_EQ(run.views.back().fields.channels, "auto");
    EXPECT_FALSE(run.views.back().channelsEnabled);
    run.type([](EditorFields& f) { f.brand = Brand::custom; });
    EXPECT_TRUE(run.views.back().pathRow);
    EXPECT_FALSE(run.views.back().webPortRow);
    EXPECT_EQ(run.views.back().fields.channels, "8");

    // The form shows the tidied entries of a test, so that what it tested is what it shows.
    run.type([](EditorFields& f) {
        f.user.clear();
        f.password.clear();
        f.path = "rtsp://me:s3cret@cam.local/live";
    });
    run.editor->test();
    EXPECT_EQ(run.views.back().fields.path, "rtsp://cam.local/live");
    EXPECT_EQ(run.views.back().fields.user, "me");
    EXPECT_EQ(run.views.back().fields.password, "s3cret");
}

} // namespace
} // namespace kestrin::window
