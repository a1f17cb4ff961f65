/*
 * Reads a SOCKS5 CONNECT reply in steps: the caller calls read_reply again on the growing buffer
 * until it yields ReplyDone. Each ReplyNeed gives the total byte count to wait for, and
 * reply_code_text turns a refusal's code into a message.
 */
#include "socks5_reply.h"

namespace socks5 {

ReplyStep read_reply(std::span<const std::uint8_t> bytes) {
  constexpr std::size_t kHead = 4;
  constexpr std::size_t kPort = 2;
  // No outcome can be told before the code and address-type bytes have arrived.
  if (bytes.size() < kHead) return ReplyNeed{kHead};
  // Version and reserved byte are not checked: some servers get them wrong.
  if (bytes[1] != 0) return ReplyRefused{bytes[1]};
  std::size_t total = 0;
  switch (bytes[3]) {
    case kAddressIpv4:
      total = kHead + 4 + kPort;
      break;
    case kAddressIpv6:
      total = kHead + 16 + kPort;
      break;
    case kAddressName:
      // The name's length byte has to arrive before the total can be known, so only one more byte
      // is asked for.
      if (bytes.size() < kHead + 1) return ReplyNeed{kHead + 1};
      // The fifth byte is the name's length: a 10-byte name gives 4 + 1 + 10 + 2 = 17 bytes in
      // all, and an IPv4 reply gives 4 + 4 + 2 = 10.
      total = kHead + 1 + bytes[kHead] + kPort;
      break;
    default:
      return ReplyBadAddressType{bytes[3]};
  }
  if (bytes.size() < total) return ReplyNeed{total};
  return ReplyDone{total};
}

std::string_view reply_code_text(std::uint8_t code) {
  switch (code) {
    case 1: return "внутренняя ошибка прокси";
    case 2: return "соединение запрещено правилами прокси";
    case 3: return "сеть недоступна";
    case 4: return "узел недоступен";
    case 5: return "узел отказал в соединении";
    case 6: return "истекло время жизни пакета";
    case 7: return "команда не поддерживается";
    case 8: return "тип адреса не поддерживается";
    default: return "прокси вернул неизвестную ошибку";
  }
}

}  // namespace socks5
