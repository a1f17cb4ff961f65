#pragma once
// The window's working copy of the configuration and the edits the rules
// page makes to it. Pure: nothing here touches the running router.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"

namespace ui {

// The configuration being edited, with one sites text and one programs text
// per rule (its `match` `host` and `process` lists joined with ", ").
struct RulesDraft {
  Config config;
  std::vector<std::string> sites;
  std::vector<std::string> programs;
};

// A draft of `config` with both text lists built from it.
RulesDraft make_draft(Config config);

// Builds both text lists anew from the rules' lists.
void rebuild_texts(RulesDraft& draft);

// Pieces of a comma-separated text, trimmed, empty ones dropped.
std::vector<std::string> split_list(std::string_view text);

// The pieces joined with ", ".
std::string join_list(const std::vector<std::string>& pieces);

// Puts every rule's texts into its `match` `host` and `process` lists.
void commit_texts(RulesDraft& draft);

// Appends "Новое правило": enabled, `proxy`, no conditions, empty texts.
void add_blank_rule(RulesDraft& draft);

// Removes the rule and its two texts; an index past the end does nothing.
void delete_rule(RulesDraft& draft, std::size_t index);

// The pieces of a sites text that the rule will not use (an expression
// between slashes that does not compile), in order.
std::vector<std::string> unused_sites(std::string_view sites_text);

// The `ip` entries that do not read as an IPv4 address or network.
std::vector<std::string> unused_networks(const std::vector<std::string>& entries);

// The note shown under a field for its unused entries: empty when there are
// none; "не будет учитываться: {}" with them joined by ", ", and, when no
// entry of the field is left, " — правило не сработает ни разу" after it.
std::string unused_note(const std::vector<std::string>& unused, std::size_t entry_count);

// Trailing dots ignored: the last two labels of a name with more than two,
// or, when those two are a public suffix ("co.uk"), the registrable domain
// ("bbc.co.uk"); a name of one or two labels exactly as given.
std::string base_name(std::string_view host);

// The pattern a one-click tunnel rule gets: "{}/32" for an IPv4 address of
// at most 15 bytes, else "||" and the base name.
std::string tunnel_pattern(std::string_view site_or_address);

// True when the sites text carries the pattern back unchanged: no comma (it
// would split it in two at the next save) and no white space at its ends.
bool fits_sites_text(std::string_view pattern);

// True when some rule holds the pattern in its `match` `host` or `ip` list.
bool has_pattern(const Config& config, std::string_view pattern);

// Appends "Добавлено вручную: {pattern}" sending the pattern to the tunnel
// (in `ip` for "/32", else in `host`), unless a rule already holds it; then
// rebuilds the texts. Texts typed since the last save are committed first, so
// they count for the duplicate check and survive the rebuild. True when the
// rule was appended.
bool append_tunnel_rule(RulesDraft& draft, const std::string& pattern);

}  // namespace ui
