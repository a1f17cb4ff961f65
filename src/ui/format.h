#pragma once
// Texts the window shows for numbers, ages and journal rows. Pure.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "stats.h"

namespace ui {

// "{} Б" under 1024 bytes, "{} КБ" (rounded down) under 1048576, else
// "{:.1} МБ".
std::string format_bytes(std::uint64_t bytes);

// How long ago `time` was: "{} с" under a minute, "{} мин" under an hour,
// "{} ч" after that, all rounded down; "только что" for a time after `now`.
std::string format_age(std::chrono::system_clock::time_point time,
                       std::chrono::system_clock::time_point now);

// A speed: format_bytes of the bytes a second, then "/с".
std::string format_rate(std::uint64_t bytes_per_second);

// How long a connection has been open: "{} с" under a minute, "{} мин"
// under an hour, "{} ч {} мин" after that.
std::string format_open_for(std::chrono::seconds open_for);

// True when the filter (trimmed, compared ignoring ASCII case) is empty or
// found in the program or the destination.
bool passes_filter(std::string_view filter, std::string_view process, std::string_view destination);

// "замечание", "замечания" or "замечаний", as Russian wants it after n.
const char* issues_word(std::uint64_t n);

// "за сеанс: отправлено {}  ·  получено {}".
std::string session_totals(std::uint64_t sent, std::uint64_t received);

// The text before the last ":" of "host:port" (all of it without one).
std::string_view host_part(std::string_view destination);

// The host a journal row offers to send into the tunnel: its host part, when
// that is a name (not empty, not an IPv4 address) and the row did not go
// through the tunnel already.
std::optional<std::string> tunnel_offer(const JournalRecord& record);

}  // namespace ui
