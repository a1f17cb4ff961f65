/*
 * UTF-8 helpers built on two decoders. next_piece decodes one well-formed sequence or one maximal
 * ill-formed subpart, and it drives validation, trimming, lossy conversion, code points and
 * UTF-16. sequence_length reads only a lead byte, and it drives character counting and the column
 * fitting built on that count. fit and fit_marked measure in characters, not display columns.
 * fields, parse_u16, ascii_lower and one_line work byte by byte.
 */
#include "text.h"

#include <array>
#include <cstdint>

namespace text {

namespace {

// Length of the UTF-8 sequence that starts with `lead`, 1 for anything else
// so that broken input still advances.
std::size_t sequence_length(unsigned char lead) {
  // Example: 0xE2 gives 3. A stray continuation byte such as 0x80, or any byte from 0xF8 up, gives
  // 1.
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

// Gives the byte offset after the first `chars` sequences; for example, "héllo" with 2 gives 3. A
// sequence cut off at the end is clamped to the string's size.
std::size_t byte_offset_of_char(std::string_view s, std::size_t chars) {
  std::size_t pos = 0;
  while (chars > 0 && pos < s.size()) {
    pos += sequence_length(static_cast<unsigned char>(s[pos]));
    --chars;
  }
  return pos < s.size() ? pos : s.size();
}

}  // namespace

bool is_white_space(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The piece of UTF-8 at s[pos]: a well-formed sequence with its scalar value,
// or else the maximal ill-formed subpart that starts there (at least one
// byte), which stands for one U+FFFD.
struct Piece {
  std::size_t length = 1;
  bool well_formed = false;
  char32_t value = kReplacement;
};

// Requires pos < s.size(). Example: E2 82 AC builds the value 2, then 130, then 0x20AC.
Piece next_piece(std::string_view s, std::size_t pos) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) return {1, true, lead};
  std::size_t length = 0;
  char32_t value = 0;
  // Only the second byte has a narrowed range; after it, the bounds reset to 80 to BF.
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // no overlongs
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    // C0, C1, F5 to FF and lone continuation bytes are one-byte ill-formed pieces.
    return {};
  }
  std::size_t good = 1;
  while (good < length && pos + good < s.size()) {
    const unsigned char c = byte(pos + good);
    if (c < low || c > high) break;
    value = (value << 6) | (c & 0x3F);
    low = 0x80;
    high = 0xBF;
    ++good;
  }
  // Example: in E0 80, the 80 is below A0, so good stays 1 and the 80 later becomes its own piece,
  // giving two U+FFFD. E2 82 at the end of the text is one 2-byte piece.
  if (good != length) return {good, false, kReplacement};
  return {good, true, value};
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    const Piece piece = next_piece(s, pos);
    if (!piece.well_formed) return false;
    pos += piece.length;
  }
  return true;
}

std::size_t count_chars(std::string_view s) {
  std::size_t count = 0;
  // Steps by lead byte only, without checking continuation bytes, so on ill-formed text the count
  // can differ from the number of pieces next_piece sees.
  for (std::size_t pos = 0; pos < s.size(); pos += sequence_length(static_cast<unsigned char>(s[pos])))
    ++count;
  return count;
}

std::string fit(std::string_view s, std::size_t width) {
  const std::size_t chars = count_chars(s);
  std::string out;
  std::size_t shown = chars;
  // With width 5, "abcdefg" gives "abcd…" and "ab" gives "ab   ". With width 0, any non-empty text
  // gives an empty string.
  if (chars > width) {
    if (width == 0) return {};
    out.assign(s.substr(0, byte_offset_of_char(s, width - 1)));
    out += "…";
    shown = width;
  } else {
    out.assign(s);
  }
  out.append(width - shown, ' ');
  return out;
}

std::string fit_marked(std::string_view s, std::string_view mark, std::size_t width) {
  if (mark.empty()) return fit(s, width);
  // The extra one is the space before the mark. When the width leaves no room for any text, the
  // mark alone is fitted and may itself be cut.
  const std::size_t taken = count_chars(mark) + 1;
  if (width <= taken) return fit(mark, width);
  const std::size_t room = width - taken;
  // Example: "document.txt" with mark "(3)" and width 10 leaves room 6, so the text becomes
  // "docum…" and the result is "docum… (3)".
  std::string shown = count_chars(s) > room ? fit(s, room) : std::string(s);
  shown += ' ';
  shown += mark;
  return fit(shown, width);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string one_line(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass through unchanged, so multibyte UTF-8 is kept; each control byte
    // becomes the three bytes of U+FFFD.
    if (byte < 0x20 || byte == 0x7F)
      out += "\xEF\xBF\xBD";
    else
      out += c;
  }
  return out;
}

std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const Piece piece = next_piece(s, begin);
    if (!piece.well_formed || !is_white_space(piece.value)) break;
    begin += piece.length;
  }
  std::size_t end = s.size();
  // The backward scan stops at ill-formed text or at a sequence that does not end exactly at
  // `end`, such as a truncated sequence at the end.
  while (end > begin) {
    // Step back to the start of the last sequence.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const Piece piece = next_piece(s, start);
    if (!piece.well_formed || start + piece.length != end || !is_white_space(piece.value)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string lossy_utf8(std::string_view bytes) {
  static constexpr std::string_view kReplacementText = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Piece piece = next_piece(bytes, pos);
    if (piece.well_formed)
      out.append(bytes.substr(pos, piece.length));
    else
      out += kReplacementText;
    pos += piece.length;
  }
  return out;
}

std::u32string code_points(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Piece piece = next_piece(bytes, pos);
    // An ill-formed piece carries kReplacement as its value.
    out.push_back(piece.value);
    pos += piece.length;
  }
  return out;
}

std::optional<std::uint16_t> parse_u16(std::string_view s) {
  // A lone "+" leaves nothing and fails, and "65536" fails on its last digit.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 0xFFFF) return std::nullopt;  // also keeps long digit runs from overflowing
  }
  return static_cast<std::uint16_t>(value);
}

std::u16string utf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  for (std::size_t pos = 0; pos < utf8.size();) {
    const Piece piece = next_piece(utf8, pos);
    pos += piece.length;
    // Example: U+1F600 gives above = 0xF600, so the units are D83D and then DE00. Ill-formed
    // pieces are U+FFFD, which is below 0x10000.
    if (piece.value < 0x10000) {
      out.push_back(static_cast<char16_t>(piece.value));
    } else {
      const char32_t above = piece.value - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (above >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (above & 0x3FF)));
    }
  }
  return out;
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace text
