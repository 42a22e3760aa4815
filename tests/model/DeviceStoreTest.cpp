/*
 * Checks that a device list on disk and the passwords in a separate vault survive loading,
 * editing, removal and failures without losing data. A typical test seeds the JSON file or the
 * vault item, constructs a DeviceStore over both, calls save, update or remove, and then reads
 * file and vault directly instead of trusting the store's own view. Those calls return a problem
 * that tests true on failure, so EXPECT_FALSE around one means it succeeded. File and vault
 * outlive a store, which lets a second store on the same folder play a restart. Switches on the
 * in-memory vault make it unavailable or make it refuse writes.
 */
#include "model/DeviceStore.h"

#include "support/Fixtures.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/resource.h>

#include <csignal>
#include <fstream>

namespace kestrin::model {
namespace {

namespace fs = std::filesystem;
using test::TemporaryFolder;

// Creates missing parent folders first, because opening an output stream does not. The stream is a
// temporary that closes at the end of its statement, so the content can be read back as soon as
// this returns. Binary mode keeps the bytes exact, which the tests with broken files depend on.
void writeFile(const fs::path& path, const std::string& content)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// Returns the raw bytes, whitespace included. A file that cannot be opened gives an empty string
// rather than an error.
std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Sets only id and host and leaves the rest at the defaults of Device, so a test can compare a
// reloaded device with a freshly built one.
Device camera(const std::string& id, const std::string& host)
{
    Device device;
    device.id = id;
    device.host = host;
    return device;
}

// Gives each test its own folder and vault. The vault is shared by pointer, so several stores in
// one test see the same passwords and the test can inspect or disable it while a store is alive.
class DeviceStoreTest : public ::testing::Test {
protected:
    TemporaryFolder data;
    std::shared_ptr<MemoryKeychain> vault = std::make_shared<MemoryKeychain>();
    // Only computes the path. The folder does not exist until a store or writeFile creates it.
    fs::path file() const { return data.path() / "Kestrin" / "devices.json"; }
};

TEST_F(DeviceStoreTest, FirstStartWritesNothingUntilTheFirstSave)
{
    DeviceStore store(data.path(), vault);
    int notifications = 0;
    store.addObserver([&] { ++notifications; });
    EXPECT_TRUE(store.devices().empty());
    // An unknown id gives an empty password, not an error, and the lookup writes nothing to the
    // vault, as the count below confirms.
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

    // Opened from the same folder and vault, so what it reports must come from what was stored and
    // not from the first store's memory.
    DeviceStore reopened(data.path(), vault);
    ASSERT_EQ(reopened.devices().size(), 1u);
    EXPECT_EQ(reopened.devices()[0], camera("A", "10.0.0.1"));
    EXPECT_EQ(reopened.password("A"), "secret");
}

// Data under the earlier folder and vault name is taken over by copying: the old file and the old
// item are still there afterwards, and the vault sees a single write.
TEST_F(DeviceStoreTest, CarriesOverLegacyFileAndVaultOnce)
{
    const fs::path legacy = data.path() / "Vantrel" / "devices.json";
    writeFile(legacy, R"([{"id":"OLD","host":"10.0.0.9","brand":"dahua"}])");
    // Here put names the service first and the entry second, while get takes them the other way
    // round. Seeding through put does not count in writes(), so the count of 1 below is the
    // store's own write.
    vault->put("Vantrel", "device-passwords", R"({"OLD":"pw"})");

    DeviceStore store(data.path(), vault);
    ASSERT_EQ(store.devices().size(), 1u);
    EXPECT_EQ(store.devices()[0].brand, Brand::dahua);
    EXPECT_TRUE(fs::exists(file()));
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
    // Taken as a baseline after the first save, so the check below measures only what the second
    // save adds.
    const int writes = vault->writes();
    int notifications = 0;
    store.addObserver([&] { ++notifications; });

    Device edited = camera("A", "10.0.0.2");
    store.save(edited, "pw");
    EXPECT_EQ(vault->writes(), writes);
    EXPECT_EQ(notifications, 1);
    EXPECT_EQ(nlohmann::json::parse(readFile(file()))[0]["host"], "10.0.0.2");

    // An empty password for a new device still gets an entry, so having none recorded and having
    // an empty one are different states in the vault item.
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

    ChannelList same;
    // A fresh device already has a count of 1 and no channel names, so this reply changes nothing:
    // no notification and no rewrite of the file.
    same.count = 1;
    store.update("A", same);
    EXPECT_EQ(notifications, 0);
    EXPECT_EQ(fs::last_write_time(file()), before);

    ChannelList doorStation;
    doorStation.count = 1;
    doorStation.names = {"Gate"};
    // The lower-case "vto" inside a longer model text is what this reply offers as a sign of a
    // door station, next to a name and a count that any device could have.
    doorStation.model = "DHI-vto2202F";
    store.update("A", doorStation);
    EXPECT_EQ(notifications, 1);
    EXPECT_TRUE(store.device("A")->isDoorStation);
    EXPECT_EQ(store.device("A")->channelNames, std::vector<std::string>{"Gate"});

    // A door station stays one even when a later reply does not say so.
    ChannelList plain;
    // Name and count equal what the store already holds and the model is left empty, so the flag
    // must stay set and no further notification may follow.
    plain.count = 1;
    plain.names = {"Gate"};
    store.update("A", plain);
    EXPECT_TRUE(store.device("A")->isDoorStation);
    EXPECT_EQ(notifications, 1);

    // An update for an id that is not in the list is ignored without notifying anyone.
    store.update("missing", doorStation);
    EXPECT_EQ(notifications, 1);
}

TEST_F(DeviceStoreTest, DuplicateIdsActOnTheFirstAndRemoveAll)
{
    // Ids are not forced to be unique on load. With X, Y, X, lookup and save act on index 0 and
    // leave index 2 alone, while remove takes out both X records, so only Y remains.
    writeFile(file(), R"([{"id":"X","host":"first"},{"id":"Y","host":"other"},{"id":"X","host":"second"}])");
    DeviceStore store(data.path(), vault);
    EXPECT_EQ(store.device("X")->host, "first");
    store.save(camera("X", "edited"), "");
    EXPECT_EQ(store.devices()[0].host, "edited");
    EXPECT_EQ(store.devices()[2].host, "second");
    store.remove("X");
    ASSERT_EQ(store.devices().size(), 1u);
    EXPECT_EQ(store.devices()[0].id, "Y");
}

// Collects the copies set aside next to the list, recognised by their name prefix. The parent
// folder must exist, since directory_iterator throws otherwise.
std::vector<fs::path> keptAside(const fs::path& file)
{
    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(file.parent_path())) {
        if (entry.path().filename().string().starts_with("devices.json.unreadable-")) {
            kept.push_back(entry.path());
        }
    }
    return kept;
}

TEST_F(DeviceStoreTest, UnreadableFileIsKeptAsideAndReportedAtStart)
{
    // Three ways to be unreadable: JSON cut off in the middle of a record, valid JSON with a
    // string where a number belongs, and a lone 0xE9 byte that is not valid UTF-8.
    const std::string truncated = R"([{"id":"A","host":"10.0.0.1"},{"id":"B","ho)";
    const std::string wrongType = R"([{"id":"A","host":"10.0.0.1","channelCount":"4"}])";
    const std::string notUTF8 = "[{\"id\":\"A\",\"name\":\"Caf\xE9\"}]";
    for (const std::string& broken : {truncated, wrongType, notUTF8}) {
        SCOPED_TRACE(broken);
        // Clears the copy kept in the previous round, so the counts of exactly one hold for each
        // broken text.
        fs::remove_all(data.path() / "Kestrin");
        writeFile(file(), broken);
        {
            DeviceStore store(data.path(), vault);
            EXPECT_TRUE(store.devices().empty());
            EXPECT_TRUE(store.listUnreadable());
            ASSERT_TRUE(store.loadNotice());
            EXPECT_EQ(store.loadNotice()->message, "Kestrin couldn't read your device list.");
            EXPECT_EQ(readFile(file()), broken); // loading alone changes nothing
            const auto kept = keptAside(file());
            ASSERT_EQ(kept.size(), 1u);
            // The notice has to contain the full path of the kept copy, so the user can find it.
            EXPECT_NE(store.loadNotice()->informative.find(kept[0].string()), std::string::npos)
                << store.loadNotice()->informative;
        }
        // A second start names the same file and keeps no second one.
        DeviceStore store(data.path(), vault);
        ASSERT_EQ(keptAside(file()).size(), 1u);
        // The first successful save replaces the broken list, which ends the unreadable state. The
        // new file starts with C because nothing was loaded from the old one, whose bytes live on
        // in the kept copy.
        EXPECT_FALSE(store.save(camera("C", "10.0.0.3"), ""));
        EXPECT_FALSE(store.listUnreadable());
        const auto kept = keptAside(file());
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(readFile(kept[0]), broken);
        EXPECT_EQ(nlohmann::json::parse(readFile(file()))[0]["id"], "C");
    }
}

// With a nearly full disk, a copy of the unreadable list was cut short while the smaller new
// list still fit and replaced the original. A file size limit plays the full disk.
TEST_F(DeviceStoreTest, AFullDiskNeverCutsTheUnreadableListShort)
{
    // Builds about 9,900 bytes, far above the 1,024-byte limit set below, while a list with one
    // device fits under it.
    std::string broken = "[";
    for (int i = 0; i < 200; ++i)
        broken += R"({"id":"ID-)" + std::to_string(i) + R"(","host":"10.0.0.1","name":"Camera"},)";
    writeFile(file(), broken); // ends in a comma: unreadable
    DeviceStore store(data.path(), vault);

    rlimit before{};
    getrlimit(RLIMIT_FSIZE, &before);
    // Exceeding the file size limit raises SIGXFSZ, which ends the process by default. Ignoring it
    // turns the excess write into an ordinary error that the store can handle.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = before;
    // Only the soft limit is lowered, so it can be raised again without privileges.
    small.rlim_cur = 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto problem = store.save(camera("C", "10.0.0.3"), "");
    // The limit is lifted before the signal handler is put back and before the checks run, so
    // neither the test's own output nor a later test is affected by it.
    setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_FALSE(problem) << problem->message;
    const auto kept = keptAside(file());
    ASSERT_EQ(kept.size(), 1u);
    // Comparing the whole content matters: a copy rewritten under the limit would exist but stop
    // at 1,024 bytes.
    EXPECT_EQ(readFile(kept[0]), broken);
}

TEST_F(DeviceStoreTest, OutOfRangeRecordsStayOnDiskAsWrittenAndAreReported)
{
    // Parsed as ordered_json so that the comparisons after the save also cover the order of the
    // fields. A, B and D each have one number out of range; C sits at high values that are still
    // accepted, 4096 channels and port 65535. The unknown "zone" field must survive too.
    const auto original = nlohmann::ordered_json::parse(R"([
        {"id":"A","name":"Shop","host":"10.0.0.1","channelCount":2147483647},
        {"id":"B","host":"10.0.0.2","rtspPort":70000,"zone":"kept too"},
        {"id":"C","host":"10.0.0.3","channelCount":4096,"httpPort":65535},
        {"id":"D","host":"10.0.0.4","channelCount":0}])");
    writeFile(file(), original.dump(2));
    vault->put("Kestrin", "device-passwords", R"({"A":"a","C":"c"})");
    DeviceStore store(data.path(), vault);
    ASSERT_EQ(store.devices().size(), 1u);
    EXPECT_EQ(store.devices()[0].id, "C");
    EXPECT_FALSE(store.listUnreadable());
    ASSERT_TRUE(store.loadNotice());
    EXPECT_EQ(store.loadNotice()->message, "Kestrin couldn't use 3 devices in your device list.");
    // A record is named by its name if it has one, as with Shop, and otherwise by its host, as
    // with 10.0.0.2.
    for (const char* part : {"\u201CShop\u201D: channel count 2147483647", "10.0.0.2\u201D: RTSP port 70000",
                             "channel count 0"}) {
        EXPECT_NE(store.loadNotice()->informative.find(part), std::string::npos)
            << store.loadNotice()->informative;
    }

    EXPECT_FALSE(store.save(camera("E", "10.0.0.5"), "e"));
    const auto saved = nlohmann::ordered_json::parse(readFile(file()));
    // Five records are the usable C and E first, followed by the three rejected ones in their
    // original order and unchanged.
    ASSERT_EQ(saved.size(), 5u);
    EXPECT_EQ(saved[0]["id"], "C");
    EXPECT_EQ(saved[1]["id"], "E");
    EXPECT_EQ(saved[2], original[0]);
    EXPECT_EQ(saved[3], original[1]);
    EXPECT_EQ(saved[4], original[3]);
    // The password of A stays although the device could not be used, so correcting the record by
    // hand does not cost its password.
    EXPECT_EQ(vault->get("device-passwords", "Kestrin"), R"({"A":"a","C":"c","E":"e"})");
}

TEST_F(DeviceStoreTest, TextsFromTheDeviceAreCappedWhenAdoptedAndLoaded)
{
    const std::string longName(40'000, '7');
    // The nested braces become an array holding one object: pairs that start with a string turn
    // into fields, while the two channel names, being plain strings, turn into an array.
    writeFile(file(), nlohmann::json::array({{{"id", "A"}, {"name", longName},
                                              {"channelNames", {longName, "Gate"}}}})
                          .dump());
    DeviceStore store(data.path(), vault);
    ASSERT_EQ(store.devices().size(), 1u);
    EXPECT_EQ(store.devices()[0].name.size(), kMaximumDeviceText);
    EXPECT_EQ(store.devices()[0].channelNames[0].size(), kMaximumDeviceText);

    ChannelList list;
    list.count = 2;
    list.names = {std::string(40'000, 'x'), "Gate"};
    store.update("A", list);
    // The text is cut to exactly the cap, with nothing appended to mark the cut.
    EXPECT_EQ(store.device("A")->channelNames[0], std::string(kMaximumDeviceText, 'x'));
    // A count no device has is not adopted.
    list.count = kMaximumChannels + 1;
    store.update("A", list);
    EXPECT_EQ(store.device("A")->channelCount, 2);
}

TEST_F(DeviceStoreTest, OneWrongTypedRecordMakesTheFileUnreadable)
{
    // A string where a port number belongs rejects the whole file, including the valid record A. A
    // number that is merely out of range costs only its own record.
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
    // Switched off after the store is built, so the failure first shows during the save.
    vault->setAvailable(false);

    const auto problem = store.save(camera("C", "10.0.0.3"), "c");
    ASSERT_TRUE(problem);
    EXPECT_TRUE(problem->retryable);
    EXPECT_NE(problem->message.find("keyring"), std::string::npos) << problem->message;
    EXPECT_EQ(store.password("C"), "c") << "kept in memory until the vault takes it";
    EXPECT_EQ(store.devices().size(), 1u) << "the list itself is saved";
    vault->setAvailable(true);
    // The failed save must not have touched the item: A and B are intact and C is not in it yet.
    EXPECT_EQ(vault->get("device-passwords", "Kestrin"), original);

    // Once the vault answers, it is read again and every pending change goes in with the next
    // write.
    EXPECT_FALSE(store.save(camera("D", "10.0.0.4"), "d"));
    EXPECT_EQ(vault->get("device-passwords", "Kestrin"), R"({"A":"a","B":"b","C":"c","D":"d"})");
    EXPECT_EQ(store.password("A"), "a");
}

// A removal that left the password behind was finished only in memory: the password stayed
// in the keyring for good.
TEST_F(DeviceStoreTest, RemovalWaitsForTheKeyring)
{
    DeviceStore store(data.path(), vault);
    store.save(camera("A", "10.0.0.1"), "a");
    vault->setAvailable(false);
    // The device stays in memory and in the file when its password cannot be deleted, so the user
    // can repeat the removal. The second attempt succeeds and leaves an empty map in the vault.
    const auto refused = store.remove("A");
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->message.find("not removed"), std::string::npos) << refused->message;
    EXPECT_TRUE(store.device("A"));
    EXPECT_EQ(nlohmann::json::parse(readFile(file())).size(), 1u);

    vault->setAvailable(true);
    EXPECT_FALSE(store.remove("A"));
    EXPECT_FALSE(store.device("A"));
    EXPECT_EQ(vault->get("device-passwords", "Kestrin"), "{}");
}

// An item that is not the program's map once read as "no passwords", and the next save
// replaced it.
TEST_F(DeviceStoreTest, UndecodableVaultItemIsNeverOverwritten)
{
    // A map with one value that is not a string, text that is not JSON, and JSON of the wrong
    // kind. Each gets a new vault, so the write count starts at zero.
    for (const std::string item : {R"({"A":"pw-A","B":7})", "hunter2", "[]"}) {
        SCOPED_TRACE(item);
        auto itemVault = std::make_shared<MemoryKeychain>();
        itemVault->put("Kestrin", "device-passwords", item);
        fs::remove_all(data.path() / "Kestrin");
        writeFile(file(), R"([{"id":"A","host":"10.0.0.1"}])");
        DeviceStore store(data.path(), itemVault);
        const auto problem = store.save(camera("C", "10.0.0.3"), "pw-C");
        ASSERT_TRUE(problem);
        EXPECT_NE(problem->message.find("keyring item"), std::string::npos) << problem->message;
        // Removal is refused as well, since deleting one password would mean rewriting an item
        // that cannot be understood.
        EXPECT_TRUE(store.remove("A"));
        EXPECT_EQ(itemVault->get("device-passwords", "Kestrin"), item);
        EXPECT_EQ(itemVault->writes(), 0);
    }
}

TEST_F(DeviceStoreTest, FailedWritesAreReportedToTheCaller)
{
    vault->put("Kestrin", "device-passwords", R"({"A":"a"})");
    DeviceStore store(data.path(), vault);
    // Unlike an unavailable vault, this one can still be read, so the old item can be checked
    // while writes fail.
    vault->setRefusesWrites(true);
    const auto refused = store.save(camera("B", "10.0.0.2"), "b");
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->message.find("keyring"), std::string::npos) << refused->message;
    EXPECT_EQ(vault->get("device-passwords", "Kestrin"), R"({"A":"a"})");
    vault->setRefusesWrites(false);
    // Repeating the same save has to write the password, even though the store was already given
    // it in the refused attempt.
    EXPECT_FALSE(store.save(camera("B", "10.0.0.2"), "b"));
    EXPECT_EQ(vault->get("device-passwords", "Kestrin"), R"({"A":"a","B":"b"})");

    // A plain file where the folder belongs makes the list impossible to write (also for
    // root, whom permissions would not stop).
    fs::remove_all(data.path() / "Kestrin");
    writeFile(data.path() / "Kestrin", "not a folder");
    int notifications = 0;
    store.addObserver([&] { ++notifications; });
    vault->setAvailable(false);
    const auto unwritten = store.save(camera("C", "10.0.0.3"), "b");
    ASSERT_TRUE(unwritten);
    // Both failures are named, not only the first.
    EXPECT_NE(unwritten->message.find("device list could not be saved"), std::string::npos)
        << unwritten->message;
    EXPECT_NE(unwritten->message.find("keyring"), std::string::npos) << unwritten->message;
    vault->setAvailable(true);
    // Observers are told although neither the list nor the password could be stored, because the
    // device is in the store's memory.
    EXPECT_EQ(notifications, 1);
    ChannelList list;
    list.count = 4;
    // C exists in memory, so the new count is a real change that triggers a write. The vault works
    // again by now, which leaves the blocked folder as the reported problem.
    EXPECT_TRUE(store.update("C", list));
}

} // namespace
} // namespace kestrin::model
