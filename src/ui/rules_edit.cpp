/*
 * Keeps a RulesDraft's rules and its per-rule sites and programs texts in step. make_draft and
 * rebuild_texts join each rule's host and process lists into texts, commit_texts splits the texts
 * back into those lists, and the add and delete edits keep all three vectors the same length. The
 * rest checks which entries a rule will not use, and builds and appends a one-click tunnel rule.
 * append_tunnel_rule commits before its duplicate check and rebuilds afterwards, so texts typed
 * since the last save are kept.
 */
#include "ui/rules_edit.h"

#include <algorithm>

#include "ipv4.h"
#include "rules.h"
#include "site.h"
#include "text.h"
#include "ui/format.h"

namespace ui {

namespace {

// Keeps both text lists one entry per rule whatever happened to them.
void align_texts(RulesDraft& draft) {
  // Pads with empty texts or cuts surplus ones, so indexing sites[i] and programs[i] for every
  // rule stays in range.
  draft.sites.resize(draft.config.rules.size());
  draft.programs.resize(draft.config.rules.size());
}

}  // namespace

RulesDraft make_draft(Config config) {
  RulesDraft draft{std::move(config), {}, {}};
  rebuild_texts(draft);
  return draft;
}

void rebuild_texts(RulesDraft& draft) {
  // Texts not yet committed are dropped here; callers that must keep them commit first.
  draft.sites.clear();
  draft.programs.clear();
  for (const Rule& rule : draft.config.rules) {
    draft.sites.push_back(join_list(rule.match.host));
    draft.programs.push_back(join_list(rule.match.process));
  }
}

// Example: "a, ,b," gives {"a", "b"}; an empty text gives no pieces, because find returns npos,
// the empty piece is dropped and the loop ends.
std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> pieces;
  while (true) {
    const auto comma = text.find(',');
    const std::string_view piece = text::trim(text.substr(0, comma));
    if (!piece.empty()) pieces.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return pieces;
}

std::string join_list(const std::vector<std::string>& pieces) {
  std::string out;
  for (const std::string& piece : pieces) {
    if (!out.empty()) out += ", ";
    out += piece;
  }
  return out;
}

void commit_texts(RulesDraft& draft) {
  align_texts(draft);
  for (std::size_t i = 0; i < draft.config.rules.size(); ++i) {
    // An empty text becomes an empty list, so the rule has no host or process condition.
    draft.config.rules[i].match.host = split_list(draft.sites[i]);
    draft.config.rules[i].match.process = split_list(draft.programs[i]);
  }
}

void add_blank_rule(RulesDraft& draft) {
  align_texts(draft);
  Rule rule;
  rule.name = "Новое правило";
  rule.enabled = true;
  rule.action = Action::proxy;
  draft.config.rules.push_back(std::move(rule));
  draft.sites.emplace_back();
  draft.programs.emplace_back();
}

void delete_rule(RulesDraft& draft, std::size_t index) {
  align_texts(draft);
  // Checked after align_texts, so erasing the same index from all three vectors stays in range.
  if (index >= draft.config.rules.size()) return;
  const auto at = static_cast<std::ptrdiff_t>(index);
  draft.config.rules.erase(draft.config.rules.begin() + at);
  draft.sites.erase(draft.sites.begin() + at);
  draft.programs.erase(draft.programs.begin() + at);
}

std::vector<std::string> unused_sites(std::string_view sites_text) {
  std::vector<std::string> unused;
  for (std::string& piece : split_list(sites_text))
    if (!compile_host_pattern(piece)) unused.push_back(std::move(piece));
  return unused;
}

std::vector<std::string> unused_networks(const std::vector<std::string>& entries) {
  std::vector<std::string> unused;
  for (const std::string& entry : entries)
    if (!parse_network(entry)) unused.push_back(entry);
  return unused;
}

std::string unused_note(const std::vector<std::string>& unused, std::size_t entry_count) {
  if (unused.empty()) return {};
  std::string note = "не будет учитываться: " + join_list(unused);
  // Example: 2 unused of 2 entries adds the "never fires" ending; 1 of 2 does not.
  if (unused.size() >= entry_count) note += " — правило не сработает ни разу";
  return note;
}

std::string base_name(std::string_view host) {
  std::string_view name = host;
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  const auto last_dot = name.rfind('.');
  if (last_dot == std::string_view::npos || last_dot == 0) return std::string(host);
  const auto second_dot = name.rfind('.', last_dot - 1);
  if (second_dot == std::string_view::npos) return std::string(host);
  const std::string_view last_two = name.substr(second_dot + 1);
  // "co.uk" is shared by every site under it: the rule would send them all.
  if (!site::is_public_suffix(last_two)) return std::string(last_two);
  // Falls back to the name without its trailing dots when no registrable domain is found.
  return std::string(site::registrable_domain(name).value_or(name));
}

std::string tunnel_pattern(std::string_view site_or_address) {
  if (ipv4::parse(site_or_address))
    return std::string(site_or_address) + "/32";
  return "||" + base_name(site_or_address);
}

bool fits_sites_text(std::string_view pattern) {
  const auto pieces = split_list(pattern);
  // Comparing the single piece with the whole pattern catches both cases: "a,b" splits into two
  // pieces, and " x" trims to "x".
  return pieces.size() == 1 && pieces.front() == pattern;
}

bool has_pattern(const Config& config, std::string_view pattern) {
  return std::any_of(config.rules.begin(), config.rules.end(), [&](const Rule& rule) {
    const auto holds = [&](const std::vector<std::string>& list) {
      // Exact string equality only; process lists are not searched.
      return std::find(list.begin(), list.end(), pattern) != list.end();
    };
    return holds(rule.match.host) || holds(rule.match.ip);
  });
}

bool append_tunnel_rule(RulesDraft& draft, const std::string& pattern) {
  commit_texts(draft);
  if (has_pattern(draft.config, pattern)) return false;
  Rule rule;
  rule.name = "Добавлено вручную: " + pattern;
  rule.enabled = true;
  rule.action = Action::proxy;
  // The "/32" suffix, which tunnel_pattern gives only to IPv4 addresses, decides between the ip
  // and host lists.
  const bool address = pattern.size() >= 3 && pattern.compare(pattern.size() - 3, 3, "/32") == 0;
  (address ? rule.match.ip : rule.match.host).push_back(pattern);
  draft.config.rules.push_back(std::move(rule));
  // Gives the new rule its texts and refills the rest from the lists just committed.
  rebuild_texts(draft);
  return true;
}

}  // namespace ui
