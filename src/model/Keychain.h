#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace kestrin::model {

// The service the program writes its vault item under, and the one an older installation used.
inline constexpr const char* kKeychainService = "Kestrin";
inline constexpr const char* kLegacyKeychainService = "Vantrel";

// Generic-password items identified by service and account. Writes always go to the
// program's own service; reads may name another (to carry over an old installation's item).
class Keychain {
public:
    virtual ~Keychain() = default;
    // The item's secret as UTF-8 text, or absent (no item, store unavailable, not UTF-8).
    virtual std::optional<std::string> get(const std::string& account, const std::string& service) = 0;
    // Replaces any item of this account under the program's service.
    virtual void set(const std::string& value, const std::string& account) = 0;
    virtual void remove(const std::string& account) = 0;
};

// A vault in memory, for tests. Counts writes so tests can tell whether the vault was touched.
class MemoryKeychain final : public Keychain {
public:
    std::optional<std::string> get(const std::string& account, const std::string& service) override
    {
        std::lock_guard lock(m_lock);
        const auto it = m_items.find({service, account});
        if (it == m_items.end()) return std::nullopt;
        return it->second;
    }
    void set(const std::string& value, const std::string& account) override
    {
        std::lock_guard lock(m_lock);
        m_items[{kKeychainService, account}] = value;
        ++m_writes;
    }
    void remove(const std::string& account) override
    {
        std::lock_guard lock(m_lock);
        m_items.erase({kKeychainService, account});
        ++m_writes;
    }
    // Test set-up: an item under any service, not counted as a write.
    void put(const std::string& service, const std::string& account, const std::string& value)
    {
        std::lock_guard lock(m_lock);
        m_items[{service, account}] = value;
    }
    int writes() const
    {
        std::lock_guard lock(m_lock);
        return m_writes;
    }

private:
    mutable std::mutex m_lock; // guards m_items, m_writes
    std::map<std::pair<std::string, std::string>, std::string> m_items;
    int m_writes = 0;
};

} // namespace kestrin::model
