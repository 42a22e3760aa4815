/*
 * Checks how the device list and its passwords are stored: the list in a JSON file, the passwords
 * together in one keychain entry, a JSON object keyed by device id. Each test builds a store on a
 * temporary folder and an in-memory keychain. Most of the checks compare the store's answers with
 * the file and the entry, read directly to see what was really written. Tests that need existing
 * data seed it before they create the store. save, remove and update return a problem that is
 * empty on success.
 */
#include "model/DeviceStore.h"

#include "support/Fixtures.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace kestrin::model {
namespace {

namespace fs = std::filesystem;
using test::TemporaryFolder;

void writeFile(const fs::path& path, const std::string& content)
{
    fs::create_directories(path.parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // store can read the full content straight away.
    std::ofstream(path, std::ios::binary) << content;
}

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Device camera(const std::string& id, const std::string& host)
{
    Device device;
    device.id = id;
    device.host = host;
    return device;
}

class DeviceStoreTest : public ::testing::Test {
protected:
    TemporaryFolder data;
    std::shared_ptr<MemoryKeychain> vault = std::make_shared<MemoryKeychain>();
    fs::path file() const { return data.path() / "Kestrin" / "devices.json"; }
};

TEST_F(DeviceStoreTest, FirstStartWritesNothingUntilTheFirstSave)
{
    DeviceStore store(data.path(), vault);
    int notifications = 0;
    store.addObserver([&] { ++notifications; });
    EXPECT_TRUE(store.devices().empty());
    EXPECT_EQ(store.password("nobody"), "");
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(vault->writes(), 0);

    store.save(camera("A", "10.0.0.1"), "secret");
    EXPECT_EQ(notifications, 1);
    EXPECT_EQ(vault->writes(), 1);
    const auto saved = nlohmann::json::parse(readFile(file()));
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0]["host"], "10.0.0.1");
    // Passwords never reach the file.
    EXPECT_EQ(readFile(file()).find("secret"), std::string::npos);
    EXPECT_EQ(vault->get("device-passwords", "Kestrin"), R"({"A":"secret"})");

    DeviceStore reopened(data.path(), vault);
    ASSERT_EQ(reopened.devices().size(), 1u);
    EXPECT_EQ(reopened.devices()[0], camera("A", "10.0.0.1"));
    EXPECT_EQ(reopened.password("A"), "secret");
}

TEST_F(DeviceStoreTest, CarriesOverLegacyFileAndVaultOnce)
{
    const fs::path legacy = data.path() / "Vantrel" / "devices.json";
    writeFile(legacy, R"([{"id":"OLD","host":"10.0.0.9","brand":"dahua"}])");
    vault->put("Vantrel", "device-passwords", R"({"OLD":"pw"})");

    DeviceStore store(data.path(), vault);
    ASSERT_EQ(store.devices().size(), 1u);
    EXPECT_EQ(store.devices()[0].brand, Brand::dahua);
    EXPECT_TRUE(fs::exists(file()));
    // The old data is copied, not moved: the legacy file must survive here, and the legacy
    // keychain entry is checked below.
    EXPECT_TRUE(fs::exists(legacy));

    EXPECT_EQ(store.password("OLD"), "pw");
    EXPECT_EQ(vault->get("device-passwords", "Kestrin"), R"({"OLD":"pw"})");
    EXPECT_EQ(vault->get("device-passwords", "Vantrel"), R"({"OLD":"pw"})");
    EXPECT_EQ(vault->writes(), 1);
}

TEST_F(DeviceStoreTest, SaveWithUnchangedPasswordLeavesTheVaultAlone)
{
    DeviceStore store(data.path(), vault);
    store.save(camera("A", "10.0.0.1"), "pw");
    // Taken as a baseline, since the first save has already written the password; the next save
    // passes the same one and must not raise the count.
    const int writes = vault->writes();
    int notifications = 0;
    store.addObserver([&] { ++notifications; });

    Device edited = camera("A", "10.0.0.2");
    store.save(edited, "pw");
    EXPECT_EQ(vault->writes(), writes);
    EXPECT_EQ(notifications, 1);
    EXPECT_EQ(nlohmann::json::parse(readFile(file()))[0]["host"], "10.0.0.2");

    store.save(camera("B", "10.0.0.3"), "");
    EXPECT_EQ(vault->get("device-passwords", "Kestrin"), R"({"A":"pw","B":""})");
    ASSERT_EQ(store.devices().size(), 2u);
    EXPECT_EQ(store.devices()[1].id, "B");
}

TEST_F(DeviceStoreTest, UpdateWritesOnlyWhenSomethingChanged)
{
    DeviceStore store(data.path(), vault);
    store.save(camera("A", "10.0.0.1"), "");
    int notifications = 0;
    store.addObserver([&] { ++notifications; });
    const auto before = fs::last_write_time(file());

    // The count of 1 equals the device's default and no names are given, so nothing differs: no
    // file write and no notification.
    ChannelList same;
    same.count = 1;
    store.update("A", same);
    EXPECT_EQ(notifications, 0);
    EXPECT_EQ(fs::last_write_time(file()), before);

    ChannelList doorStation;
    doorStation.count = 1;
    doorStation.names = {"Gate"};
    doorStation.model = "DHI-vto2202F";
    store.update("A", doorStation);
    EXPECT_EQ(notifications, 1);
    EXPECT_TRUE(store.device("A")->isDoorStation);
    EXPECT_EQ(store.device("A")->channelNames, std::vector<std::string>{"Gate"});

    // A door station stays one even when a later reply does not say so.
    ChannelList plain;
    plain.count = 1;
    plain.names = {"Gate"};
    store.update("A", plain);
    EXPECT_TRUE(store.device("A")->isDoorStation);
    EXPECT_EQ(notifications, 1);

    store.update("missing", doorStation);
    EXPECT_EQ(notifications, 1);
}

TEST_F(DeviceStoreTest, DuplicateIdsActOnTheFirstAndRemoveAll)
{
    writeFile(file(), R"([{"id":"X","host":"first"},{"id":"Y","host":"other"},{"id":"X","host":"second"}])");
    DeviceStore store(data.path(), vault);
    EXPECT_EQ(store.device("X")->host, "first");
    // Lookup and save act on the first X, so the record at index 2 keeps its host. remove takes
    // out both, or the second X would come into view after the first had gone.
    store.save(camera("X", "edited"), "");
    EXPECT_EQ(store.devices()[0].host, "edited");
    EXPECT_EQ(store.devices()[2].host, "second");
    store.remove("X");
    ASSERT_EQ(store.devices().size(), 1u);
    EXPECT_EQ(store.devices()[0].id, "Y");
}

TEST_F(DeviceStoreTest, UnreadableFileIsKeptAsideBeforeItIsReplaced)
{
    const std::string broken = R"([{"id":"A","host":"10.0.0.1",}])";
    writeFile(file(), broken);
    DeviceStore store(data.path(), vault);
    EXPECT_TRUE(store.devices().empty());
    EXPECT_EQ(readFile(file()), broken); // loading alone changes nothing

    store.save(camera("B", "10.0.0.2"), "");
    int kept = 0;
    // The end of the name varies, so the copy is found by its prefix. One copy with the original
    // bytes means that the user's data survives the overwrite by save.
    for (const auto& entry : fs::directory_iterator(file().parent_path())) {
        if (entry.path().filename().string().starts_with("devices.json.unreadable-")) {
            ++kept;
            EXPECT_EQ(readFile(entry.path()), broken);
        }
    }
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(nlohmann::json::parse(readFile(file()))[0]["id"], "B");
}

TEST_F(DeviceStoreTest, OneWrongTypedRecordMakesTheFileUnreadable)
{
    // The port of B is a string. The valid record A is not loaded either: a partial list would
    // drop B for good on the next save.
    writeFile(file(), R"([{"id":"A","host":"ok"},{"id":"B","rtspPort":"554"}])");
    DeviceStore store(data.path(), vault);
    EXPECT_TRUE(store.devices().empty());
}

// A locked collection or a dismissed unlock prompt once read as "no passwords", and the next
// save wrote a one-entry item over the real one.
TEST_F(DeviceStoreTest, UnavailableVaultNeverCostsOtherPasswords)
{
    const std::string original = R"({"A":"a","B":"b"})";
    vault->put("Kestrin", "device-passwords", original);
    DeviceStore store(data.path(), vault);
    // The keychain fails before any password has been looked up, so the store can't tell what the
    // entry holds. It must report that rather than treat the entry as empty.
    vault->setAvailable(false);

    const auto problem = store.save(camera("C", "10.0.0.3"), "c");
    ASSERT_TRUE(problem);
    EXPECT_TRUE(problem->retryable);
    EXPECT_NE(problem->message.find("keyring"), std::string::npos) << problem->message;
    EXPECT_EQ(store.password("C"), "c") << "kept in memory until the vault takes it";
    EXPECT_EQ(store.devices().size(), 1u) << "the list itself is saved";
    EXPECT_TRUE(store.remove("B")) << "the removal waits for the vault too";
    vault->setAvailable(true);
    EXPECT_EQ(vault->get("device-passwords", "Kestrin"), original);
    // The entry still holds B at this point, yet the lookup returns nothing, because the pending
    // removal overrides what the keychain says.
    EXPECT_EQ(store.password("B"), "");

    // Once the vault answers, it is read again and every pending change goes in with the next
    // write.
    EXPECT_FALSE(store.save(camera("D", "10.0.0.4"), "d"));
    // A stays from the keychain, B is gone through the waiting removal, C comes from the failed
    // save and D from this one. A has no device record here, and its password is kept all the
    // same.
    EXPECT_EQ(vault->get("device-passwords", "Kestrin"), R"({"A":"a","C":"c","D":"d"})");
    EXPECT_EQ(store.password("A"), "a");
}

TEST_F(DeviceStoreTest, FailedWritesAreReportedToTheCaller)
{
    vault->put("Kestrin", "device-passwords", R"({"A":"a"})");
    DeviceStore store(data.path(), vault);
    vault->setRefusesWrites(true);
    const auto refused = store.save(camera("B", "10.0.0.2"), "b");
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->message.find("keyring"), std::string::npos) << refused->message;
    EXPECT_EQ(vault->get("device-passwords", "Kestrin"), R"({"A":"a"})");
    vault->setRefusesWrites(false);
    // Same device and password as the refused save, yet it must write: an unchanged password may
    // be skipped only if the keychain has accepted it, not merely because memory already holds it.
    EXPECT_FALSE(store.save(camera("B", "10.0.0.2"), "b"));
    EXPECT_EQ(vault->get("device-passwords", "Kestrin"), R"({"A":"a","B":"b"})");

    // A plain file where the folder belongs makes the list impossible to write (also for
    // root, whom permissions would not stop).
    fs::remove_all(data.path() / "Kestrin");
    writeFile(data.path() / "Kestrin", "not a folder");
    int notifications = 0;
    store.addObserver([&] { ++notifications; });
    const auto unwritten = store.save(camera("C", "10.0.0.3"), "b");
    ASSERT_TRUE(unwritten);
    EXPECT_NE(unwritten->message.find("device list could not be saved"), std::string::npos)
        << unwritten->message;
    EXPECT_EQ(notifications, 1);
    ChannelList list;
    list.count = 4;
    // C is found even though its save failed, and the new count of 4 calls for another write,
    // which fails too and is reported.
    EXPECT_TRUE(store.update("C", list));
}

} // namespace
} // namespace kestrin::model
