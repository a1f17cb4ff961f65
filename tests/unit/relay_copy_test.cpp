// The relay's copy loops on the program's own run time, with every copy path
// the platform has: on Linux the kernel copy and the 8192-byte buffers, on
// Windows (under Wine) the buffers on IOCP. Peers are small servers of our
// own on loopback, so that the test runs as a Windows program too; every
// wait is bounded.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#ifdef __linux__
#include "../support/full_table.h"
#endif
#include "../support/test_bytes.h"
#include "relay.h"
#include "runtime.h"
#include "state.h"

namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;

constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
constexpr auto kLimit = 60s;
const auto kLoopback = asio::ip::address_v4::loopback();

// The far side of a relayed connection.
enum class Far {
  Echo,        // sends back every byte, half-closes after the end of stream
  Speaker,     // sends kSpoken without reading, then half-closes; then reads to the end
  ResetAfter,  // reads kBeforeReset bytes, then drops the connection with a reset
};

constexpr std::size_t kSpoken = 3 << 20;
constexpr std::size_t kBeforeReset = 5;

asio::awaitable<void> serve_one(tcp::socket s, Far kind) {
  std::vector<char> buffer(65536);
  std::error_code ignored;
  switch (kind) {
    case Far::Echo:
      for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buffer), kNoThrow);
        if (n > 0) {
          auto [wec, written] = co_await asio::async_write(s, asio::buffer(buffer.data(), n), kNoThrow);
          if (wec) co_return;
        }
        if (ec) break;
      }
      s.shutdown(tcp::socket::shutdown_send, ignored);
      break;
    case Far::Speaker: {
      static const std::string spoken = test_bytes::pseudo_random(kSpoken, 7);
      auto [wec, written] = co_await asio::async_write(s, asio::buffer(spoken), kNoThrow);
      if (wec) co_return;
      s.shutdown(tcp::socket::shutdown_send, ignored);
      for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buffer), kNoThrow);
        if (ec) break;
      }
      break;
    }
    case Far::ResetAfter: {
      co_await asio::async_read(s, asio::buffer(buffer.data(), kBeforeReset), kNoThrow);
      s.set_option(asio::socket_base::linger(true, 0), ignored);
      s.close(ignored);
      break;
    }
  }
}

// What the program's side saw.
struct Seen {
  std::string received;
  std::string error;  // empty: everything sent, and the far end closed in order
};

// Sends `data` and half-closes while reading everything that comes back,
// both at once (an echo would otherwise stall on full buffers).
asio::awaitable<Seen> talk(tcp::socket& s, const std::string& data) {
  std::string send_error;
  auto send = [&]() -> asio::awaitable<void> {
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(data), kNoThrow);
    if (ec) send_error = "send: " + ec.message();
    std::error_code ignored;
    s.shutdown(tcp::socket::shutdown_send, ignored);
  };
  auto receive = [&]() -> asio::awaitable<Seen> {
    Seen seen;
    std::vector<char> buffer(65536);
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buffer), kNoThrow);
      seen.received.append(buffer.data(), n);
      if (ec) {
        if (ec != asio::error::eof) seen.error = ec.message();
        co_return seen;
      }
    }
  };
  Seen seen = co_await (send() && receive());
  if (!send_error.empty()) seen.error = send_error + (seen.error.empty() ? "" : "; " + seen.error);
  co_return seen;
}

class RelayCopyTest : public ::testing::Test {
 protected:
  void SetUp() override { peer_thread_ = std::thread([this] { peers_.run(); }); }

  void TearDown() override {
    runtime_.reset();
    work_.reset();
    peers_.stop();
    if (peer_thread_.joinable()) peer_thread_.join();
    relay::set_kernel_copy(true);
  }

  // A relay on a run time of its own with a fresh shared state (and so an
  // empty journal).
  void start_relay() {
    runtime_.reset();
    Config config;
    config.default_action = Action::block;
    Rule rule;
    rule.name = "копия";
    rule.action = Action::direct;
    rule.match.process = {"copy-test"};
    config.rules = {rule};
    state_ = SharedState::create(config);
    auto runtime = Runtime::create();
    if (!runtime) FAIL() << runtime.error();
    runtime_ = std::move(runtime).value();
    tcp::acceptor acceptor(runtime_->context(), tcp::endpoint(kLoopback, 0));
    relay_port_ = acceptor.local_endpoint().port();
    asio::co_spawn(runtime_->context(), relay::serve(state_, std::move(acceptor)), asio::detached);
  }

  // A listener on loopback whose connections are served as `kind` says.
  std::uint16_t start_far(Far kind) {
    auto acceptor = std::make_shared<tcp::acceptor>(peers_, tcp::endpoint(kLoopback, 0));
    asio::co_spawn(
        peers_,
        [acceptor, kind]() -> asio::awaitable<void> {
          for (;;) {
            auto [ec, s] = co_await acceptor->async_accept(kNoThrow);
            if (ec) co_return;
            asio::co_spawn(acceptor->get_executor(), serve_one(std::move(s), kind), asio::detached);
          }
        },
        asio::detached);
    return acceptor->local_endpoint().port();
  }

  // One connection through the relay to `far_port`, as the interception
  // engine would have turned it there.
  std::optional<Seen> relay_to(std::uint16_t far_port, std::string sent) {
    auto data = std::make_shared<const std::string>(std::move(sent));
    auto done = std::make_shared<std::promise<Seen>>();
    auto result = done->get_future();
    asio::co_spawn(
        peers_,
        [this, far_port, data, done]() -> asio::awaitable<void> {
          tcp::socket s(peers_);
          std::error_code ec;
          s.open(tcp::v4(), ec);
          if (!ec) s.bind(tcp::endpoint(kLoopback, 0), ec);
          if (ec) {
            done->set_value({"", "bind: " + ec.message()});
            co_return;
          }
          NatEntry entry;
          entry.process = "copy-test";
          const auto bytes = kLoopback.to_bytes();
          std::memcpy(&entry.dest_addr, bytes.data(), bytes.size());
          entry.dest_port = far_port;
          entry.verdict = NatVerdict::AwaitHost;
          state_->nat.insert(s.local_endpoint().port(), entry);
          std::tie(ec) = co_await s.async_connect(tcp::endpoint(kLoopback, relay_port_), kNoThrow);
          if (ec) {
            done->set_value({"", "connect: " + ec.message()});
            co_return;
          }
          done->set_value(co_await talk(s, *data));
        },
        asio::detached);
    if (result.wait_for(kLimit) != std::future_status::ready) return std::nullopt;
    return result.get();
  }

  // The one journal record, once the relay has filed it.
  std::optional<JournalRecord> record() {
    const auto until = std::chrono::steady_clock::now() + kLimit;
    while (state_->journal.size() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    if (state_->journal.size() != 1) return std::nullopt;
    return state_->journal.newest(1).front();
  }

  std::shared_ptr<SharedState> state_;
  std::unique_ptr<Runtime> runtime_;
  std::uint16_t relay_port_ = 0;
  asio::io_context peers_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{peers_.get_executor()};
  std::thread peer_thread_;
};

struct CopyMode {
  const char* name;
  bool kernel_copy;
};

std::vector<CopyMode> copy_modes() {
  std::vector<CopyMode> modes{{"8 KiB buffers", false}};
#ifdef __linux__
  modes.push_back({"kernel copy", true});
#endif
  return modes;
}

struct CopyCase {
  const char* what;
  Far kind;
  std::size_t sent;
  // What the program gets back, and the journal's outcome, counts and error.
  std::function<std::string(const std::string& sent)> expected_reply;
  Outcome outcome;
  std::uint64_t journal_up;
  std::uint64_t journal_down;
  std::optional<std::string> error;
};

// Many buffers' worth both ways, a far side that talks without listening
// (the directions must not wait for each other) and a reset, each on every
// copy path: the bytes arrive whole and in order, the ends of stream are
// passed on, and the journal counts what moved.
TEST_F(RelayCopyTest, EveryCopyPathCarriesBytesEndsOfStreamAndErrors) {
  const std::size_t bulk = (2 << 20) + 4321;  // not a multiple of the buffer
  const std::size_t kFlood = 16 << 20;
  const std::string reset_text = std::error_code(asio::error::connection_reset).message();
  std::vector<CopyCase> cases = {
      {"echo", Far::Echo, bulk, [](const std::string& s) { return s; }, Outcome::Direct, bulk, bulk, std::nullopt},
      // More than the socket buffers hold: a copy loop that waited in a
      // blocking call would stop the other direction for good.
      {"far side talks without listening", Far::Speaker, kFlood,
       [](const std::string&) { return test_bytes::pseudo_random(kSpoken, 7); }, Outcome::Direct, kFlood, kSpoken, std::nullopt},
      {"far side resets", Far::ResetAfter, kBeforeReset, [](const std::string&) { return std::string(); },
       Outcome::Failed, kBeforeReset, 0, "дальняя сторона оборвала передачу: " + reset_text},
  };
#ifdef _WIN32
  // Under Wine only the echo case holds: it reports a connection dropped
  // with a reset now and then as an orderly end of stream, and after the
  // relay half-closes the program's socket (the far side has finished
  // talking) a read on it may end early too, with the old overlapped-only
  // copy as well as with the direct calls.
  cases.resize(1);
#endif
  for (const auto& mode : copy_modes()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}, {}", mode.name, c.what));
      start_relay();
      relay::set_kernel_copy(mode.kernel_copy);

      const std::string sent = test_bytes::pseudo_random(c.sent, 11);
      const auto seen = relay_to(start_far(c.kind), sent);
      ASSERT_TRUE(seen) << "no end within the time limit";
      EXPECT_EQ(seen->error, "");
      const std::string wanted = c.expected_reply(sent);
      EXPECT_EQ(seen->received.size(), wanted.size());
      EXPECT_TRUE(seen->received == wanted) << "the bytes differ";

      const auto r = record();
      ASSERT_TRUE(r) << "no single journal record";
      EXPECT_EQ(to_string(r->outcome), std::string(to_string(c.outcome)));
      EXPECT_EQ(r->bytes_sent, c.journal_up);
      EXPECT_EQ(r->bytes_received, c.journal_down);
      EXPECT_EQ(r->error, c.error);
    }
  }
}

// While bytes move the connection is listed for the window with what it has
// moved; "Закрыть" there ends both legs at once (the program sees its
// connection end, though neither side closed it), and the journal says who.
TEST_F(RelayCopyTest, ListedWhileHeldAndClosedFromTheWindow) {
  for (const auto& mode : copy_modes()) {
    SCOPED_TRACE(mode.name);
    start_relay();
    relay::set_kernel_copy(mode.kernel_copy);
    const std::uint16_t far_port = start_far(Far::Echo);
    const auto hello = std::make_shared<const std::string>(test_bytes::pseudo_random(1000, 3));
    const auto echoed = std::make_shared<std::promise<void>>();
    const auto ended = std::make_shared<std::promise<std::string>>();
    auto echo_future = echoed->get_future();
    auto end_future = ended->get_future();
    asio::co_spawn(
        peers_,
        [this, far_port, hello, echoed, ended]() -> asio::awaitable<void> {
          tcp::socket s(peers_);
          std::error_code ec;
          s.open(tcp::v4(), ec);
          s.bind(tcp::endpoint(kLoopback, 0), ec);
          NatEntry entry;
          entry.process = "copy-test";
          const auto bytes = kLoopback.to_bytes();
          std::memcpy(&entry.dest_addr, bytes.data(), bytes.size());
          entry.dest_port = far_port;
          entry.verdict = NatVerdict::AwaitHost;
          state_->nat.insert(s.local_endpoint().port(), entry);
          std::tie(ec) = co_await s.async_connect(tcp::endpoint(kLoopback, relay_port_), kNoThrow);
          std::tie(ec, std::ignore) = co_await asio::async_write(s, asio::buffer(*hello), kNoThrow);
          std::string back(hello->size(), '\0');
          std::tie(ec, std::ignore) = co_await asio::async_read(s, asio::buffer(back), kNoThrow);
          echoed->set_value();
          // Held open by both sides until the window closes it.
          char byte;
          std::tie(ec, std::ignore) = co_await s.async_read_some(asio::buffer(&byte, 1), kNoThrow);
          ended->set_value(ec ? ec.message() : "a byte");
        },
        asio::detached);
    ASSERT_EQ(echo_future.wait_for(kLimit), std::future_status::ready);

    // The relay counts a turn just after the bytes reach the other socket.
    auto rows = state_->live.sample();
    for (int i = 0; i < 500 && rows.size() == 1 && rows[0].up + rows[0].down < 2 * hello->size(); ++i) {
      std::this_thread::sleep_for(2ms);
      rows = state_->live.sample();
    }
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].description.process, "copy-test");
    EXPECT_EQ(rows[0].description.route, Outcome::Direct);
    EXPECT_EQ(rows[0].up, hello->size());
    EXPECT_EQ(rows[0].down, hello->size());

    ASSERT_TRUE(state_->live.close(rows[0].id));
    ASSERT_EQ(end_future.wait_for(kLimit), std::future_status::ready);
    EXPECT_NE(end_future.get(), "a byte");
    const auto r = record();
    ASSERT_TRUE(r) << "no single journal record";
    EXPECT_EQ(r->outcome, Outcome::Direct);
    EXPECT_EQ(r->error, std::optional<std::string>("закрыто в окне программы"));
    EXPECT_EQ(r->bytes_sent, hello->size());
    EXPECT_EQ(r->bytes_received, hello->size());
    EXPECT_EQ(state_->live.size(), 0u);
  }
}

#ifdef __linux__
// With no descriptor left for a pipe (a fresh run time keeps none yet), the
// kernel copy carries each turn through a buffer of its own instead: the
// bytes still arrive whole both ways, and the journal counts them.
TEST_F(RelayCopyTest, KernelCopyWithoutAnyPipeStillCarriesEverything) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers test whether memory is readable through a pipe of their
  // own: with the table full they report every virtual call as a fault.
  GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
  start_relay();
  relay::set_kernel_copy(true);
  const std::uint16_t far = start_far(Far::Echo);
  const std::size_t size = (1 << 20) + 777;
  const std::string sent = test_bytes::pseudo_random(size, 13);
  std::optional<Seen> seen;
  {
    // The program's socket, the relay's two and the far side's.
    peers::FullTable full(4);
    seen = relay_to(far, sent);
  }
  ASSERT_TRUE(seen) << "no end within the time limit";
  EXPECT_EQ(seen->error, "");
  EXPECT_EQ(seen->received.size(), sent.size());
  EXPECT_TRUE(seen->received == sent) << "the bytes differ";
  const auto r = record();
  ASSERT_TRUE(r) << "no single journal record";
  EXPECT_EQ(to_string(r->outcome), std::string(to_string(Outcome::Direct)));
  EXPECT_EQ(r->bytes_sent, size);
  EXPECT_EQ(r->bytes_received, size);
}
#endif

}  // namespace
