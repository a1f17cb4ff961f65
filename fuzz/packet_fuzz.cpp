// Packets of any shape through the engine's checks and rewrites: nothing is
// read or written outside the bytes, a packet that parses can always be
// rewritten, the rewrite moves exactly the addresses and the port, and
// checksums that were right stay right.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "checksum.h"
#include "packet.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void rewrite(const std::vector<std::uint8_t>& original, const packet::Ipv4Tcp& tcp, bool reply, std::uint16_t port) {
  std::vector<std::uint8_t> p = original;
  const bool tcp_right = checksum::verify(p).tcp;
  check(reply ? packet::from_relay(p, tcp, port) : packet::to_relay(p, tcp, port));
  const auto after = packet::parse_ipv4_tcp(p);
  check(after.has_value());
  check(after->src_addr == tcp.dst_addr && after->dst_addr == tcp.src_addr);
  check(reply ? (after->src_port == port && after->dst_port == tcp.dst_port)
              : (after->src_port == tcp.src_port && after->dst_port == port));
  check(!tcp_right || checksum::verify(p).tcp);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> bytes(data, data + size);
  const std::uint16_t port = size >= 2 ? static_cast<std::uint16_t>(data[size - 1] << 8 | data[size - 2]) : 0;

  // A whole packet holds exactly its total length.
  if (packet::is_whole_ipv4(bytes)) check(bytes.size() == static_cast<std::size_t>(bytes[2] << 8 | bytes[3]));

  if (const auto tcp = packet::parse_ipv4_tcp(bytes)) {
    rewrite(bytes, *tcp, false, port);
    rewrite(bytes, *tcp, true, port);
  }
  if (const auto udp = packet::parse_ipv4_udp(bytes)) {
    const auto payload = packet::udp_payload(bytes, *udp);
    const std::vector<std::uint8_t> answer = payload ? std::vector<std::uint8_t>(payload->begin(), payload->end())
                                                     : std::vector<std::uint8_t>{};
    const auto reply = packet::dns_reply(bytes, *udp, answer);
    if (!reply.empty()) {
      const auto back = packet::parse_ipv4_udp(reply);
      check(back && back->src_port == udp->dst_port && back->dst_port == udp->src_port);
      check(back->src_addr == udp->dst_addr && back->dst_addr == udp->src_addr);
      const auto got = packet::udp_payload(reply, *back);
      check(got && std::equal(got->begin(), got->end(), answer.begin(), answer.end()));
    }
  }
  (void)packet::ipv6_tcp_source_port(bytes);
  (void)packet::is_local_or_special(size >= 4 ? static_cast<std::uint32_t>(data[0]) << 24 | data[1] << 16 | data[2] << 8 | data[3] : 0);
  return 0;
}
