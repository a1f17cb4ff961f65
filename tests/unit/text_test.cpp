/*
 * Checks the text helpers: fitting a string to a column width counted in characters, with or
 * without a trailing mark; validating, repairing and widening UTF-8; trimming; strict port-number
 * parsing; ASCII lowering; single-line display; and splitting on blanks. Each group is
 * table-driven or a few direct expectations.
 */
#include "text.h"

#include <gtest/gtest.h>

namespace {

// Width counts code points, not bytes: "по умолчанию" is 12 characters, so width 12 keeps it
// whole, while width 7 keeps 6 characters plus "…". Shorter text is padded with spaces, and width
// 0 yields "".
TEST(Fit, KeepsPadsOrCutsByCharactersNotBytes) {
  struct Case {
    const char* in;
    std::size_t width;
    const char* want;
  };
  const Case cases[] = {
      {"abc", 5, "abc  "},
      {"abcde", 5, "abcde"},
      {"abcdef", 5, "abcd…"},
      {"", 3, "   "},
      {"по умолчанию", 12, "по умолчанию"},
      {"по умолчанию", 7, "по умо…"},
      {"ж", 1, "ж"},
      {"жж", 1, "…"},
      {"abc", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(text::fit(c.in, c.width), c.want) << c.in << " " << c.width;
}

// The mark and one space take 4 of width 10, so "a.b:5353" is fitted to 6 as "a.b:5…". At width 3
// the text drops out; below that the mark itself is cut. An empty mark adds no space.
TEST(Fit, MarkIsShownWholeAndTheTextGivesWay) {
  struct Case {
    const char* in;
    const char* mark;
    std::size_t width;
    const char* want;
  };
  const Case cases[] = {
      {"a.b:53", "UDP", 12, "a.b:53 UDP  "},
      {"a.b:53", "UDP", 10, "a.b:53 UDP"},
      {"a.b:5353", "UDP", 10, "a.b:5… UDP"},
      {"сайт:1", "UDP", 8, "сай… UDP"},
      {"abc", "UDP", 3, "UDP"},
      {"abc", "UDP", 2, "U…"},
      {"abc", "", 5, "abc  "},
  };
  for (const auto& c : cases)
    EXPECT_EQ(text::fit_marked(c.in, c.mark, c.width), c.want) << c.in << " " << c.width;
}

TEST(Utf8, RejectsMalformedSequences) {
  EXPECT_TRUE(text::is_valid_utf8("plain ascii"));
  EXPECT_TRUE(text::is_valid_utf8("Ошибка €𝄞"));
  EXPECT_FALSE(text::is_valid_utf8("\xC3"));              // cut short
  EXPECT_FALSE(text::is_valid_utf8("\xC0\xAF"));          // overlong '/'
  EXPECT_FALSE(text::is_valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(text::is_valid_utf8("\xF4\x90\x80\x80"));  // past U+10FFFF
  EXPECT_FALSE(text::is_valid_utf8("\xFF"));
  EXPECT_FALSE(text::is_valid_utf8("a\x80" "b"));
}

// Multi-byte Unicode spaces are stripped from the ends too, while interior spaces stay.
TEST(Trim, RemovesAsciiAndUnicodeSpaceAtBothEnds) {
  EXPECT_EQ(text::trim("  a b \t\n"), "a b");
  EXPECT_EQ(text::trim("\xC2\xA0x\xE3\x80\x80"), "x");
  EXPECT_EQ(text::trim("   "), "");
  EXPECT_EQ(text::trim("ж"), "ж");
}

// A valid but unfinished prefix such as "\xE2\x82" is one piece, whereas bytes that cannot
// continue a sequence each become their own U+FFFD.
TEST(LossyUtf8, ReplacesEachMaximalIllFormedPieceOnce) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"Ошибка €𝄞", "Ошибка €𝄞"},
      {"a\xFF" "b", "a\uFFFD" "b"},
      {"\xE2\x82", "\uFFFD"},                       // cut short: one piece
      {"\xE2\x82" "a", "\uFFFD" "a"},               // the breaking byte is read again
      {"\xC0\xAF", "\uFFFD\uFFFD"},                // overlong lead never starts a piece
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},      // surrogate
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\xF0\x9F\x98", "\uFFFD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::lossy_utf8(c.in), c.want) << c.in;
    // The wider forms read the same pieces.
    EXPECT_EQ(text::code_points(c.in), text::code_points(c.want)) << c.in;
    EXPECT_EQ(text::utf16(c.in), text::utf16(c.want)) << c.in;
  }
  EXPECT_EQ(text::code_points("Я€𝄞\xE2\x82"), U"Я€𝄞\uFFFD");
  EXPECT_EQ(text::utf16("Я€𝄞\xE2\x82"), u"Я€𝄞\uFFFD");
}

// Leading zeros are accepted past five digits, but overflow, signs other than one "+", and any
// whitespace give nullopt.
TEST(ParseU16, DecimalWithOptionalPlusWithinSixteenBits) {
  EXPECT_EQ(text::parse_u16("443"), 443);
  EXPECT_EQ(text::parse_u16("+443"), 443);
  EXPECT_EQ(text::parse_u16("0"), 0);
  EXPECT_EQ(text::parse_u16("65535"), 65535);
  EXPECT_EQ(text::parse_u16("0000000000000000000080"), 80);
  for (const char* bad : {"", "+", "++1", "-1", "65536", "99999999999999999999", " 1", "1 ", "8o", "1e3"})
    EXPECT_EQ(text::parse_u16(bad), std::nullopt) << bad;
}

TEST(AsciiLower, LeavesOtherBytesAlone) { EXPECT_EQ(text::ascii_lower("AbC.ЖЖ"), "abc.ЖЖ"); }

TEST(OneLine, ControlCharactersBecomeReplacementCharacters) {
  EXPECT_EQ(text::one_line("plain.example:443 Офис"), "plain.example:443 Офис");
  EXPECT_EQ(text::one_line("a\nb\r\tc\x7f"), "a\uFFFDb\uFFFD\uFFFDc\uFFFD");
  // The explicit length keeps the NUL byte, which a C string would end at.
  EXPECT_EQ(text::one_line(std::string_view("\0x", 2)), "\uFFFDx");
}

}  // namespace

// Runs of spaces and tabs separate fields, and blanks at either end produce no empty fields.
TEST(TextFields, PiecesBetweenSpacesAndTabs) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(text::fields("  0: 0100007F:0050 00000000:0000 0A\t\t1000 "),
            (V{"0:", "0100007F:0050", "00000000:0000", "0A", "1000"}));
  EXPECT_EQ(text::fields(""), V{});
  EXPECT_EQ(text::fields(" \t "), V{});
  EXPECT_EQ(text::fields("one"), V{"one"});
}
