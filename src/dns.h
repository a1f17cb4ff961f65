#pragma once
// DNS as the interception sees it: substitute addresses handed out for names
// that go through the proxy, names learned from real answers, and the reading
// and writing of DNS messages.
//
// Every IPv4 address here is a 32-bit value in network byte order, that is the
// four bytes as they stand on the wire, copied into the integer.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

using DnsClock = std::chrono::steady_clock;

namespace dns {

// 198.18.0.2 .. 198.19.255.254, as host-order numbers.
inline constexpr std::uint32_t kSubstituteFirst = 0xC6120002;
inline constexpr std::uint32_t kSubstituteLast = 0xC613FFFE;
inline constexpr std::uint32_t kSubstituteCount = kSubstituteLast - kSubstituteFirst + 1;  // 131069

// True for 198.18.0.2 to 198.19.255.254 inclusive (addr in network byte
// order, as the tables keep it); the one test used wherever
// a destination address is looked at.
bool is_substitute(std::uint32_t addr);

}  // namespace dns

// Parsed single-question query.
struct DnsQuery {
  std::string name;         // ASCII lower case, labels joined by ".", no trailing dot
  std::uint16_t qtype = 0;  // 1 = A, 28 = AAAA, ...
  std::size_t end = 0;      // offset just past QCLASS: header plus question
};

// One IPv4 address of an answer, tied to the name the client asked for.
struct DnsAddress {
  std::string name;
  std::uint32_t addr = 0;

  bool operator==(const DnsAddress&) const = default;
};

// Names sent through the proxy get an address from the substitute range; a
// later connection to that address leads back to the name. Entries live as
// long as the program; after the last address the range starts over and the
// name that held a reused address loses it.
class SubstituteTable {
 public:
  SubstituteTable() = default;
  SubstituteTable(const SubstituteTable&) = delete;
  SubstituteTable& operator=(const SubstituteTable&) = delete;

  // The address for the name (trailing dots dropped, ASCII lower case); a new
  // name takes the next address of the range.
  std::uint32_t assign(std::string_view name);

  // The name an address was handed out for, or nothing.
  std::optional<std::string> name_for(std::uint32_t addr) const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::uint32_t> by_name_;
  std::unordered_map<std::uint32_t, std::string> by_address_;
  std::uint32_t next_ = dns::kSubstituteFirst;  // host order
};

// Real addresses seen in DNS answers, with the name that was asked for; each
// answers for 900 seconds after it was learned.
class LearnedNames {
 public:
  static constexpr std::chrono::seconds kLifetime{900};

  // `now` is the monotonic clock the table reads; tests pass their own.
  explicit LearnedNames(std::function<DnsClock::time_point()> now = &DnsClock::now);
  LearnedNames(const LearnedNames&) = delete;
  LearnedNames& operator=(const LearnedNames&) = delete;

  // Stores or replaces the name for the address, stamped now.
  void learn(std::uint32_t addr, std::string name);

  // The name while younger than 900 s (or stamped after now), else nothing.
  std::optional<std::string> name_of(std::uint32_t addr) const;

  // Removes entries aged 900 s or more.
  void purge();

  std::size_t size() const;

 private:
  struct Entry {
    std::string name;
    DnsClock::time_point stamp;
  };
  std::function<DnsClock::time_point()> now_;
  mutable std::mutex mu_;
  std::unordered_map<std::uint32_t, Entry> map_;
};

namespace dns {

// A client's query with exactly one question of class IN whose name has plain
// labels only (no compression); nothing for anything else.
std::optional<DnsQuery> parse_query(std::span<const std::uint8_t> message);

// Every A record of a response, each tied to the first question's name (so an
// answer through aliases still names what was asked). Empty for a message that
// is not a response or whose questions cannot be read; records after one that
// cannot be read are dropped.
std::vector<DnsAddress> parse_answers(std::span<const std::uint8_t> message);

// The reply to `query` with one A record for `addr`, TTL 5 s. Whatever followed
// the question in the query is dropped. Empty when `q` does not fit the bytes.
std::vector<std::uint8_t> build_a_answer(std::span<const std::uint8_t> query, const DnsQuery& q,
                                         std::uint32_t addr);

// The reply to `query` with no records (for AAAA of a proxied name).
std::vector<std::uint8_t> build_empty_answer(std::span<const std::uint8_t> query, const DnsQuery& q);

}  // namespace dns
