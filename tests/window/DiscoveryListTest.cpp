/*
 * Checks how the answers of a device scan turn into a status line, table cells, a preselected row
 * and a proposed device. The tests build answers with found() and pass them to show() together
 * with the stored hosts, then read the list back; cell() takes the stored hosts again as an
 * argument. deviceFromFound() works on a single answer and needs no list.
 */
#include "window/DiscoveryList.h"

#include <gtest/gtest.h>

namespace kestrin::window {
namespace {

using Found = discovery::Discovery::Found;
using model::Brand;

// The recorder flag follows from the kind, so "Recorder" sets it and "Door station" does not. The
// web port and serial keep their defaults; a test that needs them sets them afterwards.
Found found(std::string host, std::string kind, int channels = 0, std::string name = "",
            std::string model = "", Brand brand = Brand::dahua)
{
    Found f;
    f.host = std::move(host);
    f.kind = std::move(kind);
    f.isRecorder = f.kind == "Recorder";
    f.channels = channels;
    f.name = std::move(name);
    f.model = std::move(model);
    f.brand = brand;
    return f;
}

TEST(DiscoveryListTest, NothingFoundLeavesNothingToAdd)
{
    DiscoveryList list;
    list.show({}, {});
    EXPECT_EQ(list.status(), "No cameras found on this network \u2013 use Add Manually.");
    EXPECT_FALSE(list.canAdd());
    EXPECT_FALSE(list.preselected());
    EXPECT_FALSE(list.chosen(std::nullopt, 0));
}

TEST(DiscoveryListTest, CellsMarkStoredDevicesAndPreselectTheFirstNewOne)
{
    const std::set<std::string> stored = {"10.0.0.1", "10.0.0.2"};
    DiscoveryList list;
    list.show({found("10.0.0.1", "Recorder", 16, "Yard NVR", "DHI-NVR4116", Brand::dahua),
               found("10.0.0.2", "Recorder", 1, "", "DS-7604", Brand::hikvision),
               found("10.0.0.3", "Camera", 0, "", "", Brand::onvif)},
              stored);
    EXPECT_EQ(list.status(), "Found 3 device(s).");
    EXPECT_TRUE(list.canAdd());
    // Rows 0 and 1 have stored hosts, so the first row left to add is 2.
    EXPECT_EQ(list.preselected(), 2);

    struct Case {
        int row, column;
        std::string text;
        bool bold, dimmed;
    };
    // A channel count shows from two up: 16 gives "Recorder (16)", while 1 gives plain "Recorder".
    // Name and model are joined by a dash, and an empty name takes the dash with it. The added
    // mark and the dimming depend on the stored hosts, the bold type on the recorder.
    const Case cases[] = {
        {0, DiscoveryList::address, "10.0.0.1", false, true},
        {0, DiscoveryList::type, "Recorder (16)", true, true},
        {0, DiscoveryList::brand, "Dahua", false, true},
        {0, DiscoveryList::modelName, "Yard NVR \u2013 DHI-NVR4116   \u2713 added", false, true},
        {1, DiscoveryList::type, "Recorder", true, true},
        {1, DiscoveryList::brand, "Hikvision", false, true},
        {1, DiscoveryList::modelName, "DS-7604   \u2713 added", false, true},
        {2, DiscoveryList::type, "Camera", false, false},
        {2, DiscoveryList::brand, "Other (ONVIF)", false, false},
        {2, DiscoveryList::modelName, "", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.row) + "/" + std::to_string(c.column));
        const DiscoveryCell cell = list.cell(c.row, c.column, stored);
        EXPECT_EQ(cell.text, c.text);
        EXPECT_EQ(cell.bold, c.bold);
        EXPECT_EQ(cell.dimmed, c.dimmed);
    }

    // Everything stored: nothing preselected.
    list.show({found("10.0.0.1", "Camera")}, stored);
    EXPECT_FALSE(list.preselected());
}

TEST(DiscoveryListTest, AddTakesTheSelectedRowElseTheClickedOne)
{
    DiscoveryList list;
    list.show({found("10.0.0.1", "Camera"), found("10.0.0.2", "Camera")}, {});
    EXPECT_EQ(list.chosen(1, 0)->host, "10.0.0.2");
    EXPECT_EQ(list.chosen(std::nullopt, 0)->host, "10.0.0.1");
    EXPECT_FALSE(list.chosen(std::nullopt, std::nullopt));
    // A selected row past the end yields nothing; it does not fall back to the clicked row 0.
    EXPECT_FALSE(list.chosen(5, 0));
}

TEST(DiscoveryListTest, FoundDevicesBecomeProposals)
{
    Found door = found("10.0.0.9", "Door station", 1, "", "VTO2202F", Brand::dahua);
    door.httpPort = 8080;
    door.serial = "ABC";
    const model::Device proposed = deviceFromFound(door);
    EXPECT_EQ(proposed.name, "VTO2202F");
    EXPECT_EQ(proposed.host, "10.0.0.9");
    EXPECT_EQ(proposed.httpPort, 8080);
    EXPECT_EQ(proposed.serial, "ABC");
    EXPECT_EQ(proposed.channelCount, 1);
    EXPECT_TRUE(proposed.isDoorStation);

    // The proposed name is the found name, else the model, else the host. A channel count of 0 is
    // raised to 1.
    const model::Device bare = deviceFromFound(found("10.0.0.8", "Recorder", 0));
    EXPECT_EQ(bare.name, "10.0.0.8");
    EXPECT_EQ(bare.channelCount, 1);
    EXPECT_FALSE(bare.isDoorStation);
    EXPECT_EQ(deviceFromFound(found("10.0.0.7", "Camera", 4, "Gate", "X")).name, "Gate");
}

} // namespace
} // namespace kestrin::window
