/*
 * Works out which rule would take a connection described by a typed program, site and port, and
 * words the answer for the rules page. test_rules trims the input, reads the port (443 when blank)
 * and checks whether the program is intercepted at all. It then compiles the rules, evaluates a
 * query built from the probe, and turns the answer into a headline, a route and a note.
 * RuleTester::verdict keeps the last verdict and recomputes only when the probe, the outbound
 * state, the texts or the config differ from the copies it saved.
 */
#include "ui/rule_tester.h"

#include <charconv>
#include <variant>

#include <fmt/format.h>

#include "ipv4.h"
#include "proc.h"
#include "route.h"
#include "rules.h"
#include "text.h"

namespace ui {

namespace {

constexpr std::uint16_t kDefaultPort = 443;

// " 8080 " gives 8080 and blank gives 443. "80x", "0", "70000" and "-1" give nothing, because
// every character must be a digit and the value must lie in 1..65535.
std::optional<std::uint16_t> read_port(std::string_view typed) {
  const std::string_view digits = text::trim(typed);
  if (digits.empty()) return kDefaultPort;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

const char* action_words(Action action) {
  switch (action) {
    case Action::proxy: return "в туннель";
    case Action::direct: return "напрямую";
    case Action::block: return "запретить";
  }
  // The fallback for a value outside the listed actions.
  return "напрямую";
}

// Every route except Blocked is worded as direct, and callers pass only routes that do not go
// through the outbound.
const char* plain_route_words(route::Route way) {
  return way == route::Route::Blocked ? "не выпускать" : "напрямую";
}

// Where an action sends the connection now, the outbound's state included.
std::string route_words(const Config& config, bool outbound_alive, Action action,
                        std::optional<OutboundKind> rule_outbound) {
  const route::Route way = route::of_action(action);
  if (way != route::Route::Outbound) return plain_route_words(way);
  // A rule's own outbound takes precedence over the configured one.
  const char* outbound = route::display_name(rule_outbound.value_or(config.outbound));
  if (outbound_alive) return fmt::format("через {}", outbound);
  // While the outbound is down, the wording also gives the route from while_outbound_down.
  return fmt::format("{}, но узел не отвечает: по настройке — {}", outbound,
                     plain_route_words(route::while_outbound_down(config)));
}

}  // namespace

RuleVerdict test_rules(const Config& config, bool outbound_alive, const RuleProbe& probe) {
  RuleVerdict v;
  const std::string program(text::trim(probe.program));
  const std::string site(text::trim(probe.site));
  const auto port = read_port(probe.port);
  // A bad port yields only the error, with no headline or route.
  if (!port) {
    v.error = "порт — число от 1 до 65535";
    return v;
  }
  // With nothing typed the verdict stays empty, and the page then shows its hint.
  if (program.empty() && site.empty()) return v;

  const std::string name = proc::file_name_of(program);
  const route::Reach reach = route::reach_of(config, name, *port);
  // The program's connections are never handed to the rules, so the headline gives the reason
  // instead.
  if (reach == route::Reach::Untouched) {
    v.headline = route::listed(name, config.excluded_processes)
                     ? "программа в исключениях: её соединения не перехватываются"
                     : "браузеры не перехватываются: так задано в настройках";
    v.route = "напрямую";
    return v;
  }

  // A site that parses as IPv4 becomes the destination address, and anything else becomes the host
  // name.
  const std::optional<std::uint32_t> address = ipv4::parse(site);
  RuleQuery query;
  query.process_name = name;
  query.process_path = program;
  if (!address && !site.empty()) query.host = site;
  query.dest_port = *port;
  query.dest_addr = address;

  // The rules are compiled on each call, which is why verdict() caches the result.
  const RuleSet rules = compile_rules(config.rules, config.default_action);
  const RuleAnswer answer = evaluate(rules, query);
  if (const auto* matched = std::get_if<Matched>(&answer)) {
    // The compiled rule's source_index leads back to the rule's position in the config, which is
    // the index the rules page highlights.
    const std::size_t index = rules.rules.at(matched->rule_index).source_index;
    const Rule& rule = config.rules.at(index);
    v.rule = index;
    v.headline = fmt::format("правило «{}»: {}", rule.name, action_words(matched->action));
    v.route = route_words(config, outbound_alive, matched->action, rule.outbound);
  } else if (std::holds_alternative<NoMatch>(answer)) {
    v.headline = fmt::format("ни одно правило не подошло: действие по умолчанию — {}",
                             action_words(config.default_action));
    v.route = route_words(config, outbound_alive, config.default_action, std::nullopt);
  } else {
    v.headline = "по одному адресу правило не выбрать: есть правила по имени сайта";
    if (reach == route::Reach::Sniffed) {
      v.note = "имя сайта узнаётся из первых байтов соединения — проверьте по имени";
    } else {
      v.route = "напрямую";
      v.note = "программа соединилась по адресу, имя сайта узнать неоткуда";
    }
    return v;
  }

  // The note on where the site name comes from appears only when a host name was typed.
  if (query.host) {
    v.note = reach == route::Reach::Sniffed
                 ? "имя сайта берётся из первых байтов соединения (TLS или HTTP)"
                 : "имя сайта известно, когда программа спросила адрес у DNS системы";
  }
  return v;
}

const RuleVerdict& RuleTester::verdict(const RulesDraft& draft, bool outbound_alive) {
  // The cache holds only when a verdict exists and every input equals the copy saved with it.
  const bool same = computed_ && probe == probe_seen_ && outbound_alive == alive_seen_ &&
                    draft.sites == sites_seen_ && draft.programs == programs_seen_ && draft.config == config_seen_;
  if (same) return verdict_;
  // A copy of the draft gets the committed texts, so the draft on the page keeps exactly what was
  // typed.
  RulesDraft typed = draft;
  commit_texts(typed);
  verdict_ = test_rules(typed.config, outbound_alive, probe);
  computed_ = true;
  probe_seen_ = probe;
  alive_seen_ = outbound_alive;
  // The draft's texts are saved as typed, not as committed, because the next call compares them
  // with the draft again.
  sites_seen_ = draft.sites;
  programs_seen_ = draft.programs;
  config_seen_ = draft.config;
  return verdict_;
}

}  // namespace ui
