/*
 * Reads client DNS queries and server responses, builds replies, and keeps the two address tables
 * the interception consults. parse_query accepts a single plain-label IN question and records
 * where it ends. The reply builders copy the query up to that point and turn the copy into a
 * response. SubstituteTable hands out range addresses in turn, and LearnedNames stamps answered
 * addresses with its clock; each guards its maps with its own mutex.
 */
#include "dns.h"

#include <array>
#include <cstring>

#include "byte_order.h"
#include "byte_reader.h"
#include "ipv4.h"
#include "text.h"

namespace {

constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kMaxNameBytes = 253;
constexpr int kMaxPointers = 16;
constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kClassIn = 1;
constexpr std::uint32_t kSubstituteTtl = 5;

struct NameRead {
  std::string name;
  std::size_t end = 0;  // reading position after the name
};

// Reads a domain name at `pos`. Queries must use plain labels of 1..63 bytes;
// answers may use compression pointers, at most kMaxPointers per name.
std::optional<NameRead> read_name(std::span<const std::uint8_t> message, std::size_t pos, bool allow_pointers) {
  ByteReader r(message);
  if (!r.seek(pos)) return std::nullopt;
  NameRead out;
  bool jumped = false;
  int pointers = 0;
  for (;;) {
    const auto len = r.u8();
    if (!len) return std::nullopt;
    if (*len == 0) break;
    // A length byte with both top bits set is a compression pointer: its low six bits and the next
    // byte form an offset from the message start, so 0xC0 0x0C jumps to offset 12.
    if (allow_pointers && *len >= 0xC0) {
      const auto low = r.u8();
      if (!low) return std::nullopt;
      // Capping the jumps ends a pointer loop, such as a pointer to itself, instead of reading
      // forever.
      if (++pointers > kMaxPointers) return std::nullopt;
      // The name ends in the message just after the first pointer's two bytes, and later jumps
      // must not move that position.
      if (!jumped) {
        out.end = r.pos();
        jumped = true;
      }
      if (!r.seek((std::size_t{*len & 0x3Fu} << 8) | *low)) return std::nullopt;
      continue;
    }
    // In a query, lengths 64..255 are refused; with pointers allowed, values below 0xC0 are read
    // as plain label lengths.
    if (!allow_pointers && *len > 63) return std::nullopt;
    const auto label = r.bytes(*len);
    if (!label) return std::nullopt;
    if (!out.name.empty()) out.name.push_back('.');
    out.name += text::lossy_utf8(std::string_view(reinterpret_cast<const char*>(label->data()), label->size()));
    if (out.name.size() > kMaxNameBytes) return std::nullopt;
  }
  if (!jumped) out.end = r.pos();
  // Lower case makes every table key and comparison ignore ASCII case.
  out.name = text::ascii_lower(out.name);
  return out;
}

// Header and question of the query, turned into a response header.
std::vector<std::uint8_t> response_head(std::span<const std::uint8_t> query, const DnsQuery& q,
                                        std::uint16_t answers) {
  // q.end must lie past the header and inside the query; otherwise the empty vector tells callers
  // that no reply can be built.
  if (q.end < kHeaderSize || q.end > query.size()) return {};
  std::vector<std::uint8_t> out(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(q.end));
  // Only bit 0x01 (RD) of the query's byte 2 survives, so the reply has opcode 0, AA and TC clear,
  // and QR set.
  out[2] = static_cast<std::uint8_t>(0x80 | (query[2] & 0x01));  // QR, RD copied
  out[3] = 0x80;                                                  // RA, no error
  byte_order::store_be16(out, 6, answers);
  // NSCOUNT and ARCOUNT are zeroed because the copy stops at q.end, which drops any authority or
  // additional records; QDCOUNT stays 1.
  byte_order::store_be16(out, 8, 0);
  byte_order::store_be16(out, 10, 0);
  return out;
}

}  // namespace

namespace dns {

bool is_substitute(std::uint32_t addr) { return ipv4::to_host(addr) - kSubstituteFirst < kSubstituteCount; }

std::optional<DnsQuery> parse_query(std::span<const std::uint8_t> message) {
  if (message.size() < kHeaderSize) return std::nullopt;
  if (message[2] & 0x80) return std::nullopt;  // a response
  // QDCOUNT must be exactly 1.
  if (byte_order::load_be16(message, 4) != 1) return std::nullopt;
  auto name = read_name(message, kHeaderSize, false);
  if (!name) return std::nullopt;
  ByteReader r(message, name->end);
  const auto qtype = r.u16be();
  const auto qclass = r.u16be();
  if (!qtype || !qclass || *qclass != kClassIn) return std::nullopt;
  return DnsQuery{std::move(name->name), *qtype, r.pos()};
}

std::vector<DnsAddress> parse_answers(std::span<const std::uint8_t> message) {
  std::vector<DnsAddress> out;
  if (message.size() < kHeaderSize) return out;
  // The QR bit must be set, marking a response.
  if (!(message[2] & 0x80)) return out;
  const std::uint16_t questions = byte_order::load_be16(message, 4);
  const std::uint16_t answers = byte_order::load_be16(message, 6);
  if (answers == 0) return out;

  std::string asked;
  std::size_t pos = kHeaderSize;
  // Every question is stepped over to find where the answers start, but only the first one's name
  // is kept.
  for (std::uint16_t i = 0; i < questions; ++i) {
    auto name = read_name(message, pos, true);
    if (!name) return out;
    ByteReader r(message, name->end);
    if (!r.skip(4)) return out;  // QTYPE, QCLASS
    if (i == 0) asked = std::move(name->name);
    pos = r.pos();
  }

  for (std::uint16_t i = 0; i < answers; ++i) {
    const auto owner = read_name(message, pos, true);
    if (!owner) break;
    ByteReader r(message, owner->end);
    const auto type = r.u16be();
    // A short read at any field leaves a nullopt that ends the loop, keeping the addresses already
    // collected.
    const bool fixed = type && r.skip(2 + 4);  // CLASS, TTL
    const auto length = fixed ? r.u16be() : std::nullopt;
    const auto data = length ? r.bytes(*length) : std::nullopt;
    if (!data) break;
    // CNAME and other records are skipped by their length; the four A bytes are copied unchanged,
    // so the address stays in network order.
    if (*type == kTypeA && data->size() == 4) {
      std::uint32_t addr;
      std::memcpy(&addr, data->data(), 4);
      out.push_back({asked, addr});
    }
    pos = r.pos();
  }
  return out;
}

std::vector<std::uint8_t> build_a_answer(std::span<const std::uint8_t> query, const DnsQuery& q,
                                         std::uint32_t addr) {
  auto out = response_head(query, q, 1);
  if (out.empty()) return out;
  const std::uint8_t record[] = {
      0xC0, 0x0C,  // name: the question's, at offset 12
      0x00, 0x01,  // A
      0x00, 0x01,  // IN
      static_cast<std::uint8_t>(kSubstituteTtl >> 24), static_cast<std::uint8_t>(kSubstituteTtl >> 16),
      static_cast<std::uint8_t>(kSubstituteTtl >> 8), static_cast<std::uint8_t>(kSubstituteTtl),
      0x00, 0x04,  // data length
  };
  out.insert(out.end(), std::begin(record), std::end(record));
  // addr is already in network order, so its bytes are appended as they lie in memory.
  const auto* a = reinterpret_cast<const std::uint8_t*>(&addr);
  out.insert(out.end(), a, a + 4);
  return out;
}

std::vector<std::uint8_t> build_empty_answer(std::span<const std::uint8_t> query, const DnsQuery& q) {
  return response_head(query, q, 0);
}

}  // namespace dns

std::uint32_t SubstituteTable::assign(std::string_view name) {
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  const std::string key = text::ascii_lower(name);

  std::lock_guard lock(mu_);
  if (auto it = by_name_.find(key); it != by_name_.end()) return it->second;

  const std::uint32_t addr = ipv4::to_network(next_);
  next_ = next_ < dns::kSubstituteLast ? next_ + 1 : dns::kSubstituteFirst;

  // try_emplace keeps an existing entry, so fresh is false exactly when the address already
  // belongs to an earlier name.
  auto [slot, fresh] = by_address_.try_emplace(addr, key);
  if (!fresh) {
    // The range came round: the name that held this address loses it.
    by_name_.erase(slot->second);
    slot->second = key;
  }
  by_name_.emplace(std::move(key), addr);
  return addr;
}

std::optional<std::string> SubstituteTable::name_for(std::uint32_t addr) const {
  std::lock_guard lock(mu_);
  if (auto it = by_address_.find(addr); it != by_address_.end()) return it->second;
  return std::nullopt;
}

LearnedNames::LearnedNames(std::function<DnsClock::time_point()> now) : now_(std::move(now)) {}

void LearnedNames::learn(std::uint32_t addr, std::string name) {
  const auto now = now_();
  std::lock_guard lock(mu_);
  // A later answer for the same address replaces its name and restarts its 900 s.
  map_.insert_or_assign(addr, Entry{std::move(name), now});
}

std::optional<std::string> LearnedNames::name_of(std::uint32_t addr) const {
  const auto now = now_();
  std::lock_guard lock(mu_);
  const auto it = map_.find(addr);
  if (it == map_.end()) return std::nullopt;
  // An expired entry reads as absent but stays in the map until purge; one stamped after now is
  // kept.
  if (it->second.stamp <= now && now - it->second.stamp >= kLifetime) return std::nullopt;
  return it->second.name;
}

void LearnedNames::purge() {
  const auto now = now_();
  std::lock_guard lock(mu_);
  std::erase_if(map_, [&](const auto& kv) { return kv.second.stamp <= now && now - kv.second.stamp >= kLifetime; });
}

std::size_t LearnedNames::size() const {
  std::lock_guard lock(mu_);
  // Counts expired entries that purge has not yet removed.
  return map_.size();
}
