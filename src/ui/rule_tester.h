#pragma once
// "Проверить правила": which rule takes a program's connection to a site or
// address and port, and where it goes now. Asks the engine's own route
// decision (reach, rules, the outbound's state); only the words are its own.

#include <cstddef>
#include <optional>
#include <string>

#include "config.h"
#include "ui/rules_edit.h"

namespace ui {

// What the user typed; every field may be empty.
struct RuleProbe {
  std::string program;  // a file name or a full path
  std::string site;     // a site name or an IPv4 address
  std::string port;
  bool operator==(const RuleProbe&) const = default;
};

struct RuleVerdict {
  std::optional<std::size_t> rule;  // the rule that takes it, to highlight
  std::string headline;             // which rule, or none, and its action
  std::string route;                // where the connection goes now
  std::string note;                 // how the name is learned, and the like
  std::string error;                // a field that cannot be read; the rest is empty then
};

// The verdict for the probe under the configuration's rules (as edited, in
// their order) and the outbound's current state.
RuleVerdict test_rules(const Config& config, bool outbound_alive, const RuleProbe& probe);

// The rules page's tester: what is typed, and the verdict for it under the
// draft as edited (texts not yet saved included), worked out again only
// when the probe, the draft or the outbound's state changed.
class RuleTester {
 public:
  bool open = false;
  RuleProbe probe;

  const RuleVerdict& verdict(const RulesDraft& draft, bool outbound_alive);

 private:
  bool computed_ = false;
  RuleProbe probe_seen_;
  Config config_seen_;
  std::vector<std::string> sites_seen_;
  std::vector<std::string> programs_seen_;
  bool alive_seen_ = false;
  RuleVerdict verdict_;
};

}  // namespace ui
