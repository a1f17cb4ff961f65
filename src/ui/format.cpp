/*
 * Turns counters, durations and journal rows into the Russian texts the window shows, without
 * touching any state. Sizes use binary units and round down below a megabyte, and times round down
 * to whole units. host_part and tunnel_offer split "host:port" strings to decide which journal
 * rows may offer their host for the tunnel.
 */
#include "ui/format.h"

#include <algorithm>

#include "text.h"

#include <fmt/format.h>

#include "ipv4.h"

namespace ui {

std::string format_bytes(std::uint64_t bytes) {
  constexpr std::uint64_t kKib = 1024;
  constexpr std::uint64_t kMib = 1024 * 1024;
  if (bytes < kKib) return fmt::format("{} Б", bytes);
  // Integer division rounds down: 1536 bytes shows as "1 КБ".
  if (bytes < kMib) return fmt::format("{} КБ", bytes / kKib);
  // Here a fraction is kept to one decimal: 1572864 bytes shows as "1.5 МБ".
  return fmt::format("{:.1f} МБ", static_cast<double>(bytes) / static_cast<double>(kMib));
}

std::string format_rate(std::uint64_t bytes_per_second) { return format_bytes(bytes_per_second) + "/с"; }

std::string format_open_for(std::chrono::seconds open_for) {
  // A negative duration is clamped, so it shows as "0 с".
  const auto seconds = std::max<std::int64_t>(0, open_for.count());
  if (seconds < 60) return fmt::format("{} с", seconds);
  if (seconds < 3600) return fmt::format("{} мин", seconds / 60);
  // Hours, then the leftover minutes: 7500 s gives "2 ч 5 мин".
  return fmt::format("{} ч {} мин", seconds / 3600, seconds % 3600 / 60);
}

bool passes_filter(std::string_view filter, std::string_view process, std::string_view destination) {
  filter = text::trim(filter);
  if (filter.empty()) return true;
  // Only ASCII letters are lowered, so Cyrillic text matches only in the same case.
  const std::string wanted = text::ascii_lower(filter);
  return text::ascii_lower(process).find(wanted) != std::string::npos ||
         text::ascii_lower(destination).find(wanted) != std::string::npos;
}

std::string format_age(std::chrono::system_clock::time_point time,
                       std::chrono::system_clock::time_point now) {
  if (time > now) return "только что";
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - time).count();
  if (seconds < 60) return fmt::format("{} с", seconds);
  if (seconds < 3600) return fmt::format("{} мин", seconds / 60);
  return fmt::format("{} ч", seconds / 3600);
}

const char* issues_word(std::uint64_t n) {
  const std::uint64_t last = n % 10;
  const std::uint64_t last_two = n % 100;
  // 1, 21 and 101 take this form; 11 and 111 fall through to the last one.
  if (last == 1 && last_two != 11) return "замечание";
  // 2–4, 22–24 and 102 take this form; 12–14 and 112–114 fall through. 0, 5–20 and 25 give the
  // last form.
  if (last >= 2 && last <= 4 && (last_two < 12 || last_two > 14)) return "замечания";
  return "замечаний";
}

std::string session_totals(std::uint64_t sent, std::uint64_t received) {
  return fmt::format("за сеанс: отправлено {}  ·  получено {}", format_bytes(sent),
                     format_bytes(received));
}

std::string_view host_part(std::string_view destination) {
  // rfind splits at the last colon only: "a:b:80" gives "a:b", and "host" with no colon stays
  // whole.
  const auto colon = destination.rfind(':');
  return colon == std::string_view::npos ? destination : destination.substr(0, colon);
}

std::optional<std::string> tunnel_offer(const JournalRecord& record) {
  const std::string_view host = host_part(record.destination);
  // No offer for an empty host, a host that parses as IPv4, or a row whose outcome was already
  // Proxy.
  if (host.empty() || ipv4::parse(host) || record.outcome == Outcome::Proxy) return std::nullopt;
  return std::string(host);
}

}  // namespace ui
