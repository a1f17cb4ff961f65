// Rules built from arbitrary text, then asked arbitrary questions.
// Input: lines; "h <text>" host entry, "i <text>" ip entry, "p <text>"
// process entry, "n <port>" port, "-" starts the next rule, "q <host>"
// ends the rules and asks with that name (and without one).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "rules.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<Rule> rules(1);
  std::vector<std::string> hosts;
  while (!in.empty()) {
    const std::size_t nl = in.find('\n');
    std::string_view line = in.substr(0, nl);
    in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
    if (line.empty()) continue;
    const char tag = line[0];
    const std::string arg(line.substr(line.size() >= 2 ? 2 : 1));
    Match& m = rules.back().match;
    switch (tag) {
      case 'h': m.host.push_back(arg); break;
      case 'i': m.ip.push_back(arg); break;
      case 'p': m.process.push_back(arg); break;
      case 'n': {
        unsigned port = 0;
        for (char c : arg) port = (port * 10 + static_cast<unsigned char>(c) - '0') & 0xFFFF;
        m.port.push_back(static_cast<std::uint16_t>(port));
        break;
      }
      case '-':
        if (rules.size() < 64) rules.emplace_back();
        rules.back().enabled = arg != "off";
        rules.back().action = static_cast<Action>(rules.size() % 3);
        break;
      case 'q': hosts.push_back(arg); break;
      default: hosts.push_back(std::string(line)); break;
    }
  }
  const RuleSet set = compile_rules(rules, Action::direct);
  RuleQuery q;
  q.process_name = hosts.empty() ? std::string_view{} : std::string_view(hosts[0]);
  q.process_path = q.process_name;
  for (const auto& h : hosts) {
    for (std::uint16_t port : {std::uint16_t{80}, std::uint16_t{443}}) {
      q.dest_port = port;
      q.dest_addr = static_cast<std::uint32_t>(h.size() * 0x01010101u);
      q.host = h;
      const RuleAnswer a = evaluate(set, q);
      if (const auto* m = std::get_if<Matched>(&a); m && m->rule_index >= set.rules.size()) __builtin_trap();
      q.host.reset();
      q.dest_addr.reset();
      (void)evaluate(set, q);
    }
  }
  return 0;
}
