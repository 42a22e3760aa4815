// Channel lists of the simulated Dahua and Hikvision devices of the lab, read through their
// strict Digest authentication.
#include "deviceapi/ChannelListReader.h"
#include "deviceapi/DahuaAPI.h"
#include "deviceapi/HikvisionAPI.h"
#include "deviceapi/HTTPDigestClient.h"
#include "deviceapi/XNode.h"

#include "base/RTSPError.h"
#include "support/LabProcess.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace kestrin::deviceapi {
namespace {

using test::LabProcess;

// Returns null after recording the failure, so callers must check the pointer before using it.
// ADD_FAILURE is used because a fatal assertion works only in functions returning void.
std::unique_ptr<LabProcess> startLab(const std::vector<std::string>& args)
{
    try {
        return std::make_unique<LabProcess>(args);
    } catch (const std::exception& error) {
        ADD_FAILURE() << error.what();
        return nullptr;
    }
}

// Numbers start at 1, as channels do: factoryTitles(2) gives "Channel1" and "Channel2".
std::vector<std::string> factoryTitles(int count)
{
    std::vector<std::string> titles;
    for (int i = 1; i <= count; ++i) titles.push_back("Channel" + std::to_string(i));
    return titles;
}

TEST(LabChannelsTest, DahuaRecorderIsTrimmedByUsage)
{
    auto lab = startLab({"--device", "nvr=dahua-nvr,channels=16,rtsp=off", "--device",
                         "vto=dahua-vto,rtsp=off"});
    ASSERT_TRUE(lab);
    const auto& nvr = lab->device("nvr");
    const auto device = lab->savedDevice("nvr");
    const auto password = nvr.at("password").get<std::string>();

    // With factory titles throughout, the connected inputs decide the length: the highest is 4, so
    // 4 of 16 channels remain, 3 of them connected. Channel 3 stays in the list though nothing is
    // connected to it.
    lab->post("/devices/nvr/config", {{"titles", factoryTitles(16)}, {"connected", {1, 2, 4}}});
    auto list = ChannelListReader::read(device, password);
    ASSERT_TRUE(list);
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(*list, (model::ChannelList{4, 16, factoryTitles(4), 3, "DHI-NVR4108HS-4KS2"}));

    auto named = factoryTitles(16);
    // Index 9 is channel 10. With nothing connected, this changed title is what keeps channels 1
    // to 10 in the list.
    named[9] = "Garage";
    // The empty array is spelled out because empty braces don't make one in this JSON library.
    lab->post("/devices/nvr/config", {{"titles", named}, {"connected", nlohmann::json::array()}});
    list = ChannelListReader::read(device, password);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->count, 10);
    EXPECT_EQ(list->total, 16);
    EXPECT_EQ(list->names.back(), "Garage");
    EXPECT_EQ(list->connected, 0);

    // Each read is one new client: one challenge, then the Digest answer on every request.
    const auto requests = lab->get("/devices/nvr/http")["requests"];
    // Counted before the wrong-password calls further down, which would add requests of their own.
    // The two reads so far account for all eight.
    ASSERT_EQ(requests.size(), 8u);
    EXPECT_EQ(requests[0]["status"], 401);
    EXPECT_TRUE(requests[1]["authorized"].get<bool>());
    EXPECT_TRUE(requests[3]["authorized"].get<bool>());

    const auto& vto = lab->device("vto");
    const auto door = ChannelListReader::read(lab->savedDevice("vto"),
                                              vto.at("password").get<std::string>());
    ASSERT_TRUE(door);
    EXPECT_EQ(door->count, 1);
    EXPECT_EQ(door->model, "VTO2202F-P-S2");

    // The reader reports a failed login as an empty result, so the error's text can be seen only
    // by calling DahuaAPI directly. That text speaks of the missing list and not of the login,
    // unlike Hikvision's.
    EXPECT_FALSE(ChannelListReader::read(device, "wrong"));
    try {
        DahuaAPI::channels(device.host, device.httpPort, device.username, "wrong");
        ADD_FAILURE() << "expected a failure";
    } catch (const RTSPError& error) {
        EXPECT_EQ(error.message, "The device didn't return its channel list.");
    }
}

TEST(LabChannelsTest, HikvisionRecorderWithOnlineInputs)
{
    auto lab = startLab({"--device", "nvr=hikvision-nvr,channels=4,rtsp=off"});
    ASSERT_TRUE(lab);
    const auto& nvr = lab->device("nvr");
    const auto device = lab->savedDevice("nvr");
    const auto password = nvr.at("password").get<std::string>();
    lab->post("/devices/nvr/config", {{"online", {1, 3}}});
    const auto list = ChannelListReader::read(device, password);
    ASSERT_TRUE(list);
    // Two online inputs change the connected number alone. All four channels stay, although
    // channel 4 is offline: this list isn't trimmed by usage as the Dahua one is.
    EXPECT_EQ(*list, (model::ChannelList{4, 4, {"garden", "home", "road", "gate"}, 2, ""}));
}

TEST(LabChannelsTest, HikvisionCameraFallsBackToVideoInputs)
{
    auto lab = startLab({"--device", "cam=hikvision-camera,rtsp=off"});
    ASSERT_TRUE(lab);
    const auto& cam = lab->device("cam");
    const auto camera = ChannelListReader::read(lab->savedDevice("cam"),
                                                cam.at("password").get<std::string>());
    ASSERT_TRUE(camera);
    // The connected number is 0 even though the camera works, because the video inputs give no
    // online state.
    EXPECT_EQ(*camera, (model::ChannelList{1, 1, {"Atelier"}, 0, ""}));

    try {
        // Called directly, since going through the reader would lose the message and the retryable
        // flag checked below.
        HikvisionAPI::channels(cam.at("host").get<std::string>(), cam.at("httpPort").get<int>(),
                               "admin", "wrong");
        ADD_FAILURE() << "expected a failure";
    } catch (const RTSPError& error) {
        EXPECT_EQ(error.message, "Web login failed");
        EXPECT_FALSE(error.retryable);
    }
}

} // namespace
} // namespace kestrin::deviceapi
