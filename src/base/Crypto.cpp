/*
 * Computes digests, hex and Base64 text, random bytes and UUIDs, with OpenSSL doing the hashing
 * and the random generation. The fixed-size digests go through one template, and the functions
 * that return hex text pass its result on to hexLower. The functions keep no state between calls.
 * A failure in OpenSSL surfaces as a non-retryable RTSPError, whereas malformed Base64 is reported
 * by a false return.
 */
#include "base/Crypto.h"

#include "base/RTSPError.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace kestrin::crypto {

namespace {

// N is the digest size the caller expects from `type`. Comparing it with the length OpenSSL
// reports turns a mismatched pair into an exception instead of a partly filled array.
template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* type, const void* data, std::size_t size)
{
    std::array<std::uint8_t, N> out{};
    unsigned int length = 0;
    if (EVP_Digest(data, size, out.data(), &length, type, nullptr) != 1 || length != N) {
        throw RTSPError("The system's digest functions are unavailable.", false);
    }
    return out;
}

} // namespace

std::array<std::uint8_t, 16> md5(std::string_view data)
{
    return digest<16>(EVP_md5(), data.data(), data.size());
}

std::array<std::uint8_t, 20> sha1(std::span<const std::uint8_t> data)
{
    return digest<20>(EVP_sha1(), data.data(), data.size());
}

std::array<std::uint8_t, 20> sha1(std::string_view data)
{
    return digest<20>(EVP_sha1(), data.data(), data.size());
}

std::string hexLower(std::span<const std::uint8_t> bytes)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const auto b : bytes) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0x0F]);
    }
    return out;
}

std::string md5Hex(std::string_view data)
{
    return hexLower(md5(data));
}

std::string sha256Hex(std::string_view data)
{
    return hexLower(digest<32>(EVP_sha256(), data.data(), data.size()));
}

// A count of zero returns an empty vector without asking the generator, so it cannot throw for
// lack of one.
std::vector<std::uint8_t> randomBytes(std::size_t count)
{
    std::vector<std::uint8_t> out(count);
    if (count > 0 && RAND_bytes(out.data(), static_cast<int>(count)) != 1) {
        throw RTSPError("The system's secure random generator is unavailable.", false);
    }
    return out;
}

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string base64Encode(std::span<const std::uint8_t> bytes)
{
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Testing i + 2 against the size, rather than i against size - 2, keeps the unsigned
    // arithmetic from wrapping on inputs shorter than two bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) |
                                bytes[i + 2];
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back(kAlphabet[v & 63]);
    }
    const auto rest = bytes.size() - i;
    // One or two bytes are left over; the missing low bits count as zero and '=' fills the group.
    // The single byte "M" (0x4D) gives indexes 19 and 16, hence "TQ==".
    if (rest > 0) {
        std::uint32_t v = std::uint32_t{bytes[i]} << 16;
        if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

std::string base64Encode(std::string_view bytes)
{
    return base64Encode(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Clears `out` first and appends as it goes, so after a false return it may hold the bytes decoded
// before the bad character.
bool base64Decode(std::string_view text, std::vector<std::uint8_t>& out)
{
    out.clear();
    std::uint32_t accumulator = 0;
    int bits = 0;
    int padding = 0;
    for (const char c : text) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        if (c == '=') {
            ++padding;
            continue;
        }
        if (padding > 0) return false; // data after padding
        int value = -1;
        if (c >= 'A' && c <= 'Z') value = c - 'A';
        else if (c >= 'a' && c <= 'z') value = c - 'a' + 26;
        else if (c >= '0' && c <= '9') value = c - '0' + 52;
        else if (c == '+') value = 62;
        else if (c == '/') value = 63;
        if (value < 0) return false;
        accumulator = (accumulator << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        // At most 12 bits are pending here, so older bits shifted out of the accumulator no longer
        // matter. For "TWE=", 'T' and 'W' yield 'M' with 4 bits over, 'E' then yields 'a', and the
        // last 2 bits are dropped.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((accumulator >> bits) & 0xFF));
        }
    }
    return padding <= 2;
}

std::string uuidV4()
{
    auto bytes = randomBytes(16);
    // The high half of byte 6 carries the version (0xAB becomes 0x4B), and the top two bits of
    // byte 8 carry the variant (0xFF becomes 0xBF). The other 122 bits stay random.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kHex[bytes[i] >> 4]);
        out.push_back(kHex[bytes[i] & 0x0F]);
    }
    return out;
}

} // namespace kestrin::crypto
