#pragma once

#include "window/DiscoverySearch.h"
#include "window/Executor.h"

#include <QDialog>

#include <functional>
#include <optional>
#include <set>
#include <string>

class QLabel;
class QProgressBar;
class QPushButton;
class QTableWidget;

namespace kestrin::ui {

// The devices a scan of the local network found, to pick one to add. It draws what its search
// decides and forwards the user's clicks to it; it adds nothing itself: the choice goes to
// `onAdd`, the wish to type an address to `onManual`, each after closing.
class DiscoveryDialog final : public QDialog
{
    // First, so that the handlers below can refer to it.
    window::DiscoverySearch m_search;

public:
    DiscoveryDialog(bool firstLaunch, std::function<std::set<std::string>()> storedHosts,
                    window::Executor& executor, QWidget* parent,
                    window::DiscoverySearch::Scanner scanner = discovery::Discovery::scan);

    std::function<void(const discovery::Discovery::Found&)>& onAdd = m_search.onAdd;
    std::function<void()>& onManual = m_search.onManual;

    void scan() { m_search.scan(); }
    void reject() override;

private:
    void render(const window::DiscoveryView& view);
    void add(std::optional<int> clicked);

    int m_answersShown = 0;

    QTableWidget* m_table = nullptr;
    QLabel* m_status = nullptr;
    QProgressBar* m_spinner = nullptr;
    QPushButton* m_scan = nullptr;
    QPushButton* m_add = nullptr;
};

} // namespace kestrin::ui
