#include "window/DeviceCatalog.h"

#include "model/DeviceStore.h"

namespace kestrin::window {

const model::Device* DeviceCatalog::find(const std::string& id) const
{
    // A store holds a handful of devices; a scan is cheaper than keeping an index in step.
    for (const auto& device : devices()) {
        if (device.id == id) return &device;
    }
    return nullptr;
}

const std::vector<model::Device>& StoreCatalog::devices() const
{
    return m_store.devices();
}

std::string StoreCatalog::password(const std::string& id)
{
    return m_store.password(id);
}

} // namespace kestrin::window
