#include "sni.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

#include "byte_reader.h"
#include "text.h"

namespace sni {

namespace {

using Bytes = std::span<const std::uint8_t>;

constexpr std::uint8_t kHandshakeRecord = 22;
constexpr std::uint8_t kClientHello = 1;
constexpr std::size_t kRecordHeader = 5;
// Handshake header, version, random and the session id length byte.
constexpr std::size_t kShortestHello = 4 + 2 + 32 + 1;
constexpr std::uint16_t kServerNameExtension = 0;
constexpr std::uint8_t kHostName = 0;
// Past this much without the end of the headers it is not worth waiting.
constexpr std::size_t kHttpHeaderLimit = 16384;

std::string_view as_text(Bytes bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A name with control characters is no host name; let through, it could
// forge lines in the log and the journal.
bool has_control_characters(std::string_view name) {
  return std::any_of(name.begin(), name.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

Answer host_from(std::string_view name) {
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || has_control_characters(name)) return NoHost{};
  return Host{text::ascii_lower(name)};
}

// Entries of the server_name extension; the first usable host name wins.
Answer server_name(Bytes data) {
  ByteReader reader(data);
  const auto list_length = reader.u16be();
  if (!list_length) return NoHost{};
  ByteReader list(*reader.bytes(std::min<std::size_t>(*list_length, reader.remaining())));
  while (!list.at_end()) {
    const auto type = list.u8();
    const auto length = list.u16be();
    if (!type || !length) break;
    const auto name = list.bytes(*length);
    if (!name) break;
    if (*type != kHostName) continue;
    const std::string_view text = as_text(*name);
    if (!text::is_valid_utf8(text)) continue;
    if (auto answer = host_from(text); std::holds_alternative<Host>(answer)) return answer;
  }
  return NoHost{};
}

Answer client_hello(Bytes bytes) {
  if (bytes.size() < kRecordHeader) return NeedMore{};
  const std::size_t record_length = (std::size_t{bytes[3]} << 8) | bytes[4];
  if (record_length == 0 || bytes.size() < kRecordHeader + record_length) return NeedMore{};
  if (bytes[kRecordHeader] != kClientHello) return NoHost{};
  if (record_length < kShortestHello) return NeedMore{};

  // Only the first record is looked at.
  ByteReader hello(bytes.subspan(kRecordHeader, record_length));
  hello.skip(4 + 2 + 32);
  const auto session_id = hello.u8();
  if (!session_id || !hello.skip(*session_id)) return NeedMore{};
  const auto suites = hello.u16be();
  if (!suites || !hello.skip(*suites)) return NeedMore{};
  const auto compression = hello.u8();
  if (!compression || !hello.skip(*compression)) return NeedMore{};
  // A hello that ends here has no extensions at all, hence no name.
  if (hello.at_end()) return NoHost{};
  const auto extensions_length = hello.u16be();
  if (!extensions_length) return NeedMore{};
  const auto extensions = hello.bytes(*extensions_length);
  if (!extensions) return NeedMore{};

  ByteReader walk(*extensions);
  while (walk.remaining() >= 4) {
    const std::uint16_t type = *walk.u16be();
    const std::uint16_t length = *walk.u16be();
    const auto data = walk.bytes(length);
    if (!data) return NeedMore{};
    if (type == kServerNameExtension) return server_name(*data);
  }
  return NoHost{};
}

bool starts_like_http(Bytes bytes) {
  static constexpr std::array<std::string_view, 8> kMethods{"GET ", "POST", "HEAD", "PUT ",
                                                            "DELE", "OPTI", "PATC", "CONN"};
  const std::string_view head = as_text(bytes.first(4));
  return std::find(kMethods.begin(), kMethods.end(), head) != kMethods.end();
}

// The host of a Host value: the address between the brackets of "[v6]" or
// "[v6]:port", else the text before the first ":" (the port dropped); empty
// when brackets are not closed or something other than a port follows them.
std::string_view host_of(std::string_view value) {
  if (value.empty() || value.front() != '[') return value.substr(0, value.find(':'));
  const std::size_t close = value.find(']');
  if (close == std::string_view::npos) return {};
  const std::string_view after = value.substr(close + 1);
  if (!after.empty() && after.front() != ':') return {};
  return value.substr(1, close - 1);
}

Answer http_host(Bytes bytes) {
  if (bytes.size() < 4 || !starts_like_http(bytes)) return NoHost{};
  const std::string_view all = as_text(bytes);
  const std::size_t end = all.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    if (bytes.size() <= kHttpHeaderLimit) return NeedMore{};
    return NoHost{};
  }
  std::string_view block = all.substr(0, end + 4);
  while (!block.empty()) {
    const std::size_t lf = block.find('\n');
    std::string_view line = block.substr(0, lf);
    block.remove_prefix(lf == std::string_view::npos ? block.size() : lf + 1);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() <= 5 || text::ascii_lower(line.substr(0, 5)) != "host:") continue;
    const std::string value = text::lossy_utf8(line.substr(5));
    const std::string_view name = host_of(text::trim(value));
    if (!name.empty() && !has_control_characters(name)) return Host{text::ascii_lower(name)};
  }
  return NoHost{};
}

}  // namespace

Answer parse(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return NeedMore{};
  if (bytes[0] == kHandshakeRecord) return client_hello(bytes);
  return http_host(bytes);
}

}  // namespace sni
