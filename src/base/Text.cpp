/*
 * Trims, compares, decodes, escapes and parses text; no function keeps state between calls. Case
 * handling touches ASCII letters only, so other bytes compare exactly. Lossy decoding, validation
 * and control escaping share `sequenceAt`, which gives a positive length for a well-formed UTF-8
 * sequence and a negative one for a broken one; each caller then decides whether to copy, replace,
 * escape or refuse those bytes. The number parsers report bad input through their return value.
 */
#include "base/Text.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace kestrin::text {

// The result points into `text`, so it is valid only as long as the buffer behind it.
std::string_view trim(std::string_view text, std::string_view set)
{
    const auto first = text.find_first_not_of(set);
    // Text that is empty or made only of characters from `set` ends here; npos as a start position
    // would make substr throw.
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(set);
    return text.substr(first, last - first + 1);
}

// Copies what `trim` finds, so the result may outlive the buffer behind `text`.
std::string trimmed(std::string_view text, std::string_view set)
{
    return std::string(trim(text, set));
}

namespace {

// UTF-8 forms of the non-ASCII characters with the White_Space property.
constexpr std::string_view kUnicodeSpaces[] = {
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004",
    "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029",
    "\u202F", "\u205F", "\u3000"};

// Size in bytes of the white-space character that begins `text`: 1 for ASCII, 2 or 3 for the
// table's entries, and 0 for none, which ends the caller's loop.
std::size_t spaceAtStart(std::string_view text)
{
    if (text.empty()) return 0;
    if (kWhitespace.find(text.front()) != std::string_view::npos) return 1;
    // Whole sequences are compared, so a stray 0x85 byte stays although U+0085 (C2 85) is trimmed.
    for (const auto space : kUnicodeSpaces) {
        if (text.starts_with(space)) return space.size();
    }
    return 0;
}

std::size_t spaceAtEnd(std::string_view text)
{
    if (text.empty()) return 0;
    if (kWhitespace.find(text.back()) != std::string_view::npos) return 1;
    // Comparing from the end needs no search for the character's first byte: in UTF-8 no encoded
    // character is the tail of another.
    for (const auto space : kUnicodeSpaces) {
        if (text.ends_with(space)) return space.size();
    }
    return 0;
}

} // namespace

std::string_view trimWhitespaceAndNewlines(std::string_view text)
{
    while (const auto n = spaceAtStart(text)) text.remove_prefix(n);
    while (const auto n = spaceAtEnd(text)) text.remove_suffix(n);
    return text;
}

std::string toUpperASCII(std::string_view text)
{
    std::string out(text);
    for (auto& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

std::string toLowerASCII(std::string_view text)
{
    std::string out(text);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    // Lowering ASCII letters never changes the length, so unequal sizes settle the answer before
    // anything is copied.
    return a.size() == b.size() && toLowerASCII(a) == toLowerASCII(b);
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && equalsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

bool containsIgnoringCase(std::string_view text, std::string_view needle)
{
    // An empty needle is found at position 0, so it counts as contained in any text.
    return toLowerASCII(text).find(toLowerASCII(needle)) != std::string::npos;
}

std::string replaceAll(std::string_view text, std::string_view from, std::string_view to)
{
    std::string out;
    // An empty `from` would match at `pos` without moving it on, and the loop would never end.
    if (from.empty()) return std::string(text);
    std::size_t pos = 0;
    while (true) {
        const auto hit = text.find(from, pos);
        if (hit == std::string_view::npos) break;
        out.append(text.substr(pos, hit - pos));
        out.append(to);
        // The search resumes behind the match in the source, so inserted text is not searched
        // again and matches don't overlap: "aaa" with "aa" to "b" gives "ba".
        pos = hit + from.size();
    }
    out.append(text.substr(pos));
    return out;
}

namespace {

// U+FFFD, the replacement character, in UTF-8.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence at `i`, or the number of bytes that make up
// one maximal ill-formed subpart (at least 1), reported as negative.
int sequenceAt(std::span<const std::uint8_t> s, std::size_t i)
{
    const auto b0 = s[i];
    if (b0 < 0x80) return 1;
    int need = 0;
    // Limits for the second byte only; the lead bytes below narrow them where the full range would
    // admit forbidden code points.
    std::uint8_t lo = 0x80, hi = 0xBF;
    // C0 and C1 are left out because they could only begin overlong forms of ASCII characters.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        // E0 followed by less than A0 would be an overlong form; ED followed by more than 9F would
        // be a surrogate (U+D800 to U+DFFF).
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        // F0 followed by less than 90 would be overlong; F4 followed by more than 8F would lie
        // beyond U+10FFFF.
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return -1;
    }
    int got = 1;
    for (int k = 0; k < need; ++k) {
        const auto j = i + 1 + static_cast<std::size_t>(k);
        // A sequence cut off by the end counts the bytes that did fit: E2 82 at the end gives -2,
        // so decoding puts one U+FFFD there, not two.
        if (j >= s.size()) return -got;
        const auto b = s[j];
        const auto low = k == 0 ? lo : std::uint8_t{0x80};
        const auto high = k == 0 ? hi : std::uint8_t{0xBF};
        // The offending byte is not counted, so it is read again as a possible start: in E2 82 41
        // the first two bytes are broken and the "A" survives.
        if (b < low || b > high) return -got;
        ++got;
    }
    return got;
}

} // namespace

std::string decodeUTF8Lossy(std::span<const std::uint8_t> bytes)
{
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const int n = sequenceAt(bytes, i);
        if (n > 0) {
            out.append(reinterpret_cast<const char*>(bytes.data() + i), static_cast<std::size_t>(n));
            i += static_cast<std::size_t>(n);
        } else {
            out.append(kReplacement);
            i += static_cast<std::size_t>(-n);
        }
    }
    return out;
}

std::string decodeUTF8Lossy(std::string_view bytes)
{
    return decodeUTF8Lossy(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

bool isValidUTF8(std::string_view bytes)
{
    const std::span<const std::uint8_t> s(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                          bytes.size());
    for (std::size_t i = 0; i < s.size();) {
        const int n = sequenceAt(s, i);
        if (n < 0) return false;
        i += static_cast<std::size_t>(n);
    }
    return true;
}

std::string truncatedUTF8(std::string_view text, std::size_t maxBytes)
{
    if (text.size() <= maxBytes) return std::string(text);
    // `text[end]` is the first byte to be dropped, in range because the text is longer than
    // `maxBytes`. While it is a continuation byte, the cut lies inside a character: C3 A9 limited
    // to 1 byte gives an empty string.
    std::size_t end = maxBytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return std::string(text.substr(0, end));
}

std::string escapeControls(std::string_view text, bool keepLineBreaks)
{
    static constexpr char kHex[] = "0123456789abcdef";
    const std::span<const std::uint8_t> s(reinterpret_cast<const std::uint8_t*>(text.data()),
                                          text.size());
    std::string out;
    out.reserve(text.size());
    const auto escapeByte = [&](std::uint8_t c, const char* prefix) {
        out += prefix;
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0x0F]);
    };
    for (std::size_t i = 0; i < s.size();) {
        const std::uint8_t c = s[i];
        const int n = sequenceAt(s, i);
        if (n < 0) {
            escapeByte(c, "\\x");
            // Moves on by one byte, not by the whole broken part, so that each of its bytes gets
            // an escape of its own.
            ++i;
            continue;
        }
        if (n == 1) {
            // A carriage return without a line feed is no line break here: on a terminal it would
            // let the following text overwrite the line.
            const bool lineBreak =
                c == '\t' || c == '\n' || (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n');
            if ((c < 0x20 || c == 0x7F) && !(keepLineBreaks && lineBreak)) {
                escapeByte(c, "\\x");
            } else {
                out.push_back(static_cast<char>(c));
            }
        } else if (n == 2 && c == 0xC2 && s[i + 1] < 0xA0) {
            // C1 controls (CSI U+009B among them) that some terminals obey.
            escapeByte(s[i + 1], "\\u00");
        } else {
            out.append(reinterpret_cast<const char*>(s.data() + i), static_cast<std::size_t>(n));
        }
        i += static_cast<std::size_t>(n);
    }
    return out;
}

std::string percentEncode(std::string_view text, const std::function<bool(unsigned char)>& keep)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        // Without the unsigned cast a byte from 0x80 up could be negative, and `c >> 4` would
        // index outside the digit table.
        const auto c = static_cast<unsigned char>(ch);
        if (keep(c)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}

std::string percentEncodeAlphanumerics(std::string_view text)
{
    return percentEncode(text, [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
}

std::string percentDecode(std::string_view text)
{
    auto hexValue = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text, so "%4" at the end stays as written.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hexValue(text[i + 1]);
            const int lo = hexValue(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                // With the loop's own step this passes the whole escape, so decoded output is not
                // decoded again: "%2541" becomes "%41". A "+" stays a "+".
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

std::optional<long long> readDecimal(std::string_view text)
{
    std::size_t i = 0;
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        i = 1;
    }
    // Catches empty text and a lone sign alike.
    if (i == text.size()) return std::nullopt;
    long long value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        // Tests before multiplying, since signed overflow is undefined. With the largest value
        // ending in 5807, 922337203685477580 may still take a 7, but an 8 lowers the limit by one
        // and is refused.
        if (value > (std::numeric_limits<long long>::max() - (c - '0')) / 10) return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return negative ? -value : value;
}

bool parseInt(std::string_view text, long long& out)
{
    const auto t = trim(text);
    if (t.empty()) return false;
    auto begin = t.data();
    // from_chars does not accept a leading plus sign, so it is skipped here.
    if (*begin == '+') ++begin;
    long long value = 0;
    const auto [end, ec] = std::from_chars(begin, t.data() + t.size(), value);
    // The second test refuses trailing text such as "12px", where from_chars succeeds but stops
    // early. `out` is written only on success.
    if (ec != std::errc() || end != t.data() + t.size()) return false;
    out = value;
    return true;
}

bool parseDouble(std::string_view text, double& out)
{
    // from_chars, unlike strtod, ignores the process locale (the GUI sets one).
    const auto t = trim(text);
    if (t.empty()) return false;
    auto begin = t.data();
    if (*begin == '+') ++begin;
    double value = 0;
    const auto [end, ec] = std::from_chars(begin, t.data() + t.size(), value);
    // As in `parseInt`, the number must reach the end of the trimmed text, and `out` keeps its old
    // value on failure.
    if (ec != std::errc() || end != t.data() + t.size()) return false;
    out = value;
    return true;
}

} // namespace kestrin::text
