#pragma once
// Small text helpers shared by the console, the log and the window.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace text {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates).
bool is_valid_utf8(std::string_view s);

// Number of Unicode scalar values in well-formed UTF-8.
std::size_t count_chars(std::string_view s);

// Column fitting: kept when it has at most `width` characters, else its first
// width - 1 characters and "…"; then padded with spaces to `width`.
std::string fit(std::string_view s, std::size_t width);

// The same with " mark" after the text (nothing for an empty mark), the mark
// always shown whole: a long text gives way to it.
std::string fit_marked(std::string_view s, std::string_view mark, std::size_t width);

// ASCII-only lower case; other bytes are kept.
std::string ascii_lower(std::string_view s);

// Control characters (U+0000 to U+001F and U+007F) replaced by U+FFFD, so
// that a name from outside cannot start a line of its own in the log.
std::string one_line(std::string_view s);

// UTF-16 code units of UTF-8 text; each maximal ill-formed piece becomes one
// U+FFFD, as in lossy_utf8.
std::u16string utf16(std::string_view utf8);

// The pieces of a line between runs of spaces and tabs (table text such as
// /proc/net/tcp); empty pieces are never returned.
std::vector<std::string_view> fields(std::string_view line);

// Unicode's White_Space property.
bool is_white_space(char32_t c);

// White space removed at both ends (ASCII and Unicode white space).
std::string_view trim(std::string_view s);

// The bytes as well-formed UTF-8: each maximal ill-formed piece becomes one
// U+FFFD, as the Unicode standard recommends.
std::string lossy_utf8(std::string_view bytes);

// The scalar values of the bytes read as UTF-8, ill-formed pieces as in
// lossy_utf8.
std::u32string code_points(std::string_view bytes);

// An unsigned decimal number with an optional leading "+" that fits in 16
// bits; nothing for an empty text, any other character or an overflow.
std::optional<std::uint16_t> parse_u16(std::string_view s);

}  // namespace text
