/*
 * Turns the device list into a two-level tree of rows and answers what each row shows, drags,
 * opens or offers in a menu. The reload method fills two parallel vectors, the devices and their
 * expanded flags; the other methods read them through row addresses that are checked against the
 * current list, so an outdated address yields an empty answer. The context menu looks the device
 * up again in the catalog, since the copy here may be older. Two free functions pick the devices
 * to query for channel lists and decide whether an answer still fits.
 */
#include "window/SidebarModel.h"

#include "window/DeviceCatalog.h"

#include <set>

namespace kestrin::window {


void SidebarModel::reload(const std::vector<model::Device>& devices)
{
    // Remembered by id and not by row, because rows shift when devices are added, removed or
    // reordered. This has to happen before m_devices is replaced, while the flags still match the
    // old rows.
    std::set<std::string> wasExpanded;
    for (std::size_t row = 0; row < m_devices.size(); ++row) {
        if (m_expanded[row]) wasExpanded.insert(m_devices[row].id);
    }
    m_devices = devices;
    // Keeps both vectors the same length, which the loop below and the bounds checks on m_expanded
    // rely on.
    m_expanded.assign(m_devices.size(), 0);
    // With one or two recorders their cameras show at once; with more, only what the user
    // opened stays open.
    const bool few = m_devices.size() <= 2;
    for (std::size_t row = 0; row < m_devices.size(); ++row) {
        // A device without channel rows stays collapsed, and an expansion it had before is
        // forgotten.
        if (childCount(row) == 0) continue;
        // With three recorders of which one was open, just that one is open again. With two, both
        // open, even one the user had collapsed.
        m_expanded[row] = wasExpanded.count(m_devices[row].id) > 0 || few;
    }
}

int SidebarModel::childCount(std::size_t deviceRow) const
{
    if (deviceRow >= m_devices.size()) return 0;
    const int count = m_devices[deviceRow].channelCount;
    // A single camera is fully represented by its device row: a count of 16 gives 16 rows, a count
    // of 1 or 0 gives none.
    return count >= 2 ? count : 0;
}

bool SidebarModel::isValid(const SidebarNode& node) const
{
    if (node.deviceRow >= m_devices.size()) return false;
    // Channels run from 1 to childCount, so channel 1 of a single camera is not a valid row; its
    // device row has to be used.
    return node.isDevice() || (node.channel >= 1 && node.channel <= childCount(node.deviceRow));
}

const model::Device* SidebarModel::device(const SidebarNode& node) const
{
    // The pointer leads into m_devices and is good only until the next reload.
    return isValid(node) ? &m_devices[node.deviceRow] : nullptr;
}

bool SidebarModel::isExpanded(std::size_t deviceRow) const
{
    return deviceRow < m_expanded.size() && m_expanded[deviceRow];
}

void SidebarModel::setExpanded(std::size_t deviceRow, bool expanded)
{
    if (deviceRow < m_expanded.size()) m_expanded[deviceRow] = expanded;
}

std::string SidebarModel::label(const SidebarNode& node) const
{
    const model::Device* owner = device(node);
    if (!owner) return {};
    return node.isDevice() ? owner->label() : owner->channelName(node.channel);
}

std::string SidebarModel::icon(const SidebarNode& node) const
{
    // Needs no validity check: childCount gives 0 for a row out of range, which ends in the plain
    // camera symbol.
    if (node.isDevice() && childCount(node.deviceRow) > 0) return "server.rack";
    return "video";
}

std::string SidebarModel::tooltip(const SidebarNode& node) const
{
    const model::Device* owner = device(node);
    if (!owner || !node.isDevice()) return {};
    std::string text = std::string(model::displayName(owner->brand)) + "\n" + owner->host;
    if (owner->channelCount >= 2) text += "\n" + std::to_string(owner->channelCount) + " channels";
    return text;
}

std::optional<std::string> SidebarModel::dragPayload(const SidebarNode& node) const
{
    const model::Device* owner = device(node);
    if (!owner) return std::nullopt;
    if (!node.isDevice()) return owner->id + "|" + std::to_string(node.channel);
    // The threshold is the one childCount uses, so "all" is offered exactly for devices that have
    // channel rows.
    return owner->id + (owner->channelCount >= 2 ? "|all" : "|1");
}

SidebarDoubleClick SidebarModel::doubleClick(const std::optional<SidebarNode>& node) const
{
    const model::Device* owner = node ? device(*node) : nullptr;
    // The empty result has Kind::nothing, for a click beside the rows as well as for a row that no
    // longer exists.
    if (!owner) return {};
    if (node->isDevice()) return {SidebarDoubleClick::Kind::showAll, owner->id, 0};
    return {SidebarDoubleClick::Kind::placeChannel, owner->id, node->channel};
}

std::optional<std::string> SidebarModel::deviceID(const std::optional<SidebarNode>& node) const
{
    const model::Device* owner = node ? device(*node) : nullptr;
    if (!owner) return std::nullopt;
    return owner->id;
}

std::vector<MenuItem> SidebarModel::contextMenu(const std::optional<SidebarNode>& clicked,
                                                const DeviceCatalog& catalog) const
{
    const auto id = deviceID(clicked);
    // Titles and ids below come from the catalog's entry. A device gone from the catalog gets the
    // same menu as a click on empty space, with nothing to edit or remove.
    const model::Device* current = id ? catalog.find(*id) : nullptr;
    if (!current) {
        MenuItem add;
        add.title = "Add Device…";
        add.command = Command::addDevice;
        return {add};
    }
    MenuItem show;
    show.title = current->channelCount < 2 ? "Show" : "Show All Cameras";
    show.command = Command::showAllCameras;
    show.deviceID = current->id;
    MenuItem edit;
    edit.title = "Edit…";
    edit.command = Command::editDevice;
    edit.deviceID = current->id;
    MenuItem remove;
    remove.title = "Remove \u201C" + current->label() + "\u201D…";
    remove.command = Command::removeDevice;
    remove.deviceID = current->id;
    return {show, MenuItem::separatorItem(), edit, remove};
}

std::vector<ChannelListQuery> channelListQueries(DeviceCatalog& catalog)
{
    std::vector<ChannelListQuery> queries;
    for (const auto& device : catalog.devices()) {
        if (!device.readsChannelList() || device.host.empty()) continue;
        // The device is stored along with the query so that shouldApplyChannelList can later
        // compare it with the current entry. Passwords are fetched just for devices that passed
        // the filter.
        queries.push_back({device, catalog.password(device.id)});
    }
    return queries;
}

bool shouldApplyChannelList(const model::Device& queried, const model::Device* current)
{
    // A null `current` gives false before a field is read. Other fields, such as the channel
    // count, may differ without the answer being turned down.
    return current && current->host == queried.host && current->httpPort == queried.httpPort &&
           current->username == queried.username && current->brand == queried.brand;
}

} // namespace kestrin::window
