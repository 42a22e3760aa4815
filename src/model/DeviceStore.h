#pragma once

#include "base/Failure.h"
#include "model/ChannelList.h"
#include "model/Device.h"
#include "model/Keychain.h"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::model {

// Owns the user's devices (devices.json) and their passwords (one vault item) for the whole
// process. Main thread only: it has no locks. Every write of the list notifies the observers
// of "DeviceStoreChanged", synchronously.
class DeviceStore {
public:
    static constexpr const char* kChangedNotification = "DeviceStoreChanged";
    static constexpr const char* kVaultAccount = "device-passwords";

    // The process's store: devices.json under the XDG data home, passwords in the Secret Service.
    static DeviceStore& shared();

    // `dataHome` is the folder that holds "Kestrin/" and the legacy "Vantrel/".
    DeviceStore(std::filesystem::path dataHome, std::shared_ptr<Keychain> vault);

    const std::vector<Device>& devices() const { return m_devices; }
    std::optional<Device> device(const std::string& id) const;
    // The first device whose host is exactly `host`.
    std::optional<Device> deviceWithHost(const std::string& host) const;
    // "" when the device has no stored password (or the vault cannot be read yet).
    std::string password(const std::string& id);

    // The writers change the list in memory and notify the observers whatever happens; what
    // could not be written is reported as a finished sentence (retryable) and absent otherwise.
    // A password the vault did not take is kept in memory, answered by `password`, and written
    // with the next change that reaches the vault; the vault item is only ever written from a
    // map that was read from it, so a locked or missing keyring never costs other passwords.
    std::optional<Failure> save(const Device& device, const std::string& password);
    std::optional<Failure> remove(const std::string& id);
    // Adopts a device's reported channels; writes and notifies only when something changed.
    std::optional<Failure> update(const std::string& id, const ChannelList& list);

    using Observer = std::function<void()>;
    int addObserver(Observer observer);
    void removeObserver(int token);

    std::filesystem::path fileLocation() const;

    // What the window tells the user at start about a list it could not fully read.
    struct LoadNotice {
        std::string message;
        std::string informative;
    };
    const std::optional<LoadNotice>& loadNotice() const { return m_loadNotice; }
    // True while the list on disk could not be read at all: the empty list is not the user's,
    // so nothing should treat this as a first start.
    bool listUnreadable() const { return m_fileState == FileState::unreadable; }

    // The vault item's text: one JSON object of device id → password. Decoding is absent for
    // any other text, encoding for an id or password that is not valid UTF-8.
    static std::optional<std::map<std::string, std::string>> decodePasswords(std::string_view text);
    static std::optional<std::string>
    encodePasswords(const std::map<std::string, std::string>& passwords);

private:
    // `read`: the file was read (or written) in full, so its ids are all the devices there are.
    enum class FileState { absent, read, unreadable };
    // `unreadable`: the item exists but holds something other than the program's map; it is
    // left alone, as is one that cannot be reached.
    enum class VaultState { ready, unavailable, unreadable };

    void load();
    VaultState loadPasswordsIfNeeded();
    std::optional<Failure> persist();
    // Writes the pending password changes; the error when they stay pending. `removing` only
    // picks the words of that error.
    std::optional<Failure> flushPasswords(bool removing);
    bool storePasswords(const std::map<std::string, std::string>& passwords);
    // Keeps an unreadable file under a second name (a hard link, else a rename; never a copy,
    // which a full disk can cut short). False when it could not be kept.
    bool keepUnreadableFileAside();

    std::filesystem::path m_dataHome;
    std::shared_ptr<Keychain> m_vault;
    std::vector<Device> m_devices;
    std::optional<std::map<std::string, std::string>> m_passwords; // as read from the vault
    // Changes not yet in the vault, by device id: a new password, or absent for a removal.
    std::map<std::string, std::optional<std::string>> m_pendingPasswords;
    FileState m_fileState = FileState::absent;
    std::optional<std::filesystem::path> m_keptAside; // where the unreadable file was kept
    // Records with a count or port out of range, as they stood in the file (compact JSON):
    // written back unchanged, so the user can still correct them by hand.
    std::vector<std::string> m_setAside;
    std::vector<std::string> m_setAsideIDs;
    std::optional<LoadNotice> m_loadNotice;
    std::map<int, Observer> m_observers;
    int m_nextObserver = 1;
};

} // namespace kestrin::model
