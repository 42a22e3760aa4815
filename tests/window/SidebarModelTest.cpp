/*
 * Exercises the device tree beside the video wall: what each row shows and carries when dragged,
 * which rows stay open across reloads, and what clicks and menus lead to. A row is addressed by a
 * pair, the device's position and a channel number, with channel 0 standing for the device itself.
 * The model answers from the list given at its last reload, so the menu tests also pass in the
 * catalog, which may have changed since. The last two tests cover fetching channel names: which
 * devices are asked, and whether a late answer still applies.
 */
#include "window/SidebarModel.h"

#include "window/DeviceCatalog.h"

#include <gtest/gtest.h>

#include <chrono>

namespace kestrin::window {
namespace {

model::Device device(const std::string& id, const std::string& name, model::Brand brand,
                     int channels)
{
    model::Device d;
    d.id = id;
    d.name = name;
    d.brand = brand;
    d.host = "192.168.1." + std::to_string(id.size());
    d.channelCount = channels;
    return d;
}

TEST(SidebarModelTest, NodesLabelsIconsTooltipsAndPayloads)
{
    auto nvr = device("NVR", "Shop", model::Brand::dahua, 4);
    // Names are stored from index 0 while channels count from 1. Only two of four channels have an
    // entry: "Channel2" is treated as a factory default and shown as "Camera 2", and channel 4,
    // past the end of the names, gets its label from its number.
    nvr.channelNames = {"Door", "Channel2"};
    auto cam = device("CAM1", "", model::Brand::hikvision, 1);
    cam.host = "cam.local";
    SidebarModel model;
    model.reload({nvr, cam});

    ASSERT_EQ(model.deviceCount(), 2u);
    EXPECT_EQ(model.childCount(0), 4);
    // A device with one channel has no child rows; its own row stands for the camera, so it drags
    // as channel 1 where a recorder drags as "all".
    EXPECT_EQ(model.childCount(1), 0);
    // The last three nodes point outside the tree. They must give empty text and no payload
    // instead of reading past a list, though the icon still falls back to "video".
    struct Case {
        const char* name;
        SidebarNode node;
        std::string label;
        std::string icon;
        std::string tooltip;
        std::optional<std::string> payload;
    } cases[] = {
        {"recorder",
         {0, 0},
         "Shop",
         "server.rack",
         "Dahua / Amcrest / Lorex / Imou\n192.168.1.3\n4 channels",
         "NVR|all"},
        {"named channel", {0, 1}, "Door", "video", "", "NVR|1"},
        {"factory-named channel", {0, 2}, "Camera 2", "video", "", "NVR|2"},
        {"unnamed channel", {0, 4}, "Camera 4", "video", "", "NVR|4"},
        {"unnamed camera by host",
         {1, 0},
         "cam.local",
         "video",
         "Hikvision / HiLook / Annke\ncam.local",
         "CAM1|1"},
        {"channel past the count", {0, 5}, "", "video", "", std::nullopt},
        {"a camera has no channel rows", {1, 1}, "", "video", "", std::nullopt},
        {"row past the list", {2, 0}, "", "video", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(model.label(c.node), c.label);
        EXPECT_EQ(model.icon(c.node), c.icon);
        EXPECT_EQ(model.tooltip(c.node), c.tooltip);
        EXPECT_EQ(model.dragPayload(c.node), c.payload);
    }
}

TEST(SidebarModelTest, ExpansionIsKeptByIdAndFewRecordersOpenAtOnce)
{
    const auto a = device("A", "a", model::Brand::dahua, 8);
    const auto b = device("B", "b", model::Brand::dahua, 4);
    const auto c = device("C", "c", model::Brand::dahua, 1);
    const auto d = device("D", "d", model::Brand::dahua, 2);
    SidebarModel model;

    // The only recorder in the first list opens by itself. When the next reload brings the number
    // of recorders to three, the newcomers start closed.
    model.reload({a, c});
    EXPECT_TRUE(model.isExpanded(0));
    EXPECT_FALSE(model.isExpanded(1)); // nothing to expand

    model.reload({a, b, c, d});
    EXPECT_TRUE(model.isExpanded(0)); // was open before
    EXPECT_FALSE(model.isExpanded(1));
    EXPECT_FALSE(model.isExpanded(3));

    // These choices are opposite to the state so far: a is closed by hand and d is opened. After
    // the reorder d is in row 0 and a in row 2, so state kept by row would show d closed.
    model.setExpanded(0, false);
    model.setExpanded(3, true);
    // Reordered and one removed: expansion follows the id, not the row.
    model.reload({d, b, a});
    EXPECT_TRUE(model.isExpanded(0));
    EXPECT_FALSE(model.isExpanded(1));
    EXPECT_FALSE(model.isExpanded(2));
}

TEST(SidebarModelTest, AHugeChannelCountIsAddressedNotBuilt)
{
    auto typo = device("TYPO", "typo", model::Brand::dahua, 100000);
    SidebarModel model;
    // A steady clock is used because it cannot jump when the system time is set. A hundred reloads
    // have to fit in 200 ms, about 2 ms each, while building a row per channel would mean ten
    // million rows.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 100; ++i)
        model.reload({typo});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    EXPECT_EQ(model.childCount(0), 100000);
    // Labels and payloads are worked out from the node when asked for, so the highest channel
    // numbers still resolve.
    EXPECT_EQ(model.label({0, 100000}), "Camera 100000");
    EXPECT_EQ(model.dragPayload({0, 99999}), "TYPO|99999");
}

TEST(SidebarModelTest, DoubleClicksAndContextMenus)
{
    MemoryCatalog catalog;
    catalog.list = {device("NVR", "", model::Brand::dahua, 4),
                    device("CAM", "Gate", model::Brand::reolink, 1)};
    // This recorder has no name, so the host set here is what its Remove entry must quote.
    catalog.list[0].host = "10.1.1.1";
    SidebarModel model;
    model.reload(catalog.list);

    using Kind = SidebarDoubleClick::Kind;
    // A channel row places that one channel, while the row of a single camera shows the device. A
    // click on empty space or on a row past the list does nothing.
    EXPECT_EQ(model.doubleClick(SidebarNode{0, 3}).kind, Kind::placeChannel);
    EXPECT_EQ(model.doubleClick(SidebarNode{0, 3}).channel, 3);
    EXPECT_EQ(model.doubleClick(SidebarNode{1, 0}).kind, Kind::showAll);
    EXPECT_EQ(model.doubleClick(SidebarNode{1, 0}).deviceID, "CAM");
    EXPECT_EQ(model.doubleClick(std::nullopt).kind, Kind::nothing);
    EXPECT_EQ(model.doubleClick(SidebarNode{5, 0}).kind, Kind::nothing);

    const auto titles = [](const std::vector<MenuItem>& menu) {
        std::vector<std::string> out;
        for (const auto& item : menu)
            out.push_back(item.separator ? "-" : item.title);
        return out;
    };
    // The node is a channel, yet the menu is that of the whole recorder.
    const auto recorderMenu = model.contextMenu(SidebarNode{0, 2}, catalog);
    EXPECT_EQ(titles(recorderMenu), (std::vector<std::string>{"Show All Cameras", "-", "Edit…",
                                                              "Remove \u201C10.1.1.1\u201D…"}));
    // Each entry carries the device id, so a command can find its target without looking at the
    // row again. Separators have no target and are skipped.
    for (const auto& item : recorderMenu) {
        if (!item.separator) {
            EXPECT_EQ(item.deviceID, "NVR");
        }
    }
    EXPECT_EQ(titles(model.contextMenu(SidebarNode{1, 0}, catalog)),
              (std::vector<std::string>{"Show", "-", "Edit…", "Remove \u201CGate\u201D…"}));
    EXPECT_EQ(titles(model.contextMenu(std::nullopt, catalog)),
              (std::vector<std::string>{"Add Device…"}));

    // Removed from the store since the last reload: only adding is offered.
    catalog.list.pop_back();
    // The model still has the camera in row 1, so the menu must look the device up in the catalog
    // before offering to edit or remove it.
    EXPECT_EQ(titles(model.contextMenu(SidebarNode{1, 0}, catalog)),
              (std::vector<std::string>{"Add Device…"}));
}

TEST(SidebarModelTest, ChannelListsAreAskedOfDahuaAndHikvisionOnly)
{
    MemoryCatalog catalog;
    catalog.list = {
        device("D", "", model::Brand::dahua, 1), device("U", "", model::Brand::uniview, 1),
        device("H", "", model::Brand::hikvision, 1), device("E", "", model::Brand::dahua, 1)};
    // The fourth device has a suitable brand but no host to connect to, so it is left out along
    // with the Uniview one.
    catalog.list[3].host.clear();
    catalog.passwords["H"] = "pw";
    const auto queries = channelListQueries(catalog);
    ASSERT_EQ(queries.size(), 2u);
    EXPECT_EQ(queries[0].device.id, "D");
    // A missing password does not rule a device out: it is asked with an empty one.
    EXPECT_EQ(queries[0].password, "");
    EXPECT_EQ(queries[1].device.id, "H");
    EXPECT_EQ(queries[1].password, "pw");
}

TEST(SidebarModelTest, ALateChannelListOnlyFitsTheDeviceItWasAskedFor)
{
    const auto queried = device("D", "Shop", model::Brand::dahua, 4);
    // Each edit stands for a change made while the request was under way. Host, web port, user
    // name and brand decide which device answers and how, so changing one makes the answer stale;
    // the display name and the RTSP port have no part in it.
    struct Case {
        const char* name;
        void (*edit)(model::Device&);
        bool apply;
    } cases[] = {
        {"unchanged", [](model::Device&) {}, true},
        {"renamed only", [](model::Device& d) { d.name = "Store"; }, true},
        {"new RTSP port", [](model::Device& d) { d.rtspPort = 8554; }, true},
        {"new host", [](model::Device& d) { d.host = "10.9.9.9"; }, false},
        {"new web port", [](model::Device& d) { d.httpPort = 8080; }, false},
        {"new user name", [](model::Device& d) { d.username = "viewer"; }, false},
        {"new brand", [](model::Device& d) { d.brand = model::Brand::hikvision; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each row keeps one edit from leaking into the next.
        auto current = queried;
        c.edit(current);
        EXPECT_EQ(shouldApplyChannelList(queried, &current), c.apply);
    }
    // A null current device means there is no longer an entry to apply the list to.
    EXPECT_FALSE(shouldApplyChannelList(queried, nullptr));
}

} // namespace
} // namespace kestrin::window
