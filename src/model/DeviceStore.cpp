/*
 * Keeps the user's devices in a JSON file and their passwords as one map in the keyring, with both
 * held in memory. The constructor reads the file; the keyring is first asked when a password is
 * needed. save and remove go through flushPasswords and then persist, but a removal stops if its
 * password cannot be deleted. Passwords that could not be written stay pending for a later
 * attempt. Records and whole files that cannot be used are kept, so that saving does not lose
 * them. Observers are called at the end of persist.
 */
#include "model/DeviceStore.h"

#include "base/DateFormat.h"
#include "base/Files.h"
#include "base/Text.h"
#include "base/UserFolders.h"
#include "model/SecretServiceKeychain.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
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

// Null means the file could not be opened or reading broke off. An empty file gives an empty text
// instead, which decodeDevices then refuses because it is not JSON.
std::optional<std::string> readWholeFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return content;
}

// What a readable list yields. The three text vectors grow together in decodeDevices, so the same
// index in each speaks of the same record.
struct DecodedList {
    std::vector<Device> devices;
    // Records with a count or port out of range: compact JSON as written, their ids, and what
    // is wrong with each ("“Shop”: channel count 0").
    std::vector<std::string> setAside;
    std::vector<std::string> setAsideIDs;
    std::vector<std::string> problems;
};

// Absent when the file is not a list of records (not JSON, not UTF-8, a wrong-typed field).
std::optional<DecodedList> decodeDevices(const std::string& content)
{
    const auto document = nlohmann::json::parse(content, nullptr, false);
    if (document.is_discarded() || !document.is_array()) return std::nullopt;
    DecodedList list;
    std::optional<nlohmann::ordered_json> asWritten; // only parsed when a record is set aside
    for (std::size_t i = 0; i < document.size(); ++i) {
        auto device = Device::fromJSON(document[i]);
        // One unreadable record refuses the whole list. Skipping it would lose it at the next
        // save, because persist writes back only the devices and the records set aside.
        if (!device) return std::nullopt;
        if (const auto problem = device->rangeProblem()) {
            // Parsed again with the ordered type, since the plain one sorts the keys and would
            // lose the order they were written in. The same text has just parsed, so this does not
            // throw, and index i names the same record in both documents.
            if (!asWritten) asWritten = nlohmann::ordered_json::parse(content);
            list.setAside.push_back((*asWritten)[i].dump());
            list.setAsideIDs.push_back(device->id);
            const std::string label = device->label().empty() ? "a device without a name"
                                                               : "\u201C" + device->label() + "\u201D";
            list.problems.push_back(label + ": " + *problem);
            continue;
        }
        list.devices.push_back(std::move(*device));
    }
    return list;
}

// Written through a temporary file: a crash or full disk leaves either the old list or the new
// one, never half of one. Only the user may read it.
bool writeAtomically(const fs::path& target, std::string_view content)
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
        // A single value that is no string refuses the whole map: a partial map, once written
        // back, would drop the entry it had skipped.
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
    // Built at the first call. The file is read only in the constructor, so a second store on the
    // same folder would not see changes made through this one.
    static DeviceStore store(folders::dataHome(), std::make_shared<SecretServiceKeychain>());
    return store;
}

DeviceStore::DeviceStore(fs::path dataHome, std::shared_ptr<Keychain> vault)
    : m_dataHome(std::move(dataHome)), m_vault(std::move(vault))
{
    load();
}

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
        // Carried over whole or not at all: a copy cut short by a full disk would read as a
        // damaged list at every later start.
        const auto legacy = readWholeFile(m_dataHome / kLegacyFolder / kFileName);
        // No list in either folder is an ordinary first start, and the store stays empty. A list
        // carried over is not checked here but read back below like any other.
        if (!legacy || !writeAtomically(location, *legacy)) return;
    }
    const auto content = readWholeFile(location);
    auto list = content ? decodeDevices(*content) : std::nullopt;
    if (!list) {
        m_fileState = FileState::unreadable;
        // Tried at once so that the notice can name the copy. If it fails, the unreadable state
        // set above makes persist try again before it replaces the file.
        keepUnreadableFileAside();
        std::string informative = "The file \u201C" + location.string() +
                                  "\u201D is damaged or holds something Kestrin doesn't understand, "
                                  "so no devices are shown.";
        if (m_keptAside) {
            informative += " It was kept as \u201C" + m_keptAside->string() +
                           "\u201D: repair it and put it back in place while Kestrin is not "
                           "running, or add your devices again.";
        } else {
            informative += " Kestrin keeps it under another name before it saves a new list.";
        }
        m_loadNotice = LoadNotice{"Kestrin couldn't read your device list.", std::move(informative)};
        return;
    }
    m_fileState = FileState::read;
    m_devices = std::move(list->devices);
    m_setAside = std::move(list->setAside);
    m_setAsideIDs = std::move(list->setAsideIDs);
    if (!list->problems.empty()) {
        // The usable devices are loaded all the same. Two bad records are joined as "“Shop”:
        // channel count 0; “Yard”: RTSP port 0", and the count picks singular or plural wording.
        const auto count = list->problems.size();
        std::string joined;
        for (const auto& problem : list->problems)
            joined += (joined.empty() ? "" : "; ") + problem;
        m_loadNotice = LoadNotice{
            "Kestrin couldn't use " +
                (count == 1 ? std::string("one device") : std::to_string(count) + " devices") +
                " in your device list.",
            "In \u201C" + location.string() + "\u201D, " + joined + " is out of range. " +
                (count == 1 ? "The record stays" : "The records stay") +
                " in the file as it was written: correct it there while Kestrin is not running, or "
                "add the device again."};
    }
}

bool DeviceStore::keepUnreadableFileAside()
{
    if (m_keptAside) return true;
    const fs::path location = fileLocation();
    const std::string prefix = location.filename().string() + ".unreadable-";
    std::error_code error;
    // The same file, kept at an earlier start, keeps the name it has.
    for (const auto& entry : fs::directory_iterator(location.parent_path(), error)) {
        // equivalent is true when both names lead to the same file, as hard links do. Without this
        // search, each start with the damaged list still in place would add one more name.
        std::error_code ignored;
        if (entry.path().filename().string().starts_with(prefix) &&
            fs::equivalent(entry.path(), location, ignored)) {
            m_keptAside = entry.path();
            return true;
        }
    }
    const std::string stamp =
        formatLocalTime(std::chrono::system_clock::now(), "%Y-%m-%d-%H%M%S");
    fs::path aside = location;
    aside += ".unreadable-" + stamp;
    // The stamp counts in whole seconds, so the name may be taken; the endings "-2" to "-99" are
    // then tried in turn.
    for (int n = 2; fs::exists(aside, error) && n < 100; ++n) {
        aside = location;
        aside += ".unreadable-" + stamp + "-" + std::to_string(n);
    }
    // A second name for the same data costs no space; a rename is the fall-back where links
    // are not supported. Either happens whole or not at all.
    if (link(location.c_str(), aside.c_str()) == 0 || rename(location.c_str(), aside.c_str()) == 0) {
        m_keptAside = aside;
        return true;
    }
    return false;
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

// Fills m_passwords once and answers from it afterwards. Only success is remembered: after
// unavailable or unreadable the next call asks the keyring again, so unlocking it takes effect
// without a restart. The legacy item is looked up only when the program has none of its own.
DeviceStore::VaultState DeviceStore::loadPasswordsIfNeeded()
{
    if (m_passwords) return VaultState::ready;
    using Status = Keychain::Lookup::Status;
    const auto current = m_vault->lookup(kVaultAccount, kKeychainService);
    if (current.status == Status::unavailable) return VaultState::unavailable;
    // An item with an empty text counts as a map without passwords, although decodePasswords would
    // refuse it as no JSON.
    if (current.status == Status::found) {
        // An item that is not the program's map may still hold passwords someone put there:
        // it is never replaced.
        auto map = current.value.empty()
                       ? std::optional<std::map<std::string, std::string>>(std::in_place)
                       : decodePasswords(current.value);
        if (!map) return VaultState::unreadable;
        m_passwords = std::move(*map);
        return VaultState::ready;
    }
    const auto legacy = m_vault->lookup(kVaultAccount, kLegacyKeychainService);
    if (legacy.status == Status::unavailable) return VaultState::unavailable;
    if (legacy.status == Status::found) {
        if (auto map = decodePasswords(legacy.value)) {
            // Carried over into the program's own item; should that write fail, the legacy
            // item still holds them and the next load reads it again.
            if (storePasswords(*map)) {
                m_passwords = std::move(*map);
                return VaultState::ready;
            }
            return VaultState::unavailable;
        }
    }
    m_passwords.emplace();
    return VaultState::ready;
}

std::string DeviceStore::password(const std::string& id)
{
    // A pending entry wins over the keyring, so a password whose write failed is still used in
    // this run. A pending removal holds no value and reads as empty.
    if (const auto pending = m_pendingPasswords.find(id); pending != m_pendingPasswords.end()) {
        return pending->second.value_or("");
    }
    if (loadPasswordsIfNeeded() != VaultState::ready) return {};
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

// Writes the pending passwords in one go, including those left from earlier failed attempts. On
// failure they stay pending for the next call. The removing flag changes only the wording of the
// messages.
std::optional<Failure> DeviceStore::flushPasswords(bool removing)
{
    if (m_pendingPasswords.empty()) return std::nullopt;
    switch (loadPasswordsIfNeeded()) {
    case VaultState::ready:
        break;
    case VaultState::unavailable:
        if (removing) {
            return Failure("The device was not removed: its password is in the keyring, which "
                             "is locked or not available \u2013 unlock it, then remove the device "
                             "again",
                             true);
        }
        return Failure("The password could not be saved: the keyring is locked or not "
                         "available \u2013 unlock it, then save the device again",
                         true);
    case VaultState::unreadable:
        return Failure(std::string(removing ? "The device was not removed" : "The password was not saved") +
                             ": Kestrin's keyring item (service \u201CKestrin\u201D, account "
                             "\u201Cdevice-passwords\u201D) holds something Kestrin cannot read, "
                             "and it is left as it is \u2013 repair or delete that item (for "
                             "example in the desktop's Passwords and Keys), then try again",
                         false);
    }
    // Worked out on a copy that replaces m_passwords only after the keyring has taken it, so
    // memory does not run ahead of what is stored.
    auto updated = *m_passwords;
    for (const auto& [id, password] : m_pendingPasswords) {
        if (password) {
            updated[id] = *password;
        } else {
            updated.erase(id);
        }
    }
    // Saving a device with its password unchanged ends here without a keyring write, and so does
    // removing one that had no password.
    if (updated == *m_passwords) {
        m_pendingPasswords.clear();
        return std::nullopt;
    }
    if (!storePasswords(updated)) {
        return Failure(removing ? "The device was not removed: its password could not be deleted "
                                    "from the keyring \u2013 try again"
                                  : "The password could not be saved in the keyring \u2013 try again",
                         true);
    }
    m_passwords = std::move(updated);
    m_pendingPasswords.clear();
    return std::nullopt;
}

std::optional<Failure> DeviceStore::persist()
{
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const auto& device : m_devices)
        array.push_back(device.toJSON());
    // Records set aside are written after the usable devices, so they may move within the file but
    // keep their content.
    for (const auto& record : m_setAside)
        array.push_back(nlohmann::ordered_json::parse(record));
    std::optional<Failure> problem;
    try {
        const std::string content = array.dump(2) + "\n";
        if (m_fileState == FileState::unreadable && !keepUnreadableFileAside()) {
            // Tried again with every save: the new list never replaces the only copy.
            problem = Failure("The device list could not be saved: the unreadable list \u201C" +
                                    fileLocation().string() +
                                    "\u201D could not be kept under another name first \u2013 "
                                    "check the disk, then try again",
                                true);
        } else if (!writeAtomically(fileLocation(), content)) {
            problem = Failure("The device list could not be saved to \u201C" +
                                    fileLocation().string() + "\u201D \u2013 check the disk",
                                true);
        } else {
            m_fileState = FileState::read;
        }
    } catch (const nlohmann::json::exception&) {
        // Text that is not valid UTF-8 cannot be encoded; the old file stays.
        problem = Failure("The device list could not be saved: it holds text that is not "
                            "valid UTF-8",
                            false);
    }
    // Copy first: an observer may add or remove observers.
    const auto observers = m_observers;
    // Called even when the write failed, because the devices in memory may have changed by then
    // and observers need to see that state.
    for (const auto& [token, observer] : observers)
        observer();
    return problem;
}

namespace {

// Both failures of one change, so that fixing one does not reveal the other only later.
std::optional<Failure> bothProblems(std::optional<Failure> first, std::optional<Failure> second)
{
    if (!first) return second;
    if (!second) return first;
    // Retrying is offered only if it can help with both: a locked keyring together with text that
    // is not UTF-8 gives a failure that is not retryable.
    return Failure(first->message + ".\n" + second->message, first->retryable && second->retryable);
}

} // namespace

std::optional<Failure> DeviceStore::save(const Device& device, const std::string& password)
{
    Device adopted = device;
    adopted.capDeviceTexts();
    bool replaced = false;
    for (auto& existing : m_devices) {
        if (existing.id == adopted.id) {
            existing = adopted;
            replaced = true;
            break;
        }
    }
    if (!replaced) m_devices.push_back(adopted);
    // Queued even when unchanged or empty; flushPasswords finds out whether anything needs
    // writing. An empty password is stored as an empty text, and only remove deletes the entry.
    m_pendingPasswords[adopted.id] = password;
    auto passwordProblem = flushPasswords(false);
    // The list is written even when the password was not, and the device stays in memory either
    // way. Its password then remains pending and goes out with a later flush.
    auto fileProblem = persist();
    return bothProblems(std::move(passwordProblem), std::move(fileProblem));
}

std::optional<Failure> DeviceStore::remove(const std::string& id)
{
    // The device goes only with its password: a removal that left the password behind could
    // never be finished, as nothing would name it again.
    const auto earlier = m_pendingPasswords.find(id);
    // Three cases must be told apart for the way back: no pending entry, a pending deletion and a
    // pending password. The outer optional is empty for the first, the inner one for the second.
    const auto pendingBefore = earlier == m_pendingPasswords.end()
                                   ? std::nullopt
                                   : std::optional<std::optional<std::string>>(earlier->second);
    m_pendingPasswords[id] = std::nullopt;
    if (auto problem = flushPasswords(true)) {
        // Puts the queue back as it was. Otherwise a later save of another device would carry out
        // this refused removal and delete the password while the device is still in the list.
        if (pendingBefore) {
            m_pendingPasswords[id] = *pendingBefore;
        } else {
            m_pendingPasswords.erase(id);
        }
        return problem;
    }
    // Should persist fail after this, calling remove again is enough: the password is already
    // gone, flushPasswords finds nothing to change and the list is written once more.
    std::erase_if(m_devices, [&](const Device& device) { return device.id == id; });
    return persist();
}

std::optional<Failure> DeviceStore::update(const std::string& id, const ChannelList& list)
{
    // A count out of range is ignored without a failure. Once saved, it would make rangeProblem
    // set the record aside at the next start.
    if (list.count < 1 || list.count > kMaximumChannels) return std::nullopt;
    for (auto& existing : m_devices) {
        if (existing.id != id) continue;
        // Changes go into a copy that is compared with the stored record below, so a reading that
        // brings nothing new writes no file and calls no observer.
        Device copy = existing;
        copy.channelCount = list.count;
        copy.channelNames = list.names;
        copy.capDeviceTexts();
        std::string model = text::truncatedUTF8(list.model, kMaximumDeviceText);
        // find is case-sensitive, so "vto" must first become "VTO". The inner cast is needed
        // because toupper is undefined for negative values, which char can hold for bytes outside
        // ASCII.
        for (auto& c : model) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // The mark is only set here, never cleared, so one made elsewhere survives a model text
        // without "VTO".
        if (model.find("VTO") != std::string::npos) copy.isDoorStation = true;
        if (copy != existing) {
            existing = std::move(copy);
            return persist();
        }
        return std::nullopt;
    }
    return std::nullopt;
}

int DeviceStore::addObserver(Observer observer)
{
    // Tokens count up and are not handed out again, so an old token cannot remove a newer
    // observer.
    const int token = m_nextObserver++;
    m_observers.emplace(token, std::move(observer));
    return token;
}

void DeviceStore::removeObserver(int token)
{
    m_observers.erase(token);
}

} // namespace kestrin::model
