/*
 * Loads the preview's fixed connection table and its unanswered destination into the shared state,
 * one journal record per table entry.
 */
#include "demo.h"

#include <cstring>
#include <string>

#include "state.h"

namespace demo {

namespace {

// Network byte order, as the suggestion store keeps addresses.
std::uint32_t network_order(const std::array<std::uint8_t, 4>& octets) {
  std::uint32_t value = 0;
  // Copies the octets in their written order, so the first octet stays the first byte: network
  // order on any host.
  std::memcpy(&value, octets.data(), sizeof value);
  return value;
}

}  // namespace

void fill(SharedState& state, std::chrono::system_clock::time_point now) {
  for (const Record& r : kRecords) {
    JournalRecord record;
    record.process = std::string(r.process);
    record.destination = std::string(r.destination);
    record.rule = std::string(r.rule);
    record.time = now - r.age;
    // The remainder of the division goes to received, so the two always sum to volume: 44000000
    // gives 5500000 sent and 38500000 received.
    record.bytes_sent = r.volume / 8;
    record.bytes_received = r.volume - r.volume / 8;
    record.outcome = r.outcome;
    record.udp = r.udp;
    state.journal.push(std::move(record));
  }
  for (int i = 0; i < kUnansweredReports; ++i)
    state.suggestions.record_candidate(network_order(kUnansweredAddress), kUnansweredPort,
                                       std::string(kUnansweredHost), std::string(kUnansweredProcess));
  state.set_outbound_alive(true);
}

}  // namespace demo
