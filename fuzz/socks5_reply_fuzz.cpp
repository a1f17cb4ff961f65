// A proxy's reply to CONNECT, read the way the client reads it: exactly as
// many bytes as the reader asks for, until it has an answer.
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "socks5_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kLongestReply = 4 + 1 + 255 + 2;
  const std::span<const std::uint8_t> all(data, size);
  std::size_t have = 0;
  for (;;) {
    const socks5::ReplyStep step = socks5::read_reply(all.first(have));
    if (const auto* need = std::get_if<socks5::ReplyNeed>(&step)) {
      // Every request for more must make progress and stay bounded.
      if (need->total <= have || need->total > kLongestReply) __builtin_trap();
      if (need->total > size) break;
      have = need->total;
    } else if (const auto* done = std::get_if<socks5::ReplyDone>(&step)) {
      if (done->length != have) __builtin_trap();
      break;
    } else {
      if (const auto* refused = std::get_if<socks5::ReplyRefused>(&step)) {
        if (refused->code == 0 || socks5::reply_code_text(refused->code).empty()) __builtin_trap();
      }
      break;
    }
  }
  (void)socks5::read_reply(all);
  return 0;
}
