#include "window/DiscoverySearch.h"

#include "support/FakeExecutor.h"

#include <gtest/gtest.h>

#include <memory>

namespace kestrin::window {
namespace {

using Found = discovery::Discovery::Found;

Found found(std::string host, std::string kind = "Camera")
{
    Found f;
    f.host = std::move(host);
    f.kind = std::move(kind);
    f.isRecorder = f.kind == "Recorder";
    return f;
}

// A search on a scripted network whose scan waits in a fake executor, with what it told the
// skin and the owner in order.
struct SearchRun {
    test::FakeExecutor executor;
    std::vector<Found> network;
    std::set<std::string> stored;
    std::vector<std::chrono::duration<double>> scans;
    std::vector<DiscoveryView> views;
    std::vector<std::string> events;
    std::unique_ptr<DiscoverySearch> search;

    SearchRun()
    {
        search = std::make_unique<DiscoverySearch>(
            executor, [this] { return stored; },
            [this](std::chrono::duration<double> listen) {
                scans.push_back(listen);
                return network;
            });
        search->onChange = [this](const DiscoveryView& view) {
            views.push_back(view);
            events.push_back(view.done ? "closed" : "changed");
        };
        search->onAdd = [this](const Found& f) { events.push_back("add " + f.host); };
        search->onManual = [this] { events.push_back("manual"); };
    }
};

TEST(DiscoverySearchTest, AScanSearchesOnTheExecutorAndItsAnswerFillsTheList)
{
    SearchRun run;
    run.network = {found("10.0.0.1", "Recorder"), found("10.0.0.2")};
    run.search->scan();
    ASSERT_EQ(run.views.size(), 1u);
    EXPECT_TRUE(run.views.back().searching);
    EXPECT_FALSE(run.views.back().canAdd);
    EXPECT_EQ(run.views.back().status, kDiscoverySearching);
    EXPECT_TRUE(run.scans.empty()); // the network is asked on the executor only

    // One search at a time: a second click while it runs starts nothing.
    run.search->scan();
    EXPECT_EQ(run.executor.pending(), 1u);

    // The device the user adds meanwhile counts as added when the answer arrives.
    run.stored = {"10.0.0.1"};
    run.executor.runAll();
    EXPECT_EQ(run.scans,
              (std::vector<std::chrono::duration<double>>{std::chrono::milliseconds(3500)}));
    const DiscoveryView& shown = run.views.back();
    EXPECT_FALSE(shown.searching);
    EXPECT_TRUE(shown.canAdd);
    EXPECT_EQ(shown.status, "Found 2 device(s).");
    EXPECT_EQ(shown.answers, 1);
    ASSERT_EQ(shown.rows.size(), 2u);
    EXPECT_TRUE(shown.rows[0][DiscoveryList::address].dimmed);
    EXPECT_EQ(shown.rows[0][DiscoveryList::modelName].text, "   \u2713 added");
    EXPECT_EQ(shown.rows[1][DiscoveryList::address].text, "10.0.0.2");
    EXPECT_EQ(shown.preselected, 1);

    // Searching again keeps the rows until the new answer, and an answer like the last one
    // still counts as new, so the skin puts the preselection back.
    run.search->scan();
    EXPECT_EQ(run.views.back().rows.size(), 2u);
    run.network.clear();
    run.executor.runAll();
    EXPECT_EQ(run.views.back().answers, 2);
    EXPECT_TRUE(run.views.back().rows.empty());
    EXPECT_FALSE(run.views.back().canAdd);
    EXPECT_EQ(run.views.back().status, "No cameras found on this network \u2013 use Add Manually.");
}

TEST(DiscoverySearchTest, AnAnswerAfterTheWindowClosedOrWentAwayIsDropped)
{
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "gone" : "closed");
        SearchRun run;
        run.network = {found("10.0.0.1")};
        run.search->scan();
        if (destroy) {
            run.search.reset();
        } else {
            run.search->close();
        }
        run.executor.runAll();
        EXPECT_EQ(run.scans.size(), 1u);
        EXPECT_EQ(run.views.size(), 1u);
        if (!destroy) {
            run.search->scan();
            EXPECT_EQ(run.executor.pending(), 0u);
        }
    }
}

TEST(DiscoverySearchTest, AChoiceClosesTheWindowBeforeItIsHandedOn)
{
    struct Case {
        const char* what;
        std::function<void(DiscoverySearch&)> gesture;
        std::vector<std::string> events; // after the scan's two views
    };
    const std::vector<Case> cases = {
        {"Add with a selected row",
         [](DiscoverySearch& s) { s.add(1, std::nullopt); },
         {"closed", "add 10.0.0.2"}},
        {"a double-click without a selection",
         [](DiscoverySearch& s) { s.add(std::nullopt, 0); },
         {"closed", "add 10.0.0.1"}},
        {"Add with nothing to take", [](DiscoverySearch& s) { s.add(std::nullopt, 7); }, {}},
        {"Add Manually", [](DiscoverySearch& s) { s.addManually(); }, {"closed", "manual"}},
        {"a choice after the window closed",
         [](DiscoverySearch& s) {
             s.close();
             s.add(0, std::nullopt);
             s.addManually();
         },
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SearchRun run;
        run.network = {found("10.0.0.1"), found("10.0.0.2")};
        run.search->scan();
        run.executor.runAll();
        run.events.clear();
        c.gesture(*run.search);
        EXPECT_EQ(run.events, c.events);
    }
}

} // namespace
} // namespace kestrin::window
