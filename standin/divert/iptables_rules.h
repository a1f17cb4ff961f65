#pragma once
// The iptables / ip6tables rules that send packets to a stand-in queue. Every
// rule carries the comment "quillmesh-divert-<queue>", so that rules left by
// a run that died can be found and removed.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace standin {

enum class Family { V4, V6 };

// One rule of the mangle table: the chain and its matches and target, as
// iptables-save writes them after "-A".
struct Rule {
  Family family = Family::V4;
  std::vector<std::string> args;
  bool operator==(const Rule&) const = default;
};

// A tagged rule found in the mangle table, with the queue its tag names.
struct TaggedRule {
  int queue = 0;
  Rule rule;
};

// "quillmesh-divert-<queue>".
std::string tag(int queue);

// The queue a rule line of iptables-save output is tagged with, and its
// arguments; nothing for other lines (untagged, quoted, not an "-A" line).
std::optional<TaggedRule> parse_saved_line(Family family, std::string_view line);

// Tagged rules now in the mangle tables of the network namespace `netns_fd`.
std::vector<TaggedRule> tagged_rules(int netns_fd);

// Runs the program at `path` with `args` (no shell) inside the network
// namespace `netns_fd` (-1: the caller's), standard output to `out` when
// given, else to /dev/null like the other two; the child keeps no descriptor
// of ours beyond those three. True when it exited with status 0.
bool run_program(const std::string& path, const std::vector<std::string>& args, int netns_fd, std::string* out);

// Adds / deletes one rule in the network namespace `netns_fd`; false when the
// tool failed.
bool add_rule(int netns_fd, const Rule& rule);
bool delete_rule(int netns_fd, const Rule& rule);

}  // namespace standin
