#pragma once

#include "model/Device.h"
#include "window/WindowMenus.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace kestrin::window {

class DeviceCatalog;

inline constexpr const char* kSidebarHint =
    "Double-click a device to show all its cameras, or a camera to show it in the selected tile.";

// A row of the device tree: a device (`channel` 0) or one of its channels (1-based). Rows are
// addressed, not stored: a recorder claiming 100000 channels costs nothing until a row is shown.
struct SidebarNode {
    std::size_t deviceRow = 0;
    int channel = 0;
    bool isDevice() const { return channel == 0; }
    bool operator==(const SidebarNode&) const = default;
};

// What a double-click on the tree asks of the wall.
struct SidebarDoubleClick {
    enum class Kind { nothing, placeChannel, showAll };
    Kind kind = Kind::nothing;
    std::string deviceID;
    int channel = 0;
};

// The sidebar's two-level tree over a copy of the store's devices, taken at each reload. Main
// thread.
class SidebarModel
{
public:
    // Takes the store's devices in order. A device stays expanded when it was before; with at
    // most two devices every one with channels is expanded.
    void reload(const std::vector<model::Device>& devices);

    std::size_t deviceCount() const { return m_devices.size(); }
    // Channel rows under a device: one per channel when it has two or more, else none.
    int childCount(std::size_t deviceRow) const;
    bool isValid(const SidebarNode& node) const;
    const model::Device* device(const SidebarNode& node) const;

    bool isExpanded(std::size_t deviceRow) const;
    // The tree reports the user's expanding and collapsing here.
    void setExpanded(std::size_t deviceRow, bool expanded);

    std::string label(const SidebarNode& node) const;
    // Symbol names: "video" for a camera or channel, "server.rack" for a recorder.
    std::string icon(const SidebarNode& node) const;
    // The brand, the host and the channel count of a recorder; none for channels.
    std::string tooltip(const SidebarNode& node) const;
    // Text of the "local.kestrin.channel" drag: "id|n", "id|1" for a single camera, "id|all"
    // for a recorder.
    std::optional<std::string> dragPayload(const SidebarNode& node) const;

    SidebarDoubleClick doubleClick(const std::optional<SidebarNode>& node) const;
    // The device a context menu or the Device menu acts on: the clicked row, else the selected.
    std::optional<std::string> deviceID(const std::optional<SidebarNode>& node) const;
    // Rebuilt on each opening; the device must still exist in the store.
    std::vector<MenuItem> contextMenu(const std::optional<SidebarNode>& clicked,
                                      const DeviceCatalog& catalog) const;

private:
    std::vector<model::Device> m_devices;
    std::vector<char> m_expanded;
};

// A channel-list query made at window start, with what it was made for.
struct ChannelListQuery {
    model::Device device;
    std::string password;
};

// Devices whose channel lists are read at start: Dahua and Hikvision ones with a host.
std::vector<ChannelListQuery> channelListQueries(DeviceCatalog& catalog);

// A late answer is applied only while the device still has the host, web port, user name and
// brand it was queried with; otherwise it describes equipment the user has since replaced.
bool shouldApplyChannelList(const model::Device& queried, const model::Device* current);

} // namespace kestrin::window
