#pragma once

#include "model/Device.h"
#include "window/DeviceCatalog.h"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kestrin::window {

// What a device's listener was built from; a change restarts it, a new name does not.
inline std::string listenerKey(const model::Device& device, const std::string& password)
{
    return device.host + "|" + std::to_string(device.httpPort) + "|" + device.username + "|" +
           password;
}

// One listener per wanted device, the same rules for every kind: a device that is no longer
// wanted has its listener stopped; one whose address, port, user or password changed gets a new
// listener; any other edit keeps the running one. `Listener` has `stop()`. Main thread.
template <class Listener> class ListenerUpkeep
{
public:
    using Start =
        std::function<std::shared_ptr<Listener>(const model::Device&, const std::string& password)>;

    ~ListenerUpkeep() { stopAll(); }

    void update(const std::vector<model::Device>& wanted, DeviceCatalog& catalog,
                const Start& start)
    {
        for (auto it = m_running.begin(); it != m_running.end();) {
            const bool still = std::any_of(wanted.begin(), wanted.end(),
                                           [&](const auto& d) { return d.id == it->first; });
            if (still) {
                ++it;
                continue;
            }
            it->second.listener->stop();
            it = m_running.erase(it);
        }
        for (const auto& device : wanted) {
            const std::string password = catalog.password(device.id);
            const std::string key = listenerKey(device, password);
            auto found = m_running.find(device.id);
            if (found != m_running.end()) {
                if (found->second.key == key) continue;
                found->second.listener->stop();
                m_running.erase(found);
            }
            if (auto listener = start(device, password))
                m_running.emplace(device.id, Running{key, std::move(listener)});
        }
    }

    void stopAll()
    {
        for (auto& [id, running] : m_running)
            running.listener->stop();
        m_running.clear();
    }

    // Ids of the running listeners, in id order.
    std::vector<std::string> ids() const
    {
        std::vector<std::string> found;
        for (const auto& [id, running] : m_running)
            found.push_back(id);
        return found;
    }
    Listener* find(const std::string& id) const
    {
        const auto found = m_running.find(id);
        return found == m_running.end() ? nullptr : found->second.listener.get();
    }

private:
    struct Running {
        std::string key;
        std::shared_ptr<Listener> listener;
    };
    std::map<std::string, Running> m_running;
};

} // namespace kestrin::window
