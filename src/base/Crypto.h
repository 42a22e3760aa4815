#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::crypto {

std::array<std::uint8_t, 16> md5(std::string_view data);
std::array<std::uint8_t, 20> sha1(std::span<const std::uint8_t> data);
std::array<std::uint8_t, 20> sha1(std::string_view data);
// Lower-case hex, as HTTP and RTSP Digest want it.
std::string hexLower(std::span<const std::uint8_t> bytes);
std::string md5Hex(std::string_view data);
std::string sha256Hex(std::string_view data);
// Bytes from the operating system's secure generator; throws RTSPError if it has none.
std::vector<std::uint8_t> randomBytes(std::size_t count);

std::string base64Encode(std::span<const std::uint8_t> bytes);
std::string base64Encode(std::string_view bytes);
// Standard alphabet with padding; white space is skipped. False on any other junk.
bool base64Decode(std::string_view text, std::vector<std::uint8_t>& out);

// A version-4 UUID in its standard text form (8-4-4-4-12), upper-case.
std::string uuidV4();

} // namespace kestrin::crypto
