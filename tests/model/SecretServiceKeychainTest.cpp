#include "model/SecretServiceKeychain.h"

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

} // namespace
} // namespace kestrin::model
