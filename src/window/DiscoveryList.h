#pragma once

#include "discovery/Discovery.h"
#include "model/Device.h"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kestrin::window {

inline constexpr const char* kDiscoveryTitle = "Cameras and Recorders on This Network";
inline constexpr const char* kDiscoveryWelcome = "Welcome! Let's find your cameras.";
inline constexpr const char* kDiscoveryHint =
    "Choose a device and click Add \u2013 you'll only need its password. If your cameras are "
    "connected to a recorder (NVR/DVR), add just the recorder: all its cameras come with it. "
    "Devices in another building won't show here \u2013 add those with + and their DDNS name or "
    "public IP.";
inline constexpr const char* kDiscoverySearching = "Searching your network\u2026";
inline constexpr const char* kFoundNotice =
    "Found on your network. Enter the device's password and click Save.";

// One table cell of the discovery window.
struct DiscoveryCell {
    std::string text;
    bool bold = false;
    bool dimmed = false; // the device is already in the store
};

// The rows of the discovery window: what each cell says, the status line, which row is
// preselected and which device "Add…" takes.
class DiscoveryList
{
public:
    enum Column { address, type, brand, modelName };
    static constexpr int kColumnCount = 4;
    static const char* columnTitle(int column);
    static int columnWidth(int column);

    // A new scan's answer replaces the list. `storedHosts` are the hosts of stored devices.
    void show(std::vector<discovery::Discovery::Found> results,
              const std::set<std::string>& storedHosts);

    int rowCount() const { return static_cast<int>(m_results.size()); }
    std::string status() const;
    bool canAdd() const { return !m_results.empty(); }
    // The first device not stored yet; none when every one is.
    std::optional<int> preselected() const { return m_preselected; }
    DiscoveryCell cell(int row, int column, const std::set<std::string>& storedHosts) const;
    // The selected row, else the clicked one; none when neither is a row.
    std::optional<discovery::Discovery::Found> chosen(std::optional<int> selected,
                                                      std::optional<int> clicked) const;

private:
    std::vector<discovery::Discovery::Found> m_results;
    std::optional<int> m_preselected;
};

// The device the editor proposes for a found one.
model::Device deviceFromFound(const discovery::Discovery::Found& found);

} // namespace kestrin::window
