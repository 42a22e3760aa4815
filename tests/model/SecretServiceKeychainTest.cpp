#include "model/SecretServiceKeychain.h"

#include "model/DeviceStore.h"
#include "support/Fixtures.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace kestrin::model {
namespace {

// Runs only inside the private D-Bus session with a real gnome-keyring-daemon that
// tests/model/run-with-keyring.sh prepares (CTest runs it that way).
TEST(SecretServiceKeychainTest, RoundTripsThroughARealKeyring)
{
    if (std::getenv("KESTRIN_PRIVATE_KEYRING") == nullptr) {
        GTEST_SKIP() << "needs the private keyring session of tests/model/run-with-keyring.sh";
    }
    SecretServiceKeychain vault;
    const std::string account = "device-passwords";
    vault.remove(account);
    EXPECT_FALSE(vault.get(account, "Kestrin"));

    vault.set(R"({"A":"pw \u00e4"})", account);
    EXPECT_EQ(vault.get(account, "Kestrin"), R"({"A":"pw \u00e4"})");
    vault.set(R"({"A":"new"})", account);
    EXPECT_EQ(vault.get(account, "Kestrin"), R"({"A":"new"})");

    vault.remove(account);
    EXPECT_FALSE(vault.get(account, "Kestrin"));
    // Writes and removals touch only the program's own service, never an old installation's item.
    if (const char* legacy = std::getenv("KESTRIN_LEGACY_ITEM")) {
        EXPECT_EQ(vault.get(account, "Vantrel"), std::string(legacy));
    }
}

// An item written by another tool (an older installation, secret-tool) is found by its
// service and account alone.
TEST(SecretServiceKeychainTest, FindsItemsWrittenBySecretTool)
{
    const char* legacy = std::getenv("KESTRIN_LEGACY_ITEM");
    if (legacy == nullptr) GTEST_SKIP() << "needs the item that run-with-keyring.sh stores";
    SecretServiceKeychain vault;
    EXPECT_EQ(vault.get("device-passwords", "Vantrel"), std::string(legacy));
}

// Locks the default collection of the private keyring, or unlocks it with the password that
// run-with-keyring.sh gave it ("test"). Unlocking goes through gnome-keyring's own interface
// with a plain transfer session: the standard unlock needs a prompt, and there is no display.
bool setDefaultCollectionLocked(bool locked)
{
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        g_clear_error(&error);
        return false;
    }
    const auto call = [&](const char* interface, const char* method, GVariant* arguments) {
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", interface, method,
            arguments, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
        if (reply == nullptr) g_clear_error(&error);
        return reply;
    };
    bool done = false;
    if (GVariant* alias =
            call("org.freedesktop.Secret.Service", "ReadAlias", g_variant_new("(s)", "default"))) {
        const gchar* collection = nullptr;
        g_variant_get(alias, "(&o)", &collection);
        if (locked) {
            const gchar* paths[] = {collection};
            GVariant* reply = call("org.freedesktop.Secret.Service", "Lock",
                                   g_variant_new("(@ao)", g_variant_new_objv(paths, 1)));
            done = reply != nullptr;
            if (reply != nullptr) g_variant_unref(reply);
        } else if (GVariant* session =
                       call("org.freedesktop.Secret.Service", "OpenSession",
                            g_variant_new("(sv)", "plain", g_variant_new_string("")))) {
            GVariant* output = nullptr;
            const gchar* sessionPath = nullptr;
            g_variant_get(session, "(v&o)", &output, &sessionPath);
            static const guchar kPassword[] = {'t', 'e', 's', 't'};
            GVariant* secret = g_variant_new(
                "(o@ay@ays)", sessionPath,
                g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, nullptr, 0, 1),
                g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, kPassword, sizeof kPassword, 1),
                "text/plain");
            GVariant* reply =
                call("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                     "UnlockWithMasterPassword", g_variant_new("(o@(oayays))", collection, secret));
            done = reply != nullptr;
            if (reply != nullptr) g_variant_unref(reply);
            g_variant_unref(output);
            g_variant_unref(session);
        }
        g_variant_unref(alias);
    }
    g_object_unref(bus);
    return done;
}

// A locked collection (a dismissed unlock prompt) once read as an empty vault, and the first
// save after unlocking wrote a one-entry item over every other password.
TEST(SecretServiceKeychainTest, LockedCollectionKeepsEveryPassword)
{
    if (std::getenv("KESTRIN_PRIVATE_KEYRING") == nullptr) {
        GTEST_SKIP() << "needs the private keyring session of tests/model/run-with-keyring.sh";
    }
    const auto device = [](const std::string& id) {
        Device result;
        result.id = id;
        result.host = "10.0.0.1";
        return result;
    };
    auto vault = std::make_shared<SecretServiceKeychain>();
    const std::string account = "device-passwords";
    ASSERT_TRUE(vault->set(R"({"A":"a","B":"b"})", account));
    test::TemporaryFolder data;
    DeviceStore store(data.path(), vault);

    ASSERT_TRUE(setDefaultCollectionLocked(true));
    EXPECT_EQ(vault->lookup(account, "Kestrin").status, Keychain::Lookup::Status::unavailable);
    const auto problem = store.save(device("C"), "c");
    ASSERT_TRUE(setDefaultCollectionLocked(false));
    ASSERT_TRUE(problem);
    EXPECT_NE(problem->message.find("keyring"), std::string::npos) << problem->message;
    EXPECT_EQ(vault->get(account, "Kestrin"), R"({"A":"a","B":"b"})");

    EXPECT_FALSE(store.save(device("D"), "d"));
    EXPECT_EQ(vault->get(account, "Kestrin"), R"({"A":"a","B":"b","C":"c","D":"d"})");
    EXPECT_EQ(vault->lookup("no-such-account", "Kestrin").status, Keychain::Lookup::Status::noItem);
    EXPECT_TRUE(vault->remove(account));
}

} // namespace
} // namespace kestrin::model
