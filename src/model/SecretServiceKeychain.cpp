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

std::optional<std::string> SecretServiceKeychain::get(const std::string& account,
                                                      const std::string& service)
{
    ErrorHolder holder;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &holder.error, "service",
                                                service.c_str(), "account", account.c_str(), nullptr);
    if (secret == nullptr) return std::nullopt;
    std::string value(secret);
    secret_password_free(secret);
    if (!text::isValidUTF8(value)) return std::nullopt;
    return value;
}

void SecretServiceKeychain::set(const std::string& value, const std::string& account)
{
    remove(account);
    ErrorHolder holder;
    // Secret Service items must carry a label; it is what keyring managers list.
    secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "Kestrin device passwords",
                               value.c_str(), nullptr, &holder.error, "service", kKeychainService,
                               "account", account.c_str(), nullptr);
}

void SecretServiceKeychain::remove(const std::string& account)
{
    ErrorHolder holder;
    secret_password_clear_sync(schema(), nullptr, &holder.error, "service", kKeychainService,
                               "account", account.c_str(), nullptr);
}

} // namespace kestrin::model
