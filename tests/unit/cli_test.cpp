/*
 * Unit tests for command-line handling. parse_seconds reads number values, parse_cli turns an
 * argument list into an options record, run_mode picks one mode from that record, and
 * error_exit_waits_for_enter inspects the raw arguments. The tests fix four rules: an option with
 * a value always consumes the next argument, the last occurrence wins, a bad or missing value
 * leaves the option empty, and only exact spellings count.
 */
#include "cli.h"

#include <gtest/gtest.h>

namespace {

using Args = std::vector<std::string>;

TEST(ParseSeconds, AcceptsOnlyUnsignedDecimalsThatFit) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> want;
  };
  // Only an optional single plus followed by decimal digits is accepted, leading zeros included.
  // Surrounding space, a second sign, a fraction, or a value one past UINT64_MAX is refused.
  const Case cases[] = {
      {"30", 30},
      {"+8", 8},
      {"0", 0},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},  // overflow
      {"99999999999999999999", std::nullopt},
      {"-5", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"x", std::nullopt},
      {"1 ", std::nullopt},
      {" 1", std::nullopt},
      {"1.5", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_seconds(c.text), c.want) << c.text;
}

TEST(ParseCli, ValuesAreAlwaysTakenEvenWhenTheyLookLikeOptions) {
  const auto o = parse_cli({"--tab", "--demo"});
  EXPECT_EQ(o.tab, "--demo");
  EXPECT_FALSE(o.demo);

  const auto d = parse_cli({"--duration", "--preview"});
  EXPECT_FALSE(d.duration);
  EXPECT_FALSE(d.preview);

  // The first --tray is consumed as the value of --vless-serve; it is not a number, so vless_serve
  // stays empty. The second --tray sets start_hidden.
  const auto v = parse_cli({"--vless-serve", "--tray", "--tray"});
  EXPECT_FALSE(v.vless_serve);
  EXPECT_TRUE(v.start_hidden);
}

TEST(ParseCli, LastValueWinsAndMissingValueClears) {
  EXPECT_EQ(parse_cli({"--tab", "rules", "--tab", "help"}).tab, "help");
  // A trailing option with no value clears the earlier value instead of keeping it.
  EXPECT_FALSE(parse_cli({"--tab", "rules", "--tab"}).tab);
  EXPECT_FALSE(parse_cli({"--duration", "5", "--duration", "x"}).duration);
  EXPECT_EQ(parse_cli({"--duration", "x", "--duration", "+5"}).duration, 5u);
  EXPECT_FALSE(parse_cli({"--duration"}).duration);
  EXPECT_EQ(parse_cli({"--vless-serve", "12"}).vless_serve, 12u);
}

TEST(ParseCli, ImportProxifierLooksAheadOnlyAtNonOptions) {
  // The outer optional says whether the flag was given and the inner one holds the path. The next
  // argument becomes the path only if it does not start with two dashes.
  const auto with_path = parse_cli({"--import-proxifier", "C:\\p.ppx"});
  ASSERT_TRUE(with_path.import_proxifier);
  EXPECT_EQ(*with_path.import_proxifier, "C:\\p.ppx");

  const auto with_option = parse_cli({"--import-proxifier", "--tray"});
  ASSERT_TRUE(with_option.import_proxifier);
  EXPECT_FALSE(*with_option.import_proxifier);
  EXPECT_TRUE(with_option.start_hidden);

  const auto at_end = parse_cli({"--import-proxifier"});
  ASSERT_TRUE(at_end.import_proxifier);
  EXPECT_FALSE(*at_end.import_proxifier);

  // A single dash is not an option prefix.
  EXPECT_EQ(*parse_cli({"--import-proxifier", "-x"}).import_proxifier, "-x");
}

TEST(ParseCli, UnknownAndNearMissArgumentsAreIgnored) {
  // Matching is exact and case-sensitive, and an --option=value form is not split.
  const auto o = parse_cli({"--Preview", "--preview=1", "preview", "-tray", "--demo"});
  EXPECT_FALSE(o.preview);
  EXPECT_FALSE(o.start_hidden);
  EXPECT_TRUE(o.demo);
}

TEST(RunMode, FirstApplicableModeWins) {
  struct Case {
    Args args;
    RunMode want;
  };
  // Import outranks HelperTest, which outranks Preview, then Interception. HelperTest needs a
  // valid --vless-serve number, so "x" falls back to Preview.
  const Case cases[] = {
      {{}, RunMode::Interception},
      {{"--duration", "30"}, RunMode::Interception},
      {{"--preview"}, RunMode::Preview},
      {{"--preview", "--import-proxifier"}, RunMode::Import},
      {{"--preview", "--vless-serve", "5"}, RunMode::HelperTest},
      {{"--preview", "--vless-serve", "x"}, RunMode::Preview},
      {{"--vless-serve", "5", "--import-proxifier", "a.ppx"}, RunMode::Import},
  };
  for (const auto& c : cases) EXPECT_EQ(run_mode(parse_cli(c.args)), c.want);
}

TEST(ErrorExit, WaitsForEnterUnlessImportOrDurationIsAnArgument) {
  // The check looks for the exact words --import-proxifier or --duration anywhere in the list, not
  // at parsed options, so "--duration=5" does not count.
  EXPECT_TRUE(error_exit_waits_for_enter({"quillmesh"}));
  EXPECT_TRUE(error_exit_waits_for_enter({"quillmesh", "--preview", "--duration=5"}));
  EXPECT_FALSE(error_exit_waits_for_enter({"quillmesh", "--duration", "x"}));
  EXPECT_FALSE(error_exit_waits_for_enter({"quillmesh", "--import-proxifier"}));
  // Even as the value of another option, or as the program path itself.
  EXPECT_FALSE(error_exit_waits_for_enter({"quillmesh", "--tab", "--duration"}));
  EXPECT_FALSE(error_exit_waits_for_enter({"--duration"}));
}

}  // namespace
