/*
 * Checks the decisions behind the window's commands: which tile a snapshot takes, what the user
 * reads afterwards, whether playback may open, how alerts queue, and how pan and tilt presses pair
 * with releases. The code under test gets plain values, a WallState, a MemoryCatalog or a saver
 * callback, and hands back a value to compare. Each test builds its own state, but inside a test
 * the steps build on one another, so their order matters.
 */
#include "window/WindowCommands.h"

#include "base/RTSPError.h"
#include "window/DeviceCatalog.h"
#include "window/PTZHolds.h"

#include <gtest/gtest.h>

namespace kestrin::window {
namespace {

// Devices share one host, so the tests tell them apart by id and brand alone.
model::Device device(const std::string& id, model::Brand brand)
{
    model::Device d;
    d.id = id;
    d.brand = brand;
    d.host = "10.0.0.3";
    return d;
}

TEST(WindowCommandsTest, SnapshotTileIsTheEnlargedOrSelectedCamera)
{
    WallState state;
    // Tiles count from zero: 0 and 1 hold cameras, 2 and 3 exist but are empty.
    state.applyView({Slot{"A", 1}, Slot{"A", 1}}, 4);
    state.select(2);
    EXPECT_EQ(snapshotTile(state), std::nullopt); // selected but empty: a beep
    state.select(1);
    EXPECT_EQ(snapshotTile(state), 1);
    // The last select named tile 1, so an answer of 0 can only come from enlarging tile 0.
    state.toggleMaximize(0);
    EXPECT_EQ(snapshotTile(state), 0);
}

TEST(WindowCommandsTest, SnapshotOutcomes)
{
    // 16 bytes are 2 × 2 pixels at four bytes each.
    const streaming::Image image{2, 2, std::vector<std::uint8_t>(16)};
    std::string savedTitle;
    const SnapshotSaver saves = [&](const streaming::Image&, const std::string& title) {
        savedTitle = title;
        return std::filesystem::path("/home/u/Pictures/Kestrin/" + title +
                                     " 2024-05-01 at 10.00.00.jpg");
    };
    // The return type must be spelled out: a body that only throws would deduce void, which
    // doesn't fit a saver that returns a path.
    const SnapshotSaver fails = [](const streaming::Image&,
                                   const std::string&) -> std::filesystem::path {
        throw RTSPError("The folder is read-only.", false);
    };

    auto result = finishSnapshot(std::nullopt, {0, "Gate"}, saves);
    EXPECT_EQ(result.alert,
              (Alert{"No picture yet", "Wait until the camera shows video, then try again."}));
    // Still empty, although the tile is named "Gate": without an image the saver is not called.
    EXPECT_EQ(savedTitle, "");

    result = finishSnapshot(image, {0, "Gate"}, saves);
    EXPECT_FALSE(result.alert);
    // The banner keeps the last two folders and the file name, and drops "/home/u".
    EXPECT_EQ(result.banner, "📷  Saved to Pictures › Kestrin › Gate 2024-05-01 at 10.00.00.jpg");

    result = finishSnapshot(image, {0, ""}, saves);
    EXPECT_EQ(savedTitle, "Snapshot");

    result = finishSnapshot(image, {0, "Gate"}, fails);
    EXPECT_EQ(result.alert, (Alert{"Couldn't save the snapshot", "The folder is read-only."}));
    EXPECT_EQ(result.banner, "");
}

TEST(WindowCommandsTest, PlaybackDecisions)
{
    MemoryCatalog catalog;
    catalog.list = {device("DAH", model::Brand::dahua), device("HIK", model::Brand::hikvision),
                    device("UNV", model::Brand::uniview)};
    WallState state;
    state.applyView({Slot{"DAH", 1}, Slot{"HIK", 1}, Slot{"UNV", 1}, Slot{"GONE", 1}}, 9);
    // DAH is in the catalog, so this tile is refused for its channel 0 alone.
    state.setSlot(Slot{"DAH", 0}, 4);
    const Alert chooseFirst{"Choose a camera first",
                            "Click a tile showing a camera, then open its recordings."};
    const Alert unavailable{
        "Recordings aren't available for this device",
        "Playback works with Dahua and Hikvision recorders and cameras with a memory card."};
    struct Case {
        const char* name;
        int tile;
        std::optional<Alert> alert;
        std::string device;
    } cases[] = {
        {"Dahua opens", 0, std::nullopt, "DAH"},
        {"Hikvision opens", 1, std::nullopt, "HIK"},
        {"Uniview has none", 2, unavailable, ""},
        {"a vanished device", 3, chooseFirst, ""},
        {"channel 0 is an empty tile", 4, chooseFirst, ""},
        {"an empty tile", 5, chooseFirst, ""},
        {"a tile outside the layout", 12, chooseFirst, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decision = decidePlayback(state, c.tile, catalog);
        EXPECT_EQ(decision.alert, c.alert);
        // A refusal carries no device, which is compared here as an empty id.
        EXPECT_EQ(decision.device ? decision.device->id : "", c.device);
    }
}

TEST(WindowCommandsTest, AlertsWaitTheirTurn)
{
    AlertQueue queue;
    // True means the alert can be shown at once; false means it waits behind the current one.
    EXPECT_TRUE(queue.push({"one", ""}));
    EXPECT_FALSE(queue.push({"two", ""}));
    EXPECT_FALSE(queue.push({"three", ""}));
    EXPECT_EQ(queue.current()->message, "one");
    // dismiss() drops the current alert and returns the next, or nullptr when none is left.
    EXPECT_EQ(queue.dismiss()->message, "two");
    EXPECT_EQ(queue.dismiss()->message, "three");
    EXPECT_EQ(queue.dismiss(), nullptr);
    EXPECT_EQ(queue.dismiss(), nullptr);
    EXPECT_TRUE(queue.push({"four", ""}));
}

// A QR picture too large for the image reader once did nothing visible.
TEST(WindowCommandsTest, APictureThatGaveNoImageIsExplained)
{
    // 40'000 × 40'000 is 1.6 billion pixels against a limit of 268'435'456; 640 × 480 is only
    // 307'200.
    const long long limit = 256LL * 1024 * 1024;
    EXPECT_EQ(unreadablePictureAlert(40'000, 40'000, limit, "Unable to read image data").message,
              "The picture is too large to read");
    const auto broken = unreadablePictureAlert(640, 480, limit, "Unable to read image data");
    EXPECT_EQ(broken.message, "The picture could not be read");
    EXPECT_EQ(broken.informative, "Unable to read image data.");
    // With no size and no text from the reader, a fixed sentence takes its place.
    EXPECT_EQ(unreadablePictureAlert(0, 0, limit, "").informative, "It is not a picture Kestrin can open.");
}

TEST(PTZHoldsTest, EachPressHasExactlyOneRelease)
{
    using ptz::PTZDirection;
    PTZHolds holds;
    const auto target = [](const std::string& id, int tile, PTZDirection direction) {
        return PTZTarget{device(id, model::Brand::dahua), "pw", 1, direction, tile};
    };
    EXPECT_FALSE(holds.press(target("A", 0, PTZDirection::up)));
    EXPECT_FALSE(holds.press(target("B", 1, PTZDirection::up)));
    EXPECT_FALSE(holds.press(target("A", 0, PTZDirection::left)));

    // A release names only tile and direction; the device comes from the stored press.
    const auto released = holds.release(0, PTZDirection::up);
    ASSERT_TRUE(released);
    EXPECT_EQ(released->device.id, "A");
    EXPECT_FALSE(holds.release(0, PTZDirection::up)); // a second release sends nothing
    EXPECT_FALSE(holds.release(2, PTZDirection::down));

    // A press whose release was lost: its stop comes back before the new press is kept.
    const auto stale = holds.press(target("C", 1, PTZDirection::up));
    ASSERT_TRUE(stale);
    EXPECT_EQ(stale->device.id, "B");
    EXPECT_EQ(holds.release(1, PTZDirection::up)->device.id, "C");

    // Both "up" holds are gone by now, so only A's "left" remains, and releaseAll() also forgets
    // it.
    const auto rest = holds.releaseAll();
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].direction, PTZDirection::left);
    EXPECT_FALSE(holds.release(0, PTZDirection::left));
}

} // namespace
} // namespace kestrin::window
