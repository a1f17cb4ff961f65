// The system checks' view of this machine: thin platform calls, put together.

#include <random>
#include <thread>

#include "checks.h"
#include "paths.h"
#include "platform/firewall.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/run.h"

namespace checks {

namespace {

#ifdef _WIN32

// On Windows the lookup goes through the platform call that skips the resolver's cache, so the
// answer comes from a query made now rather than from one remembered earlier.
platform::LookupOutcome lookup(const std::string& name) { return platform::lookup_bypassing_cache(name); }

std::optional<std::string> listing(const std::string& program) {
  const auto tasklist = platform::system_tool("tasklist.exe");
  if (!tasklist) return std::nullopt;
  // tasklist is filtered to the one image name and prints CSV with no header line. A tool that
  // cannot be found, or a run that fails, gives nothing, which the System contract reads as "the
  // listing could not be made".
  auto run = platform::run_captured(*tasklist, {"/FI", "IMAGENAME eq " + program, "/NH", "/FO", "CSV"});
  if (!run) return std::nullopt;
  return std::move(run->out);
}

#else

constexpr std::chrono::milliseconds kLookupLimit{2000};

// The resolver configuration in force; behind systemd's stub resolver, the
// one the stub itself uses.
std::string resolver_conf() {
  auto resolv = platform::read_file("/etc/resolv.conf");
  if (!resolv) return {};
  // The stub's address is parsed once by the same parser, so both sides of the comparison are
  // network-order values. When resolv.conf names that address first, the upstream file is used
  // instead; if the upstream file cannot be read, the stub's text is kept.
  static const auto stub = nameserver_of("nameserver 127.0.0.53");
  if (nameserver_of(*resolv) == stub)
    if (auto upstream = platform::read_file("/run/systemd/resolve/resolv.conf")) return std::move(*upstream);
  return std::move(*resolv);
}

// A query straight to the configured server, so that no local cache answers it.
platform::LookupOutcome lookup(const std::string& name) {
  const auto server = nameserver_of(resolver_conf());
  if (!server) return platform::LookupOutcome::Failed;
  std::random_device random;
  // A fresh random 16-bit id for each query; lookup_outcome counts a reply carrying any other id
  // as failed.
  const auto id = static_cast<std::uint16_t>(random());
  const auto reply = platform::udp_exchange(*server, lookup_request(id, name), kLookupLimit);
  if (!reply) return platform::LookupOutcome::Failed;
  return lookup_outcome(*reply, id);
}

// The program argument is not used here: every running program's name goes on its own line, and
// listing_shows does the matching afterwards.
std::optional<std::string> listing(const std::string&) {
  std::string out;
  for (const auto& name : platform::running_programs()) out += name + "\n";
  return out;
}

#endif

}  // namespace

System system(std::uint16_t relay_port) {
  System s;
  s.lookup = &lookup;
  s.sleep = [](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); };
  s.network = [] {
    auto facts = platform::network_facts();
#ifndef _WIN32
    // The resolver text is attached before apply_kernel_tables runs, because that call takes the
    // DNS server families of every adapter from it.
    facts.resolver_conf = resolver_conf();
#endif
    apply_kernel_tables(facts);
    return facts;
  };
  s.internet_settings = &platform::internet_settings;
  s.listing = &listing;
  s.firewall = []() -> std::optional<Result<platform::FirewallFacts>> {
    // No Windows firewall gives nothing, not an error, so firewall_check can tell that case apart
    // from a failed read.
    if (!platform::has_firewall()) return std::nullopt;
    return platform::read_firewall();
  };
  // If the executable path cannot be found, `program` stays empty.
  if (auto exe = platform::executable_path()) s.program = utf8_of(*exe);
  s.relay_port = relay_port;
  return s;
}

}  // namespace checks
