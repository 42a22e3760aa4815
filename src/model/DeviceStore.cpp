/*
 * Keeps the user's device list and passwords in memory and writes changes through to a JSON file
 * and a vault item. Construction reads the list; the vault is first asked when a password is
 * needed. Saving or removing a device changes the list, records the password change as pending,
 * tries to flush pending changes to the vault, then rewrites the file and calls the observers. The
 * two writes are independent: a failing vault does not hold back the list, and unflushed passwords
 * wait for a later save or removal.
 */
#include "model/DeviceStore.h"

#include "base/DateFormat.h"
#include "base/Files.h"
#include "base/UserFolders.h"
#include "model/SecretServiceKeychain.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <system_error>

namespace kestrin::model {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFolder = "Kestrin";
constexpr const char* kLegacyFolder = "Vantrel";
constexpr const char* kFileName = "devices.json";

std::optional<std::string> readWholeFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return content;
}

// All or nothing: one record that fromJSON rejects makes the whole list unreadable. Skipping it
// would let the next persist write a list without it, with no old file kept aside.
std::optional<std::vector<Device>> decodeDevices(const std::string& content)
{
    // The false argument turns parse exceptions off and malformed text comes back as a discarded
    // value. An empty file therefore counts as unreadable, while [] is a valid empty list.
    const auto document = nlohmann::json::parse(content, nullptr, false);
    if (document.is_discarded() || !document.is_array()) return std::nullopt;
    std::vector<Device> devices;
    for (const auto& element : document) {
        auto device = Device::fromJSON(element);
        if (!device) return std::nullopt;
        devices.push_back(std::move(*device));
    }
    return devices;
}

// Written through a temporary file: a crash or full disk leaves either the old list or the new
// one, never half of one. Only the user may read it.
bool writeAtomically(const fs::path& target, const std::string& content)
{
    return files::writeAtomically(target, content, 0600) == 0;
}

} // namespace

std::optional<std::map<std::string, std::string>>
DeviceStore::decodePasswords(std::string_view text)
{
    const auto document = nlohmann::json::parse(text, nullptr, false);
    if (document.is_discarded() || !document.is_object()) return std::nullopt;
    std::map<std::string, std::string> passwords;
    for (const auto& [key, value] : document.items()) {
        if (!value.is_string()) return std::nullopt;
        passwords[key] = value.get<std::string>();
    }
    return passwords;
}

std::optional<std::string>
DeviceStore::encodePasswords(const std::map<std::string, std::string>& passwords)
{
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [id, password] : passwords)
        object[id] = password;
    try {
        return object.dump();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

DeviceStore& DeviceStore::shared()
{
    static DeviceStore store(folders::dataHome(), std::make_shared<SecretServiceKeychain>());
    return store;
}

DeviceStore::DeviceStore(fs::path dataHome, std::shared_ptr<Keychain> vault)
    : m_dataHome(std::move(dataHome)), m_vault(std::move(vault))
{
    load();
}

// Creates the folder as a side effect, so a caller can write to the path right away. A failure
// here is ignored and shows up when the write fails.
fs::path DeviceStore::fileLocation() const
{
    const fs::path folder = m_dataHome / kFolder;
    std::error_code ignored;
    fs::create_directories(folder, ignored);
    return folder / kFileName;
}

void DeviceStore::load()
{
    const fs::path location = fileLocation();
    std::error_code error;
    if (!fs::exists(location, error)) {
        // Without options copy_file refuses to replace an existing target, so this can only fill a
        // gap. With no legacy file it fails into error, and the next check leaves the list empty
        // without marking anything unreadable.
        fs::copy_file(m_dataHome / kLegacyFolder / kFileName, location, error);
    }
    if (!fs::exists(location, error)) return;
    const auto content = readWholeFile(location);
    auto devices = content ? decodeDevices(*content) : std::nullopt;
    if (devices) {
        m_devices = std::move(*devices);
    } else {
        m_fileUnreadable = true;
    }
}

void DeviceStore::preserveUnreadableFile()
{
    // A hand-editing slip must not cost the user their list: keep the old file beside the new one.
    if (!m_fileUnreadable) return;
    m_fileUnreadable = false;
    const fs::path location = fileLocation();
    const std::string stamp =
        formatLocalTime(std::chrono::system_clock::now(), "%Y-%m-%d-%H%M%S");
    fs::path aside = location;
    aside += ".unreadable-" + stamp;
    std::error_code error;
    // Two files set aside within one second would share a name, so a counter is appended: -2, then
    // -3, up to -99.
    for (int n = 2; fs::exists(aside, error) && n < 100; ++n) {
        aside = location;
        aside += ".unreadable-" + stamp + "-" + std::to_string(n);
    }
    fs::copy_file(location, aside, fs::copy_options::skip_existing, error);
}

std::optional<Device> DeviceStore::device(const std::string& id) const
{
    for (const auto& device : m_devices) {
        if (device.id == id) return device;
    }
    return std::nullopt;
}

std::optional<Device> DeviceStore::deviceWithHost(const std::string& host) const
{
    for (const auto& device : m_devices) {
        if (device.host == host) return device;
    }
    return std::nullopt;
}

// After one success later calls use m_passwords. An unavailable answer leaves the map unset, so
// the next call asks again; treating it as an empty map would let a flush overwrite passwords that
// could not be read.
bool DeviceStore::loadPasswordsIfNeeded()
{
    if (m_passwords) return true;
    using Status = Keychain::Lookup::Status;
    const auto current = m_vault->lookup(kVaultAccount, kKeychainService);
    if (current.status == Status::unavailable) return false;
    if (current.status == Status::found) {
        if (auto map = decodePasswords(current.value)) {
            m_passwords = std::move(*map);
            return true;
        }
    }
    const auto legacy = m_vault->lookup(kVaultAccount, kLegacyKeychainService);
    if (legacy.status == Status::unavailable) return false;
    if (legacy.status == Status::found) {
        if (auto map = decodePasswords(legacy.value)) {
            // Carried over into the program's own item; should that write fail, the legacy
            // item still holds them and the next load reads it again.
            if (storePasswords(*map)) {
                m_passwords = std::move(*map);
                return true;
            }
            return false;
        }
    }
    m_passwords.emplace();
    return true;
}

std::string DeviceStore::password(const std::string& id)
{
    // Pending changes win over the vault map, so a password just saved is returned even while the
    // keyring is locked. A pending removal reads as an empty string.
    if (const auto pending = m_pendingPasswords.find(id); pending != m_pendingPasswords.end()) {
        return pending->second.value_or("");
    }
    if (!loadPasswordsIfNeeded()) return {};
    const auto it = m_passwords->find(id);
    return it == m_passwords->end() ? std::string() : it->second;
}

bool DeviceStore::storePasswords(const std::map<std::string, std::string>& passwords)
{
    // A password that is not valid UTF-8 cannot be encoded; the old item stays.
    const auto text = encodePasswords(passwords);
    if (!text) return false;
    return m_vault->set(*text, kVaultAccount);
}

// Applies the pending changes to a copy of the map and stores that copy whole, since the vault
// holds a single item. With {a: x} loaded and a removal of a plus b: y pending, the item becomes
// {b: y}. A failed store leaves the map and the pending changes as they were, ready for another
// try.
std::optional<RTSPError> DeviceStore::flushPasswords()
{
    if (m_pendingPasswords.empty()) return std::nullopt;
    if (!loadPasswordsIfNeeded()) {
        return RTSPError("The password could not be saved: the keyring is locked or not "
                         "available \u2013 unlock it, then save the device again",
                         true);
    }
    auto updated = *m_passwords;
    for (const auto& [id, password] : m_pendingPasswords) {
        if (password) {
            updated[id] = *password;
        } else {
            updated.erase(id);
        }
    }
    // Saving a device with an unchanged password, or removing one that had none, needs no vault
    // write.
    if (updated == *m_passwords) {
        m_pendingPasswords.clear();
        return std::nullopt;
    }
    if (!storePasswords(updated)) {
        return RTSPError("The password could not be saved in the keyring \u2013 try again", true);
    }
    m_passwords = std::move(updated);
    m_pendingPasswords.clear();
    return std::nullopt;
}

std::optional<RTSPError> DeviceStore::persist()
{
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const auto& device : m_devices)
        array.push_back(device.toJSON());
    std::optional<RTSPError> problem;
    try {
        // Encoded before anything on disk is touched: if dump throws, an unreadable file has not
        // been set aside and its flag still stands for the next attempt.
        const std::string content = array.dump(2) + "\n";
        preserveUnreadableFile();
        if (!writeAtomically(fileLocation(), content)) {
            problem = RTSPError("The device list could not be saved to \u201C" +
                                    fileLocation().string() + "\u201D \u2013 check the disk",
                                true);
        }
    } catch (const nlohmann::json::exception&) {
        // Text that is not valid UTF-8 cannot be encoded; the old file stays.
        problem = RTSPError("The device list could not be saved: it holds text that is not "
                            "valid UTF-8",
                            false);
    }
    // Copy first: an observer may add or remove observers.
    const auto observers = m_observers;
    // The loop runs over the copy, so an observer removed during this round can still be called in
    // it.
    for (const auto& [token, observer] : observers)
        observer();
    return problem;
}

std::optional<RTSPError> DeviceStore::save(const Device& device, const std::string& password)
{
    bool replaced = false;
    for (auto& existing : m_devices) {
        if (existing.id == device.id) {
            existing = device;
            replaced = true;
            break;
        }
    }
    if (!replaced) m_devices.push_back(device);
    // Replaces an earlier pending change for this id, including a removal.
    m_pendingPasswords[device.id] = password;
    // Both writes are attempted whatever the first one returns. If both fail, only the password
    // problem is reported.
    auto passwordProblem = flushPasswords();
    auto fileProblem = persist();
    return passwordProblem ? passwordProblem : fileProblem;
}

std::optional<RTSPError> DeviceStore::remove(const std::string& id)
{
    // An unknown id erases nothing, yet the file is still rewritten and the observers are called.
    std::erase_if(m_devices, [&](const Device& device) { return device.id == id; });
    // The removal is queued as an absent value; just dropping the entry would leave the stored
    // password in the vault.
    m_pendingPasswords[id] = std::nullopt;
    auto passwordProblem = flushPasswords();
    auto fileProblem = persist();
    return passwordProblem ? passwordProblem : fileProblem;
}

// Changes a copy first, so that comparing it with the stored record decides whether to write. An
// unknown id reports no error, and pending passwords are not flushed here.
std::optional<RTSPError> DeviceStore::update(const std::string& id, const ChannelList& list)
{
    for (auto& existing : m_devices) {
        if (existing.id != id) continue;
        Device copy = existing;
        copy.channelCount = list.count;
        copy.channelNames = list.names;
        std::string model = list.model;
        for (auto& c : model) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // Set but not cleared here: a later list whose model lacks VTO keeps the flag. The text
        // was upper-cased, so vto2202 matches too.
        if (model.find("VTO") != std::string::npos) copy.isDoorStation = true;
        if (copy != existing) {
            existing = std::move(copy);
            // Return straight after persist: its observers may change m_devices, which would
            // invalidate this loop and its reference.
            return persist();
        }
        return std::nullopt;
    }
    return std::nullopt;
}

int DeviceStore::addObserver(Observer observer)
{
    // Tokens count up and are not reused, so a stale token cannot remove a newer observer.
    const int token = m_nextObserver++;
    m_observers.emplace(token, std::move(observer));
    return token;
}

void DeviceStore::removeObserver(int token)
{
    m_observers.erase(token);
}

} // namespace kestrin::model
