// The Linux side of the DNS check's lookup against a real server: dnsmasq on
// a loopback address of its own, port 53 (root only).

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "checks.h"
#include "platform/network_facts.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using platform::LookupOutcome;

std::uint32_t address(const std::string& dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted.c_str(), &a);
  return a.s_addr;
}

LookupOutcome lookup(std::uint32_t server, const std::string& name, std::chrono::milliseconds limit = 2000ms) {
  constexpr std::uint16_t kId = 0x5151;
  const auto reply = platform::udp_exchange(server, checks::lookup_request(kId, name), limit);
  if (!reply) return LookupOutcome::Failed;
  return checks::lookup_outcome(*reply, kId);
}

class Dnsmasq : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "port 53 needs root";
    // A loopback address of our own, so that tests running side by side do not meet.
    listen_ = "127.0.53." + std::to_string(10 + getpid() % 240);
    std::vector<std::string> args{"dnsmasq",        "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
                                  "--no-hosts",     "--bind-interfaces",    "--listen-address=" + listen_,
                                  "--port=53",      "--pid-file",           "--address=/www.example.com/203.0.113.1",
                                  "--address=/nx.test/"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawnp(&pid_, "dnsmasq", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(rc, 0) << "dnsmasq did not start";
    for (int i = 0; i < 50 && lookup(address(listen_), "www.example.com", 100ms) != LookupOutcome::Answered; ++i)
      std::this_thread::sleep_for(50ms);
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

  std::string listen_;
  pid_t pid_ = -1;
};

TEST_F(Dnsmasq, AnswersNoSuchNameAndSilence) {
  const std::uint32_t server = address(listen_);
  EXPECT_EQ(lookup(server, "www.example.com"), LookupOutcome::Answered);
  EXPECT_EQ(lookup(server, "WWW.Example.COM"), LookupOutcome::Answered);
  EXPECT_EQ(lookup(server, "host.nx.test"), LookupOutcome::NoSuchName);
  // dnsmasq without upstream servers refuses other names: not an answer.
  EXPECT_EQ(lookup(server, "elsewhere.example.org"), LookupOutcome::Failed);
  // Nobody on that address: no reply at all.
  EXPECT_EQ(lookup(address("127.0.53.1"), "www.example.com", 300ms), LookupOutcome::Failed);
}

}  // namespace
