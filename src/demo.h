#pragma once
// Demonstration data for the window's preview: nine finished connections of
// the last minutes and one destination that did not answer directly.

#include <array>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "stats.h"

class SharedState;

namespace demo {

struct Record {
  std::chrono::seconds age;
  std::string_view process;
  std::string_view destination;  // "host:port"
  std::string_view rule;
  Outcome outcome;
  std::uint64_t volume;  // bytes both ways
  bool udp = false;      // a UDP flow (the remote desktop's media)
};

// Oldest first.
inline constexpr std::array<Record, 9> kRecords{{
    {std::chrono::seconds(130), "updater.exe", "telemetry.vendorsoft.example:443", "Запрет телеметрии",
     Outcome::Blocked, 0},
    {std::chrono::seconds(95), "chrome.exe", "wiki.partner-company.example:443", "по умолчанию: напрямую",
     Outcome::Failed, 0},
    {std::chrono::seconds(74), "explorer.exe", "files.corp.example:445", "Файловый сервер", Outcome::Proxy,
     44000000},
    {std::chrono::seconds(51), "svchost.exe", "download.windowsupdate.example:443", "Обновления Windows",
     Outcome::Direct, 12800000},
    {std::chrono::seconds(38), "chrome.exe", "online.bank-client.example:443", "Банк-клиент", Outcome::Direct,
     140000},
    {std::chrono::seconds(22), "mstsc.exe", "rdp.corp.example:3389", "Удалённый рабочий стол", Outcome::Proxy,
     5200000, true},
    {std::chrono::seconds(15), "OUTLOOK.EXE", "mail.public-mail.example:443", "Мессенджеры и почта",
     Outcome::Direct, 310000},
    {std::chrono::seconds(9), "chrome.exe", "portal.corp.example:443", "Офисная сеть", Outcome::Proxy, 860000},
    {std::chrono::seconds(4), "1cv8c.exe", "accounting.corp.example:1541", "1С:Предприятие", Outcome::Proxy,
     2400000},
}};

// The destination that got no answer: the partner wiki's host.
inline constexpr std::string_view kUnansweredHost = "wiki.partner-company.example";
inline constexpr std::array<std::uint8_t, 4> kUnansweredAddress{203, 0, 113, 40};
inline constexpr std::uint16_t kUnansweredPort = 443;
inline constexpr std::string_view kUnansweredProcess = "chrome.exe";
inline constexpr int kUnansweredReports = 3;

// Pushes the records (each stamped `now` minus its age, sent = volume / 8,
// received = the rest), reports the unanswered destination three times and
// marks the outbound as answering.
void fill(SharedState& state, std::chrono::system_clock::time_point now);

}  // namespace demo
