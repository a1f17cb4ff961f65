/*
 * Gathers facts about the machine's network for diagnosis. These are the adapters with their
 * addresses, gateways and DNS servers, the interface Windows would route a public IPv4 address
 * through, a DNS lookup that skips the resolver cache, a single UDP exchange with a DNS server,
 * the current user's proxy settings, and the names of running programs. Each function stands on
 * its own and shares only the constants and helpers above it.
 */
#include "platform/network_facts.h"

// winsock2 before windows.h, then the IP helper and DNS headers.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <windns.h>
#include <tlhelp32.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "platform/win32/registry.h"
#include "platform/win32/wide.h"

namespace platform {

namespace {

// GetAdaptersAddresses writes the size it needs into size when the buffer is short, and the loop
// retries with that size. Three calls leave room for adapters that appear between calls. If every
// call fails, the adapter list stays empty.
constexpr ULONG kFirstBuffer = 32768;
constexpr int kMostCalls = 3;

// A null pointer, or text that cannot be converted, gives an empty string.
std::string narrow(const wchar_t* s) {
  if (!s) return {};
  return wide::to_utf8(s).value_or(std::string());
}

const wchar_t* const kInternetSettingsKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// Gives nullopt when the value is missing or its text cannot be converted to UTF-8.
std::optional<std::string> registry_string(const wchar_t* value) {
  const auto text = registry::text_value(HKEY_CURRENT_USER, kInternetSettingsKey, value);
  if (!text) return std::nullopt;
  return wide::to_utf8(*text);
}

}  // namespace

NetworkFacts network_facts() {
  NetworkFacts facts;
  const ULONG flags = GAA_FLAG_INCLUDE_GATEWAYS | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_ANYCAST;
  ULONG size = kFirstBuffer;
  std::string buffer;
  ULONG status = ERROR_BUFFER_OVERFLOW;
  for (int call = 0; call < kMostCalls && status == ERROR_BUFFER_OVERFLOW; ++call) {
    buffer.assign(size, '\0');
    status = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                                  reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (status == NO_ERROR) {
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a; a = a->Next) {
      AdapterInfo info;
      info.friendly_name = narrow(a->FriendlyName);
      info.description = narrow(a->Description);
      info.index = a->IfIndex;
      info.if_type = a->IfType;
      info.up = a->OperStatus == IfOperStatusUp;
      info.ipv6_enabled = a->Ipv6Enabled != 0;
      // One IPv4 gateway is enough to set ipv4_gateway.
      for (auto* g = a->FirstGatewayAddress; g; g = g->Next)
        if (g->Address.lpSockaddr && g->Address.lpSockaddr->sa_family == AF_INET) info.ipv4_gateway = true;
      // Every IPv6 unicast address is copied as its 16 raw bytes, link-local ones included.
      for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
        if (!u->Address.lpSockaddr || u->Address.lpSockaddr->sa_family != AF_INET6) continue;
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(u->Address.lpSockaddr);
        std::array<std::uint8_t, 16> addr{};
        std::memcpy(addr.data(), &in6->sin6_addr, 16);
        info.ipv6_addresses.push_back(addr);
      }
      for (auto* d = a->FirstDnsServerAddress; d; d = d->Next) {
        const sockaddr* server = d->Address.lpSockaddr;
        if (!server) continue;
        if (server->sa_family == AF_INET) info.dns_ipv4 = true;
        if (server->sa_family != AF_INET6) continue;
        // fec0:0:0:ffff::1 to ::3 are what Windows lists where no IPv6 server was set.
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(server);
        // This tests the top ten bits against fec0::/10. For fec0, the second byte is 0xc0, and
        // 0xc0 & 0xc0 == 0xc0, so the server is ignored. For fe80, 0x80 & 0xc0 == 0x80, so it
        // counts. Any fec0::/10 server is skipped, not only the three listed.
        const bool site_local = in6->sin6_addr.s6_addr[0] == 0xfe && (in6->sin6_addr.s6_addr[1] & 0xc0) == 0xc0;
        if (!site_local) info.dns_ipv6 = true;
      }
      facts.adapters.push_back(std::move(info));
    }
  }
  // This is only a routing lookup and sends nothing. best_index is set only when the lookup
  // succeeds.
  DWORD best = 0;
  IN_ADDR probe{};
  probe.S_un.S_un_b = {1, 1, 1, 1};
  if (GetBestInterface(probe.S_un.S_addr, &best) == NO_ERROR) facts.best_index = best;
  return facts;
}

// Asks for an A record and skips the resolver cache. The record list is freed whatever the status.
// Only a name error maps to NoSuchName; any other error code is Failed.
LookupOutcome lookup_bypassing_cache(const std::string& name) {
  const std::wstring wide_name = wide::from_utf8(name);
  PDNS_RECORD records = nullptr;
  const DNS_STATUS status =
      DnsQuery_W(wide_name.c_str(), DNS_TYPE_A, DNS_QUERY_BYPASS_CACHE, nullptr, &records, nullptr);
  if (records) DnsRecordListFree(records, DnsFreeRecordList);
  if (status == 0) return LookupOutcome::Answered;
  if (status == DNS_ERROR_RCODE_NAME_ERROR) return LookupOutcome::NoSuchName;
  return LookupOutcome::Failed;
}

// server is an IPv4 address in network byte order, stored as given. Each call pairs its own
// WSAStartup with WSACleanup. Connecting the UDP socket fixes the peer, so only datagrams from
// that server are received. A short send counts as failure. Only one datagram of up to 4096 bytes
// is awaited within limit, and a reply that does not fit gives no result.
std::optional<std::string> udp_exchange(std::uint32_t server, const std::string& request,
                                        std::chrono::milliseconds limit) {
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return std::nullopt;
  std::optional<std::string> reply;
  const SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s != INVALID_SOCKET) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(53);
    to.sin_addr.s_addr = server;
    if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
        send(s, request.data(), static_cast<int>(request.size()), 0) == static_cast<int>(request.size())) {
      WSAPOLLFD p{};
      p.fd = s;
      p.events = POLLRDNORM;
      if (WSAPoll(&p, 1, static_cast<INT>(limit.count())) == 1) {
        char buffer[4096];
        const int n = recv(s, buffer, sizeof buffer, 0);
        if (n > 0) reply.emplace(buffer, static_cast<std::size_t>(n));
      }
    }
    closesocket(s);
  }
  WSACleanup();
  return reply;
}

// proxy_enable is set only when a DWORD value exists. The two text values stay nullopt when they
// are absent.
InternetSettings internet_settings() {
  InternetSettings s;
  DWORD enable = 0;
  DWORD bytes = sizeof enable;
  if (RegGetValueW(HKEY_CURRENT_USER, kInternetSettingsKey, L"ProxyEnable", RRF_RT_REG_DWORD, nullptr, &enable,
                   &bytes) == ERROR_SUCCESS)
    s.proxy_enable = enable;
  s.proxy_server = registry_string(L"ProxyServer");
  s.auto_config_url = registry_string(L"AutoConfigURL");
  return s;
}

// Returns the executable file names from a snapshot of processes, or an empty list when the
// snapshot cannot be taken.
std::vector<std::string> running_programs() {
  std::vector<std::string> names;
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return names;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
    names.push_back(narrow(entry.szExeFile));
  CloseHandle(snapshot);
  return names;
}

}  // namespace platform
