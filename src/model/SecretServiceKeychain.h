#pragma once

#include "model/Keychain.h"

namespace kestrin::model {

// The desktop's Secret Service (GNOME Keyring, KWallet) through libsecret. Items are found
// by their two attributes, service and account, whichever program wrote them, so a user can
// inspect the vault with `secret-tool lookup service Kestrin account device-passwords`.
class SecretServiceKeychain final : public Keychain {
public:
    Lookup lookup(const std::string& account, const std::string& service) override;
    bool set(const std::string& value, const std::string& account) override;
    bool remove(const std::string& account) override;
};

} // namespace kestrin::model
