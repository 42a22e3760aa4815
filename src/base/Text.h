#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrin::text {

// Character sets the trimming rules use.
inline constexpr std::string_view kSpacesAndTabs = " \t";
// White space and line breaks (ASCII); what "trimmed" means for protocol text.
inline constexpr std::string_view kWhitespace = " \t\r\n\v\f";

std::string_view trim(std::string_view text, std::string_view set = kWhitespace);
std::string trimmed(std::string_view text, std::string_view set = kWhitespace);
// Trims Unicode white space and line breaks (space separators, tab, LF, VT, FF, CR, NEL, LS, PS)
// from both ends of UTF-8 text; bytes that are not such characters stay.
std::string_view trimWhitespaceAndNewlines(std::string_view text);

std::string toUpperASCII(std::string_view text);
std::string toLowerASCII(std::string_view text);
bool equalsIgnoringCase(std::string_view a, std::string_view b);
bool startsWithIgnoringCase(std::string_view text, std::string_view prefix);
bool containsIgnoringCase(std::string_view text, std::string_view needle);

// Replaces every occurrence of `from` (non-empty) with `to`.
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to);

// Decodes bytes as UTF-8, replacing each ill-formed sequence with U+FFFD the way
// WHATWG "decode with replacement" does, so device text never fails to show.
std::string decodeUTF8Lossy(std::span<const std::uint8_t> bytes);
std::string decodeUTF8Lossy(std::string_view bytes);
bool isValidUTF8(std::string_view bytes);
// At most `maxBytes` bytes of `text`, cut before a UTF-8 continuation byte so that a character
// is never split in half.
std::string truncatedUTF8(std::string_view text, std::size_t maxBytes);

// Device text made safe to print on a terminal: every control character (C0, DEL and the C1
// range U+0080…U+009F) becomes a visible escape ("\x1b", "\u009b"), and so does each byte
// that is not part of well-formed UTF-8. With `keepLineBreaks` (for bodies shown as they
// are), tab, line feed and a carriage return right before a line feed stay.
std::string escapeControls(std::string_view text, bool keepLineBreaks = false);

// Percent-encodes every byte for which `keep` is false (upper-case hex).
std::string percentEncode(std::string_view text, const std::function<bool(unsigned char)>& keep);
// Only ASCII letters and digits stay unescaped.
std::string percentEncodeAlphanumerics(std::string_view text);
// Decodes %XX sequences; a malformed escape is kept as it stands.
std::string percentDecode(std::string_view text);

// An optional sign followed by ASCII digits only, nothing else (no white space); absent
// otherwise or on overflow.
std::optional<long long> readDecimal(std::string_view text);

// Strict decimal parsing of the whole text (after trimming white space); absent on junk.
bool parseInt(std::string_view text, long long& out);
bool parseDouble(std::string_view text, double& out);

} // namespace kestrin::text
