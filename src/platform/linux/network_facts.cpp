#include "platform/network_facts.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/proxy_setting.h"

namespace platform {

namespace {

std::string read_small(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string out;
  char buffer[4096];
  // Kernel tables are small; a bound keeps a strange one from growing without end.
  while (in && out.size() < (1u << 20)) {
    in.read(buffer, sizeof buffer);
    out.append(buffer, static_cast<std::size_t>(in.gcount()));
  }
  return out;
}

std::string first_line(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// The interface's kind as sysfs tells it (wireguard, wlan, bridge, tun, ...),
// as its description: "wg0 (wireguard)".
std::string description_of(const std::string& name) {
  const std::filesystem::path dir = std::filesystem::path("/sys/class/net") / name;
  std::string kind;
  std::ifstream uevent(dir / "uevent");
  for (std::string line; std::getline(uevent, line);)
    if (line.rfind("DEVTYPE=", 0) == 0) kind = line.substr(8);
  std::error_code ec;
  if (kind.empty() && std::filesystem::exists(dir / "tun_flags", ec)) kind = "tun";
  return kind.empty() ? name : name + " (" + kind + ")";
}

}  // namespace

NetworkFacts network_facts() {
  NetworkFacts facts;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return facts;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_name) continue;
    const std::string name = i->ifa_name;
    const auto known = std::find_if(facts.adapters.begin(), facts.adapters.end(),
                                    [&](const AdapterInfo& a) { return a.friendly_name == name; });
    if (known != facts.adapters.end()) continue;
    AdapterInfo a;
    a.friendly_name = name;
    a.description = description_of(name);
    a.index = if_nametoindex(name.c_str());
    a.if_type = (i->ifa_flags & IFF_LOOPBACK) ? kSoftwareLoopback : 0;
    a.up = (i->ifa_flags & IFF_UP) && (i->ifa_flags & IFF_RUNNING);
    a.ipv6_enabled = first_line(std::filesystem::path("/proc/sys/net/ipv6/conf") / name / "disable_ipv6") == "0";
    facts.adapters.push_back(std::move(a));
  }
  freeifaddrs(list);
  facts.route_table = read_small("/proc/net/route");
  facts.ipv6_table = read_small("/proc/net/if_inet6");
  return facts;
}

std::optional<std::string> udp_exchange(std::uint32_t server, const std::string& request,
                                        std::chrono::milliseconds limit) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  to.sin_addr.s_addr = server;
  std::optional<std::string> reply;
  // connect: only datagrams from the server come back.
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size())) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) == 1) {
      char buffer[4096];
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) reply.emplace(buffer, static_cast<std::size_t>(n));
    }
  }
  close(fd);
  return reply;
}

// The desktop has no registry: a proxy set in the environment stands for a
// switched-on system proxy; there is no script address.
InternetSettings internet_settings() {
  InternetSettings s;
  const auto text = proxy_setting_text();
  s.proxy_enable = text ? 1u : 0u;
  if (text && !text->values.empty()) s.proxy_server = text->values.front();
  return s;
}

std::vector<std::string> running_programs() {
  std::vector<std::string> names;
  DIR* proc = opendir("/proc");
  if (!proc) return names;
  while (const dirent* entry = readdir(proc)) {
    const std::string pid = entry->d_name;
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink(std::filesystem::path("/proc") / pid / "exe", ec);
    if (!ec) names.push_back(exe.filename().string());
    // The command name as well: a Windows program under Wine shows its own
    // name only there, and another user's process shows nothing else.
    const std::string comm = first_line(std::filesystem::path("/proc") / pid / "comm");
    if (!comm.empty()) names.push_back(comm);
  }
  closedir(proc);
  return names;
}

}  // namespace platform
