#pragma once

#include "base/Dispatch.h"
#include "window/DiscoveryList.h"

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kestrin::window {

class Executor;

// What the discovery window shows, whole: the skin renders it and keeps no state of its own.
struct DiscoveryView {
    using Row = std::array<DiscoveryCell, DiscoveryList::kColumnCount>;

    // A search runs: the spinner turns, and neither "Search Again" nor "Add…" takes a click.
    bool searching = false;
    bool canAdd = false;
    std::string status;
    std::vector<Row> rows;
    std::optional<int> preselected;
    // Counts the answers shown, so that the skin refills the table (and its selection) once per
    // answer, even when the answer repeats the last one.
    int answers = 0;
    // A device was chosen, or the user will type one: the skin closes the window (before
    // `onAdd` or `onManual` runs).
    bool done = false;

    bool operator==(const DiscoveryView&) const = default;
};

// The discovery window at work: one search of the local network at a time, run on the
// executor, and the list its answer fills. Main thread only; an answer that arrives once it
// has ended, or after the window closed, is dropped.
class DiscoverySearch
{
public:
    using Scanner = std::function<std::vector<discovery::Discovery::Found>(
        std::chrono::duration<double> listen)>;
    // How long a search listens for answers after its probes.
    static constexpr std::chrono::duration<double> kListenTime{3.5};

    // `storedHosts` are the hosts of the stored devices, asked when an answer arrives.
    DiscoverySearch(Executor& executor, std::function<std::set<std::string>()> storedHosts,
                    Scanner scanner = discovery::Discovery::scan);

    // Called with the whole view after every change.
    std::function<void(const DiscoveryView&)> onChange;
    std::function<void(const discovery::Discovery::Found&)> onAdd;
    std::function<void()> onManual;

    const DiscoveryView& view() const { return m_view; }

    // Starts a search unless one runs already: its answer is the one awaited.
    void scan();
    // "Add…" with the selected row, or a double-click on a row.
    void add(std::optional<int> selected, std::optional<int> clicked);
    void addManually();
    // Closed without a choice.
    void close();

private:
    void show(std::vector<discovery::Discovery::Found> results);
    void finish();
    void publish();

    Executor& m_executor;
    std::function<std::set<std::string>()> m_storedHosts;
    Scanner m_scanner;
    DiscoveryList m_list;
    DiscoveryView m_view;
    bool m_closed = false;
    Lifetime m_lifetime;
};

} // namespace kestrin::window
