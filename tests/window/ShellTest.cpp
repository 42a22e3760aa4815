/*
 * Checks the choices the shell makes from plain inputs: which items the tray menu lists, what
 * closing the window does, and when starting at login is offered. Each test passes devices or
 * flags to a function and inspects the value it returns, so no window or tray is created here.
 */
#include "window/Shell.h"

#include <gtest/gtest.h>

namespace kestrin::window {
namespace {

// The brand defaults to the one whose doors can be opened, so a test has to name another brand to
// get a station without a door item.
model::Device device(std::string id, std::string name, std::string host, bool door,
                     model::Brand brand = model::Brand::dahua)
{
    model::Device d;
    d.brand = brand;
    d.id = std::move(id);
    d.name = std::move(name);
    d.host = std::move(host);
    d.isDoorStation = door;
    return d;
}

// Separators become "-", so a single comparison covers the titles, their order and their grouping.
std::vector<std::string> titles(const std::vector<MenuItem>& menu)
{
    std::vector<std::string> out;
    for (const MenuItem& item : menu)
        out.push_back(item.separator ? "-" : item.title);
    return out;
}

TEST(ShellTest, TrayMenuListsADoorPerDoorStation)
{
    const auto plain = trayMenu({device("C", "Yard", "10.0.0.2", false)}, false);
    EXPECT_EQ(titles(plain), (std::vector<std::string>{"Open Kestrin", "-", "Start at Login", "-",
                                                       "Quit Kestrin"}));
    EXPECT_FALSE(plain[2].checked);
    EXPECT_FALSE(plain[2].tooltip.empty());

    // A station of another brand is marked as one (discovery does that) but cannot be opened:
    // the door command is Dahua's.
    const auto doors =
        trayMenu({device("A", "Front", "10.0.0.3", true), device("C", "Yard", "10.0.0.2", false),
                  device("H", "Gate", "10.0.0.5", true, model::Brand::hikvision),
                  device("B", "", "10.0.0.4", true)},
                 true);
    // Four devices give two door items: Yard is no door station and Gate has another brand. The
    // station without a name is listed by its host.
    EXPECT_EQ(titles(doors),
              (std::vector<std::string>{"Open Kestrin", "-", "Open Door \u2013 Front\u2026",
                                        "Open Door \u2013 10.0.0.4\u2026", "-", "Start at Login",
                                        "-", "Quit Kestrin"}));
    EXPECT_EQ(doors[2].command, Command::openDoor);
    // The title shows only the host, so the item has to carry the id to tell which door is meant.
    EXPECT_EQ(doors[3].deviceID, "B");
    // Two door items and their separator move this entry from index 2 to index 5.
    EXPECT_TRUE(doors[5].checked);
}

TEST(ShellTest, ClosingQuitsOnlyWithoutDoorStationsAndTellsOnce)
{
    using Action = CloseDecision::Action;
    struct Case {
        bool doors, told, tray;
        Action action;
        bool notice;
    };
    const Case cases[] = {
        {false, false, true, Action::quit, false},
        {false, false, false, Action::quit, false},
        {true, false, true, Action::hideInTray, true},
        {true, true, true, Action::hideInTray, false},
        {true, false, false, Action::minimize, true},
        {true, true, false, Action::minimize, false},
    };
    // With door stations, the tray flag picks between hiding and minimizing, while told only drops
    // the notice and leaves the action alone.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.doors) + std::to_string(c.told) + std::to_string(c.tray));
        const CloseDecision decision = closeDecision(c.doors, c.told, c.tray);
        EXPECT_EQ(decision.action, c.action);
        EXPECT_EQ(decision.notice.has_value(), c.notice);
    }
    // The notice has to say where the window went, so its text differs with and without a tray.
    EXPECT_NE(closeDecision(true, false, true).notice->informative.find("system tray"),
              std::string::npos);
    EXPECT_NE(closeDecision(true, false, false).notice->informative.find("minimized"),
              std::string::npos);
}

TEST(ShellTest, LoginIsOfferedOnceAndNeverWhenOn)
{
    // Either flag alone is enough to hold the offer back.
    EXPECT_TRUE(loginOffer(false, false).has_value());
    EXPECT_FALSE(loginOffer(true, false).has_value());
    EXPECT_FALSE(loginOffer(false, true).has_value());
}

} // namespace
} // namespace kestrin::window
