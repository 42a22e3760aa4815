// The password vault item is text in the desktop's keyring that other programs and the user can
// change. Any text must decode to a map or to nothing; a decoded map must encode, as one text the
// keyring can store, and decode back to itself.
#include "base/Text.h"
#include "model/DeviceStore.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using kestrin::model::DeviceStore;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto passwords = DeviceStore::decodePasswords(text);
    if (!passwords) return 0;
    // Everything decoded is valid UTF-8, so it can always be written back.
    const auto encoded = DeviceStore::encodePasswords(*passwords);
    if (!encoded) std::abort();
    // The keyring takes the secret as a C string: a NUL would cut it short.
    if (encoded->find('\0') != std::string::npos || !kestrin::text::isValidUTF8(*encoded)) {
        std::abort();
    }
    const auto again = DeviceStore::decodePasswords(*encoded);
    if (!again || *again != *passwords) std::abort();
    if (DeviceStore::encodePasswords(*again) != encoded) std::abort();
    return 0;
}
