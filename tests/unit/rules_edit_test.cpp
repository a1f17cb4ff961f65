/*
 * Unit tests for the rules page's editing layer. A RulesDraft made by make_draft holds a Config
 * plus one site text and one program text per rule, built by joining that rule's host and process
 * lists. The helpers read those texts back into the lists, add and delete rules, build a tunnel
 * pattern from an address or name, report entries the rule engine would drop, and append one-click
 * tunnel rules. Most cases start from the draft returned by three_rules and check both
 * config.rules and the parallel sites and programs vectors. Those three vectors must keep the same
 * length and the same order.
 */
#include "ui/rules_edit.h"

#include <gtest/gtest.h>

namespace {

using ui::RulesDraft;

// Builds a Rule with only the name and the three match lists set. Every other field keeps Rule's
// default, and the blank and tunnel rule cases compare against those defaults.
Rule rule(std::string name, std::vector<std::string> hosts = {}, std::vector<std::string> processes = {},
          std::vector<std::string> ips = {}) {
  Rule r;
  r.name = std::move(name);
  r.match.host = std::move(hosts);
  r.match.process = std::move(processes);
  r.match.ip = std::move(ips);
  return r;
}

// The three rules have one, two and one host entries, so the joined texts show the ", " separator
// only in the second site text and the third program text. Only the third rule has an ip entry,
// which lets later cases check that commit_texts leaves ip alone and that append_tunnel_rule also
// looks at ip lists.
RulesDraft three_rules() {
  Config config;
  config.rules = {rule("first", {"||a.example"}, {"a.exe"}), rule("second", {"||b.example", "*.b2.example"}, {"b.exe"}),
                  rule("third", {"||c.example"}, {"c.exe", "c2.exe"}, {"10.0.0.0/8"})};
  return ui::make_draft(std::move(config));
}

TEST(RulesDraft, TextsJoinTheListsOnePerRule) {
  const RulesDraft draft = three_rules();
  EXPECT_EQ(draft.sites, (std::vector<std::string>{"||a.example", "||b.example, *.b2.example", "||c.example"}));
  EXPECT_EQ(draft.programs, (std::vector<std::string>{"a.exe", "b.exe", "c.exe, c2.exe"}));
}

TEST(SplitList, TrimsAndDropsEmptyPieces) {
  const struct {
    const char* text;
    std::vector<std::string> pieces;
  } cases[] = {
      {"a.example, b.example", {"a.example", "b.example"}},
      {" a.example ,, b.example , ", {"a.example", "b.example"}},
      {"", {}},
      {" , ,", {}},
      {"\tone\t", {"one"}},
      {"полный\\путь\\к\\программе.exe", {"полный\\путь\\к\\программе.exe"}},
  };
  // Streaming the text into the assertion names the failing case, including the blank and
  // whitespace-only inputs that give no pieces.
  for (const auto& c : cases) EXPECT_EQ(ui::split_list(c.text), c.pieces) << c.text;
}

TEST(CommitTexts, SitesAndProgramsBecomeTheLists) {
  RulesDraft draft = three_rules();
  draft.sites[0] = "one.example,  , two.example,";
  draft.programs[0] = " x.exe ";
  // commit_texts runs each text through the same splitting as split_list. Here "one.example,  ,
  // two.example," loses its blank middle piece and its empty last piece.
  ui::commit_texts(draft);
  EXPECT_EQ(draft.config.rules[0].match.host, (std::vector<std::string>{"one.example", "two.example"}));
  EXPECT_EQ(draft.config.rules[0].match.process, (std::vector<std::string>{"x.exe"}));
  // The ip list is never edited by texts.
  EXPECT_EQ(draft.config.rules[2].match.ip, (std::vector<std::string>{"10.0.0.0/8"}));
}

TEST(DeleteRule, TakesTheTextsOfThatRuleOnly) {
  RulesDraft draft = three_rules();
  draft.sites[2] = "edited.example";
  // Deleting index 1 removes sites[1] and programs[1] together with the rule. The edited text of
  // the former third rule therefore moves to index 1 unchanged, rather than being paired with the
  // wrong rule.
  ui::delete_rule(draft, 1);
  ASSERT_EQ(draft.config.rules.size(), 2u);
  EXPECT_EQ(draft.config.rules[1].name, "third");
  EXPECT_EQ(draft.sites, (std::vector<std::string>{"||a.example", "edited.example"}));
  EXPECT_EQ(draft.programs, (std::vector<std::string>{"a.exe", "c.exe, c2.exe"}));
  ui::delete_rule(draft, 7);  // past the end: nothing happens
  EXPECT_EQ(draft.config.rules.size(), 2u);
}

TEST(AddBlankRule, TwiceGivesTwoTunnelRulesAtTheEnd) {
  RulesDraft draft = three_rules();
  // Each call appends one rule and one empty text to both sites and programs, so all three vectors
  // reach 5 after two calls.
  ui::add_blank_rule(draft);
  ui::add_blank_rule(draft);
  ASSERT_EQ(draft.config.rules.size(), 5u);
  for (std::size_t i : {3u, 4u}) {
    const Rule& r = draft.config.rules[i];
    EXPECT_EQ(r.name, "Новое правило");
    EXPECT_TRUE(r.enabled);
    EXPECT_EQ(r.action, Action::proxy);
    EXPECT_EQ(r.outbound, std::nullopt);
    EXPECT_TRUE(r.match.host.empty() && r.match.process.empty() && r.match.ip.empty() && r.match.port.empty());
  }
  EXPECT_EQ(draft.sites.size(), 5u);
  EXPECT_EQ(draft.programs.size(), 5u);
  EXPECT_EQ(draft.sites[4], "");
}

// An input counts as an address only if it is four dotted numbers without leading zeros and at
// most 15 bytes, and it becomes a /32. Anything else is a name cut to its last two labels, or
// three when those two form a public suffix. For example, "1.2.3.4.5" has five labels and gives
// "||4.5".
TEST(TunnelPattern, AddressesAndBaseNames) {
  const struct {
    const char* input;
    const char* pattern;
  } cases[] = {
      {"203.0.113.7", "203.0.113.7/32"},
      {"255.255.255.255", "255.255.255.255/32"},
      {"a.b.corp.example", "||corp.example"},     // four labels: the last two
      {"a.b.corp.example.", "||corp.example"},    // its trailing dot does not reach the pattern
      {"wiki.partner.example", "||partner.example"},
      {"partner.example.", "||partner.example."},  // two labels: kept as given
      {"partner.example", "||partner.example"},
      {"localhost", "||localhost"},
      {"1.2.3.4.5", "||4.5"},
      {"203.0.113.7.nip.example", "||nip.example"},  // longer than 15 bytes: a name
      {"01.2.3.4", "||3.4"},                         // not an address
      // The last two labels are a public suffix: the registrable domain.
      {"www.bbc.co.uk", "||bbc.co.uk"},
      {"news.www.bbc.co.uk.", "||bbc.co.uk"},
      {"Shop.Example.CO.UK", "||Example.CO.UK"},
      {"bbc.co.uk", "||bbc.co.uk"},
      {"www.example.com.au", "||example.com.au"},
      {"co.uk", "||co.uk"},                          // two labels: kept as given
      {"www.example.com", "||example.com"},
  };
  for (const auto& c : cases) EXPECT_EQ(ui::tunnel_pattern(c.input), c.pattern) << c.input;
}

// The page warns about entries the rule will not use before the user saves.
TEST(UnusedEntries, NamedInANoteThatSaysWhenTheRuleIsLeftWithout) {
  // Only entries that fail to compile are reported: "/(unclosed/" is an unclosed group. Blank
  // pieces are skipped rather than reported, and "//" compiles as an empty expression.
  EXPECT_EQ(ui::unused_sites("||example.com, /(unclosed/, , *.example.org, //"),
            std::vector<std::string>{"/(unclosed/"});
  EXPECT_TRUE(ui::unused_sites("").empty());
  EXPECT_EQ(ui::unused_networks({"10.0.0.0/8 ", "10.1.0.0/16", "fe80::1", "10.1.2.300"}),
            (std::vector<std::string>{"10.0.0.0/8 ", "fe80::1", "10.1.2.300"}));

  // In these cases the note adds the clause that the rule never fires only when the number of
  // unused entries equals the second argument: two of two here, while one of two names the entry
  // alone. An empty list gives an empty note.
  EXPECT_EQ(ui::unused_note({}, 3), "");
  EXPECT_EQ(ui::unused_note({"/(/"}, 2), "не будет учитываться: /(/");
  EXPECT_EQ(ui::unused_note({"10.0.0.0/8 ", "fe80::1"}, 2),
            "не будет учитываться: 10.0.0.0/8 , fe80::1 — правило не сработает ни разу");
}

// A pattern fits only if split_list would give it back as one identical piece. A comma would split
// it, a trailing space would be trimmed away, and an empty string yields no piece at all.
TEST(FitsSitesText, OnlyPatternsThatReadBackUnchanged) {
  EXPECT_TRUE(ui::fits_sites_text("||partner.example"));
  EXPECT_TRUE(ui::fits_sites_text("||пример.рф"));
  EXPECT_FALSE(ui::fits_sites_text("||a,b.example"));
  EXPECT_FALSE(ui::fits_sites_text("||a.example "));
  EXPECT_FALSE(ui::fits_sites_text(""));
}

TEST(AppendTunnelRule, AddressGoesToIpAndNameToHost) {
  RulesDraft draft = three_rules();
  // A pattern ending in a /prefix goes to match.ip and any other pattern to match.host. Each new
  // rule is named after its pattern and gets a matching site text, so sites stays as long as
  // rules.
  ASSERT_TRUE(ui::append_tunnel_rule(draft, "203.0.113.7/32"));
  ASSERT_TRUE(ui::append_tunnel_rule(draft, "||corp.example"));
  const Rule& by_ip = draft.config.rules[3];
  EXPECT_EQ(by_ip.name, "Добавлено вручную: 203.0.113.7/32");
  EXPECT_EQ(by_ip.match.ip, (std::vector<std::string>{"203.0.113.7/32"}));
  EXPECT_TRUE(by_ip.match.host.empty());
  EXPECT_EQ(by_ip.action, Action::proxy);
  EXPECT_TRUE(by_ip.enabled);
  EXPECT_EQ(by_ip.outbound, std::nullopt);
  const Rule& by_name = draft.config.rules[4];
  EXPECT_EQ(by_name.match.host, (std::vector<std::string>{"||corp.example"}));
  EXPECT_TRUE(by_name.match.ip.empty());
  EXPECT_EQ(draft.sites.size(), 5u);
  EXPECT_EQ(draft.sites[4], "||corp.example");
}

TEST(AppendTunnelRule, ExistingPatternAddsNothing) {
  RulesDraft draft = three_rules();
  // Duplicates are searched for in the host and ip lists of every rule. Because the comparison is
  // byte for byte, a different letter case counts as new.
  EXPECT_FALSE(ui::append_tunnel_rule(draft, "||a.example"));     // in a host list
  EXPECT_FALSE(ui::append_tunnel_rule(draft, "10.0.0.0/8"));      // in an ip list
  EXPECT_TRUE(ui::append_tunnel_rule(draft, "||A.example"));      // byte for byte only
  EXPECT_FALSE(ui::append_tunnel_rule(draft, "||A.example"));     // the second click
  EXPECT_EQ(draft.config.rules.size(), 4u);
}

TEST(AppendTunnelRule, UnsavedTextsSurviveAndCount) {
  RulesDraft draft = three_rules();
  draft.sites[0] = "||typed.example, ||a.example";
  // The typed but uncommitted text already counts as a duplicate. The check on the host list below
  // shows that the call commits the texts into the lists, while sites[0] keeps its wording as
  // typed.
  EXPECT_FALSE(ui::append_tunnel_rule(draft, "||typed.example"));
  EXPECT_TRUE(ui::append_tunnel_rule(draft, "||new.example"));
  EXPECT_EQ(draft.sites[0], "||typed.example, ||a.example");
  EXPECT_EQ(draft.config.rules[0].match.host, (std::vector<std::string>{"||typed.example", "||a.example"}));
}

}  // namespace
