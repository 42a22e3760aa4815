#include "model/SecretServiceKeychain.h"

#include "base/Text.h"

#include <libsecret/secret.h>

namespace kestrin::model {

namespace {

const SecretSchema* schema()
{
    // DONT_MATCH_NAME: no xdg:schema attribute has to match, so items written by
    // secret-tool or an older installation are found by service and account alone.
    static const SecretSchema kSchema = {
        "local.kestrin.Password",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &kSchema;
}

struct ErrorHolder {
    GError* error = nullptr;
    ~ErrorHolder()
    {
        if (error != nullptr) g_error_free(error);
    }
};

} // namespace

Keychain::Lookup SecretServiceKeychain::lookup(const std::string& account,
                                               const std::string& service)
{
    ErrorHolder holder;
    gchar* secret =
        secret_password_lookup_sync(schema(), nullptr, &holder.error, "service", service.c_str(),
                                    "account", account.c_str(), nullptr);
    if (secret == nullptr) {
        if (holder.error != nullptr) return {Lookup::Status::unavailable, {}};
        // A locked item whose unlock prompt failed or was dismissed reads as NULL without an
        // error, just like a missing one; only a search that leaves locked items locked tells
        // them apart.
        ErrorHolder searchError;
        GList* items = secret_password_search_sync(schema(), SECRET_SEARCH_ALL, nullptr,
                                                   &searchError.error, "service", service.c_str(),
                                                   "account", account.c_str(), nullptr);
        const bool exists = items != nullptr;
        g_list_free_full(items, g_object_unref);
        if (searchError.error != nullptr || exists) return {Lookup::Status::unavailable, {}};
        return {Lookup::Status::noItem, {}};
    }
    std::string value(secret);
    secret_password_free(secret);
    if (!text::isValidUTF8(value)) return {Lookup::Status::unavailable, {}};
    return {Lookup::Status::found, std::move(value)};
}

bool SecretServiceKeychain::set(const std::string& value, const std::string& account)
{
    // No removal first: the Secret Service replaces the item with the same attributes, and a
    // removal followed by a failed store would lose every password.
    ErrorHolder holder;
    // Secret Service items must carry a label; it is what keyring managers list.
    const gboolean stored = secret_password_store_sync(
        schema(), SECRET_COLLECTION_DEFAULT, "Kestrin device passwords", value.c_str(), nullptr,
        &holder.error, "service", kKeychainService, "account", account.c_str(), nullptr);
    return stored && holder.error == nullptr;
}

bool SecretServiceKeychain::remove(const std::string& account)
{
    ErrorHolder holder;
    (void)secret_password_clear_sync(schema(), nullptr, &holder.error, "service", kKeychainService,
                                     "account", account.c_str(), nullptr);
    return holder.error == nullptr;
}

} // namespace kestrin::model
