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
    // What a read found. `unavailable` covers everything that is not a clear answer (a locked
    // collection, a dismissed unlock prompt, no Secret Service, a secret that is not UTF-8):
    // the item may exist, so nothing may be written in its place.
    struct Lookup {
        enum class Status { found, noItem, unavailable };
        Status status = Status::noItem;
        std::string value; // the secret as UTF-8 text when found
    };

    virtual ~Keychain() = default;
    virtual Lookup lookup(const std::string& account, const std::string& service) = 0;
    // Stores `value` as the item of this account under the program's service, replacing the
    // item in place (never removing it first). False when the store refused or could not be
    // reached; the old item then stands.
    virtual bool set(const std::string& value, const std::string& account) = 0;
    // False when the store could not be reached; removing an absent item succeeds.
    virtual bool remove(const std::string& account) = 0;

    // The secret when found; absent for no item and for an unavailable store alike.
    std::optional<std::string> get(const std::string& account, const std::string& service)
    {
        auto result = lookup(account, service);
        if (result.status != Lookup::Status::found) return std::nullopt;
        return std::move(result.value);
    }
};

// A vault in memory, for tests. Counts writes so tests can tell whether the vault was touched;
// can play a store that cannot be reached (a locked collection) to show what callers do then.
class MemoryKeychain final : public Keychain {
public:
    Lookup lookup(const std::string& account, const std::string& service) override
    {
        std::lock_guard lock(m_lock);
        if (!m_available) return {Lookup::Status::unavailable, {}};
        const auto it = m_items.find({service, account});
        if (it == m_items.end()) return {Lookup::Status::noItem, {}};
        return {Lookup::Status::found, it->second};
    }
    bool set(const std::string& value, const std::string& account) override
    {
        std::lock_guard lock(m_lock);
        if (!m_available || m_refusesWrites) return false;
        m_items[{kKeychainService, account}] = value;
        ++m_writes;
        return true;
    }
    bool remove(const std::string& account) override
    {
        std::lock_guard lock(m_lock);
        if (!m_available) return false;
        m_items.erase({kKeychainService, account});
        ++m_writes;
        return true;
    }
    // Test set-up: an item under any service, not counted as a write.
    void put(const std::string& service, const std::string& account, const std::string& value)
    {
        std::lock_guard lock(m_lock);
        m_items[{service, account}] = value;
    }
    // Test set-up: while unavailable, every read and write fails and the items stay as they are.
    void setAvailable(bool available)
    {
        std::lock_guard lock(m_lock);
        m_available = available;
    }
    // Test set-up: reads work, writes are refused (a full disk, a read-only collection).
    void setRefusesWrites(bool refuses)
    {
        std::lock_guard lock(m_lock);
        m_refusesWrites = refuses;
    }
    int writes() const
    {
        std::lock_guard lock(m_lock);
        return m_writes;
    }

private:
    mutable std::mutex m_lock; // guards m_items, m_writes, m_available, m_refusesWrites
    std::map<std::pair<std::string, std::string>, std::string> m_items;
    int m_writes = 0;
    bool m_available = true;
    bool m_refusesWrites = false;
};

} // namespace kestrin::model
