#pragma once

#include "window/DiscoveryList.h"

#include <QDialog>

#include <functional>
#include <memory>
#include <set>
#include <string>

class QLabel;
class QProgressBar;
class QPushButton;
class QTableWidget;

namespace kestrin::ui {

// The devices a scan of the local network found, to pick one to add. It adds nothing itself:
// the choice goes to `onAdd`, the wish to type an address to `onManual`, each after closing.
class DiscoveryDialog final : public QDialog
{
public:
    DiscoveryDialog(bool firstLaunch, std::function<std::set<std::string>()> storedHosts,
                    QWidget* parent);
    ~DiscoveryDialog() override;

    std::function<void(const discovery::Discovery::Found&)> onAdd;
    std::function<void()> onManual;

    void scan();

private:
    void show(std::vector<discovery::Discovery::Found> results);
    void add(std::optional<int> clicked);

    window::DiscoveryList m_list;
    std::function<std::set<std::string>()> m_storedHosts;
    std::shared_ptr<DiscoveryDialog*> m_self = std::make_shared<DiscoveryDialog*>(this);

    QTableWidget* m_table = nullptr;
    QLabel* m_status = nullptr;
    QProgressBar* m_spinner = nullptr;
    QPushButton* m_scan = nullptr;
    QPushButton* m_add = nullptr;
};

} // namespace kestrin::ui
