/*
 * Runs the network search behind the discovery window and turns its answer into a complete view
 * for display. A scan goes to the executor, its results return to the main thread, and there the
 * table is rebuilt and published as a whole. Choosing a device, or choosing to type one, closes
 * the search for good before the matching callback runs. Once closed, it starts no scan and shows
 * no answer.
 */
#include "window/DiscoverySearch.h"

#include "window/Executor.h"

namespace kestrin::window {

using Found = discovery::Discovery::Found;

DiscoverySearch::DiscoverySearch(Executor& executor,
                                 std::function<std::set<std::string>()> storedHosts,
                                 Scanner scanner)
    : m_executor(executor), m_storedHosts(std::move(storedHosts)), m_scanner(std::move(scanner))
{
}

void DiscoverySearch::scan()
{
    if (m_view.searching || m_closed) return;
    m_view.searching = true;
    m_view.canAdd = false;
    m_view.status = kDiscoverySearching;
    // The scanner is copied into the task, so the worker thread touches no member. The token
    // guards the way back: an answer for a destroyed search is dropped.
    m_executor.background(Priority::userInitiated,
                          [this, token = m_lifetime.token(), scanner = m_scanner] {
                              auto results = scanner(kListenTime);
                              Dispatch::main(token, [this, results = std::move(results)]() mutable {
                                  show(std::move(results));
                              });
                          });
    publish();
}

void DiscoverySearch::show(std::vector<Found> results)
{
    m_view.searching = false;
    if (m_closed) return;
    // "Already added" is judged against the store as it is now, not as it was when the search
    // began.
    const std::set<std::string> stored = m_storedHosts ? m_storedHosts() : std::set<std::string>();
    m_list.show(std::move(results), stored);
    m_view.rows.clear();
    for (int row = 0; row < m_list.rowCount(); ++row) {
        DiscoveryView::Row& cells = m_view.rows.emplace_back();
        for (int column = 0; column < DiscoveryList::kColumnCount; ++column) {
            cells[std::size_t(column)] = m_list.cell(row, column, stored);
        }
    }
    m_view.canAdd = m_list.canAdd();
    m_view.status = m_list.status();
    m_view.preselected = m_list.preselected();
    ++m_view.answers;
    publish();
}

void DiscoverySearch::add(std::optional<int> selected, std::optional<int> clicked)
{
    if (m_closed) return;
    const auto found = m_list.chosen(selected, clicked);
    if (!found) return;
    // Publishing the finished view may destroy this object. The callback and the chosen device are
    // therefore local copies, and no member may be touched after finish(). The same holds for
    // addManually().
    const auto handler = onAdd;
    finish();
    if (handler) handler(*found);
}

void DiscoverySearch::addManually()
{
    if (m_closed) return;
    const auto handler = onManual;
    finish();
    if (handler) handler();
}

void DiscoverySearch::close()
{
    m_closed = true;
}

void DiscoverySearch::finish()
{
    m_closed = true;
    m_view.done = true;
    // The window may be gone once the skin has closed it.
    publish();
}

void DiscoverySearch::publish()
{
    if (onChange) onChange(m_view);
}

} // namespace kestrin::window
