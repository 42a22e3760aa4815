#pragma once

#include "model/Device.h"

#include <map>
#include <string>
#include <vector>

namespace kestrin::model {
class DeviceStore;
}

namespace kestrin::window {

// What the window reads from the device store: the devices in the store's order and their
// passwords. A narrow interface so that window rules are tested without a vault. Main thread.
class DeviceCatalog
{
public:
    virtual ~DeviceCatalog() = default;
    virtual const std::vector<model::Device>& devices() const = 0;
    // "" when the device has no stored password.
    virtual std::string password(const std::string& id) = 0;

    // The device with this id, or null; valid until the catalog changes.
    const model::Device* find(const std::string& id) const;
};

// The process's store as a catalog.
class StoreCatalog final : public DeviceCatalog
{
public:
    explicit StoreCatalog(model::DeviceStore& store) : m_store(store) {}
    const std::vector<model::Device>& devices() const override;
    std::string password(const std::string& id) override;

private:
    model::DeviceStore& m_store;
};

// A catalog held in memory, for tests and previews.
class MemoryCatalog final : public DeviceCatalog
{
public:
    std::vector<model::Device> list;
    std::map<std::string, std::string> passwords;

    const std::vector<model::Device>& devices() const override { return list; }
    std::string password(const std::string& id) override
    {
        const auto it = passwords.find(id);
        return it == passwords.end() ? std::string() : it->second;
    }
};

} // namespace kestrin::window
