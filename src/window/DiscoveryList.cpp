/*
 * Turns one network scan into table cells, a status line, a preselected row and a proposed device.
 * `show` stores the results that the row-based methods index, so a row number holds only until the
 * next `show`. The stored hosts are passed in again for each cell, so the "added" mark follows the
 * store while the preselection stays as the scan left it.
 */
#include "window/DiscoveryList.h"

namespace kestrin::window {

using Found = discovery::Discovery::Found;

const char* DiscoveryList::columnTitle(int column)
{
    static constexpr const char* kTitles[kColumnCount] = {"Address", "Type", "Brand",
                                                          "Model / Name"};
    return column >= 0 && column < kColumnCount ? kTitles[column] : "";
}

int DiscoveryList::columnWidth(int column)
{
    static constexpr int kWidths[kColumnCount] = {120, 110, 110, 280};
    return column >= 0 && column < kColumnCount ? kWidths[column] : 0;
}

void DiscoveryList::show(std::vector<Found> results, const std::set<std::string>& storedHosts)
{
    m_results = std::move(results);
    m_preselected.reset();
    for (std::size_t row = 0; row < m_results.size(); ++row) {
        if (!storedHosts.count(m_results[row].host)) {
            m_preselected = static_cast<int>(row);
            break;
        }
    }
}

std::string DiscoveryList::status() const
{
    if (m_results.empty()) return "No cameras found on this network \u2013 use Add Manually.";
    return "Found " + std::to_string(m_results.size()) + " device(s).";
}

DiscoveryCell DiscoveryList::cell(int row, int column,
                                  const std::set<std::string>& storedHosts) const
{
    DiscoveryCell cell;
    // A row outside the list gives an empty, plain cell.
    if (row < 0 || row >= rowCount()) return cell;
    const Found& found = m_results[std::size_t(row)];
    const bool stored = storedHosts.count(found.host) > 0;
    cell.dimmed = stored;
    switch (column) {
    case address:
        cell.text = found.host;
        break;
    case type:
        cell.text = found.kind;
        // The count appears only for a recorder with at least two channels: 16 adds " (16)", while
        // 1 or 0 adds nothing.
        if (found.isRecorder && found.channels > 1) {
            cell.text += " (" + std::to_string(found.channels) + ")";
        }
        cell.bold = found.isRecorder;
        break;
    case brand:
        cell.text = model::discoveryLabel(found.brand);
        break;
    default: {
        std::string text = found.name;
        // The dash needs both parts: name "Gate" and model "X1" give "Gate – X1", a missing name
        // leaves "X1" alone.
        if (!found.model.empty()) text += (text.empty() ? "" : " \u2013 ") + found.model;
        if (stored) text += "   \u2713 added";
        cell.text = std::move(text);
        break;
    }
    }
    return cell;
}

std::optional<Found> DiscoveryList::chosen(std::optional<int> selected,
                                           std::optional<int> clicked) const
{
    const std::optional<int> row = selected ? selected : clicked;
    if (!row || *row < 0 || *row >= rowCount()) return std::nullopt;
    // Returns a copy, so the choice outlives a later scan that replaces the list.
    return m_results[std::size_t(*row)];
}

model::Device deviceFromFound(const Found& found)
{
    model::Device device;
    device.host = found.host;
    device.httpPort = found.httpPort;
    device.name = !found.name.empty()    ? found.name
                  : !found.model.empty() ? found.model
                                         : found.host;
    device.brand = found.brand;
    device.serial = found.serial;
    // Without a positive count the device keeps its default channel count.
    if (found.channels > 0) device.channelCount = found.channels;
    device.isDoorStation = found.kind == "Door station";
    return device;
}

} // namespace kestrin::window
