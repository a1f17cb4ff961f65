/*
 * Turns journal records and rule candidates into the single, newline-terminated lines the console
 * prints.
 */
#include "console.h"

#include <fmt/format.h>

#include "text.h"

std::string console_line(const JournalRecord& record) {
  return fmt::format("{:<7} {} {} {}\n", to_string(record.outcome), text::fit(record.process, 22),
                     text::fit_marked(record.destination, record.udp ? "UDP" : "", 45), record.error ? *record.error : record.rule);
}

std::string suggestion_line(const Candidate& candidate) {
  const std::uint32_t a = candidate.address;  // network byte order
  // The address is kept in network byte order, so its bytes in memory already run in dotted order
  // and b[0] is the first octet on any host.
  const auto* b = reinterpret_cast<const std::uint8_t*>(&a);
  const std::string target = candidate.host ? fmt::format("{}:{}", *candidate.host, candidate.port)
                                            : fmt::format("{}.{}.{}.{}:{}", b[0], b[1], b[2], b[3], candidate.port);
  return fmt::format("  {} · {} · попыток {}\n", target, candidate.process, candidate.attempts);
}
