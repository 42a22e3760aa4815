// Recording search against the lab's simulated recorders, through real Digest authentication.
#include "playback/Recordings.h"

#include "base/RTSPError.h"
#include "support/LabProcess.h"

#include <gtest/gtest.h>

#include <ctime>

namespace kestrin::playback::Recordings {
namespace {

using test::LabProcess;

// `count` recordings of 30 s, one every minute from 00:10 today, in the lab's time format.
nlohmann::json recordings(int channel, int count)
{
    // Starts are counted from the beginning of the current local day because the tests search the
    // day that holds now. With 250 entries the last one begins 259 minutes after midnight, so the
    // whole list fits into that day. The 30 s pause between entries keeps neighbours from being
    // merged, and each entry comes back as a segment of its own.
    const auto today = dayBounds(std::chrono::system_clock::now()).first;
    nlohmann::json list = nlohmann::json::array();
    for (int i = 0; i < count; ++i) {
        const auto start = today + std::chrono::minutes(10 + i);
        list.push_back({{"channel", channel},
                        {"start", format(start, DateFormat::dahua)},
                        {"end", format(start + std::chrono::seconds(30), DateFormat::dahua)}});
    }
    return list;
}

// Keeps only requests the device marked as authorized, in log order. An attempt turned away before
// its Digest answer is left out, so the expected counts are those of accepted calls.
std::vector<nlohmann::json> requestsTo(LabProcess& lab, const std::string& name, const std::string& path)
{
    std::vector<nlohmann::json> out;
    const auto log = lab.get("/devices/" + name + "/http");
    for (const auto& request : log["requests"]) {
        if (request["path"] == path && request["authorized"] == true) out.push_back(request);
    }
    return out;
}

TEST(RecordingsLabTest, DahuaRecorderPagesAndReleasesItsFinder)
{
    LabProcess lab({"--device", "nvr=dahua-nvr"});
    lab.post("/devices/nvr/config", {{"recordings", recordings(2, 137)}});
    const auto nvr = lab.savedDevice("nvr");
    const std::string password = lab.device("nvr")["password"];

    const auto segments = search(nvr, password, 2, std::chrono::system_clock::now());
    EXPECT_EQ(segments.size(), 137u);
    const auto calls = requestsTo(lab, "nvr", "/cgi-bin/mediaFileFind.cgi");
    std::vector<std::string> actions;
    for (const auto& call : calls) actions.push_back(call["query"].value("action", ""));
    // The page size is 100: the first findNextFile brings 100 entries and the second 37, and a
    // page that isn't full ends the paging.
    EXPECT_EQ(actions, (std::vector<std::string>{"factory.create", "findFile", "findNextFile",
                                                 "findNextFile", "close", "destroy"}));

    // A day without recordings: the recorder refuses the condition, the list is empty and the
    // finder is still released.
    lab.post("/devices/nvr/clear", nlohmann::json::object());
    EXPECT_TRUE(search(nvr, password, 3, std::chrono::system_clock::now() - std::chrono::hours(24 * 400)).empty());
    const auto later = requestsTo(lab, "nvr", "/cgi-bin/mediaFileFind.cgi");
    // Calling back() on an empty vector is undefined, so the test has to stop here if nothing was
    // logged.
    ASSERT_FALSE(later.empty());
    EXPECT_EQ(later.back()["query"].value("action", ""), "destroy");

    try {
        search(nvr, "wrong", 2, std::chrono::system_clock::now());
        FAIL() << "a wrong password must fail";
    } catch (const RTSPError& error) {
        // A refused login is the failure that must not be retried, as the same password would be
        // refused again.
        EXPECT_EQ(error.message, "Web login failed");
        EXPECT_FALSE(error.retryable);
    }
}

TEST(RecordingsLabTest, HikvisionRecorderPagesOnMore)
{
    LabProcess lab({"--device", "nvr=hikvision-nvr"});
    lab.post("/devices/nvr/config", {{"recordings", recordings(1, 250)}});
    const auto nvr = lab.savedDevice("nvr");
    const auto segments = search(nvr, lab.device("nvr")["password"], 1, std::chrono::system_clock::now());
    EXPECT_EQ(segments.size(), 250u);
    const auto calls = requestsTo(lab, "nvr", "/ISAPI/ContentMgmt/search");
    // A page holds up to 200 matches, so 250 recordings take two requests: the first covers
    // positions 0 to 199, the second asks from 200 and gets the remaining 50.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_NE(calls[1]["body"].get<std::string>().find("<searchResultPostion>200</searchResultPostion>"),
              std::string::npos);
    EXPECT_EQ(calls[0]["contentType"], "application/xml");
}

} // namespace
} // namespace kestrin::playback::Recordings
