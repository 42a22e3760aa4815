// PTZ commands against the lab's simulated cameras: the devices record what arrived.
#include "ptz/PTZ.h"

#include "base/Dispatch.h"
#include "support/LabProcess.h"

#include <gtest/gtest.h>

namespace kestrin::ptz {
namespace {

using namespace std::chrono_literals;
using test::LabProcess;

// Runs the main run loop until `done` holds, looking every 50 ms (the lab's log is not an
// event of this process).
bool eventually(const std::function<bool()>& done)
{
    // The steady clock keeps the limit at 20 s even if the system time is changed. The condition
    // is tested before the deadline, so one that already holds returns at once, and one that comes
    // true during the last wait still counts.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // Running the loop instead of sleeping lets work queued on it go on during the wait.
        RunLoop::main().runUntil(std::chrono::steady_clock::now() + 50ms);
    }
    return true;
}

// Requests without accepted credentials are dropped, so an unanswered Digest challenge doesn't
// disturb the counts and positions checked below.
std::vector<nlohmann::json> authorized(LabProcess& lab, const std::string& name)
{
    std::vector<nlohmann::json> out;
    const auto log = lab.get("/devices/" + name + "/http");
    for (const auto& request : log["requests"]) {
        if (request["authorized"] == true) out.push_back(request);
    }
    return out;
}

TEST(PTZLabTest, CamerasReceiveStartsAndStopsInOrder)
{
    LabProcess lab({"--device", "dahua=dahua-camera", "--device", "hik=hikvision-camera"});
    const auto dahua = lab.savedDevice("dahua");
    const auto hik = lab.savedDevice("hik");
    const std::string dahuaPassword = lab.device("dahua")["password"];
    const std::string hikPassword = lab.device("hik")["password"];

    std::vector<std::string> errors;
    auto onError = [&](const std::string& message) { errors.push_back(message); };
    // The stops are issued without waiting for the starts. If a stop overtook its start, the
    // camera would keep moving, so the order of arrival is what matters.
    PTZ::move(dahua, dahuaPassword, 1, PTZDirection::zoomIn, true, onError);
    PTZ::move(dahua, dahuaPassword, 1, PTZDirection::zoomIn, false, onError);
    PTZ::move(hik, hikPassword, 1, PTZDirection::left, true, onError);
    PTZ::move(hik, hikPassword, 1, PTZDirection::left, false, onError);
    // Exactly two requests per camera are awaited, and the recorded calls are indexed only after
    // that.
    ASSERT_TRUE(eventually(
        [&] { return authorized(lab, "dahua").size() == 2 && authorized(lab, "hik").size() == 2; }));

    const auto dahuaCalls = authorized(lab, "dahua");
    EXPECT_EQ(dahuaCalls[0]["target"], "/cgi-bin/ptz.cgi?action=start&channel=1&code=ZoomTele&arg1=0&arg2=4&arg3=0");
    // The stop repeats the code and arguments of the start; only the action differs.
    EXPECT_EQ(dahuaCalls[1]["target"], "/cgi-bin/ptz.cgi?action=stop&channel=1&code=ZoomTele&arg1=0&arg2=4&arg3=0");
    const auto hikCalls = authorized(lab, "hik");
    EXPECT_EQ(hikCalls[0]["method"], "PUT");
    EXPECT_EQ(hikCalls[0]["target"], "/ISAPI/PTZCtrl/channels/1/continuous");
    EXPECT_EQ(hikCalls[0]["body"], "<PTZData><pan>-60</pan><tilt>0</tilt><zoom>0</zoom></PTZData>");
    // This protocol has no stop command: movement ends when all three speeds are set to zero.
    EXPECT_EQ(hikCalls[1]["body"], "<PTZData><pan>0</pan><tilt>0</tilt><zoom>0</zoom></PTZData>");
    // The list must still be empty here, because the next wait ends with the first error and reads
    // it as errors[0].
    EXPECT_TRUE(errors.empty());

    // A camera that answers with an error text: the press is reported with the web port.
    lab.post("/devices/dahua/config", {{"ptzReply", "Error"}});
    PTZ::move(dahua, dahuaPassword, 1, PTZDirection::up, true, onError);
    ASSERT_TRUE(eventually([&] { return !errors.empty(); }));
    // The port in the message is taken from the saved device, so it is inserted here rather than
    // written out.
    EXPECT_EQ(errors[0], "This camera didn't move. It may not be a PTZ camera, or the web port (" +
                             std::to_string(dahua.httpPort) + ") isn't reachable.");
}

} // namespace
} // namespace kestrin::ptz
