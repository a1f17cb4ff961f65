/*
 * Tests socks5::connect, the incremental reply parser read_reply and the two probes speaks_socks5
 * and reaches_through. The proxy in these tests is a scripted peer. Scripted owns an io_context
 * and a loopback acceptor; run spawns the peer coroutine play and the client coroutine on that one
 * context, then runs it for at most 30 s. play records every byte the client sends into received.
 * So each case can check both the outcome the client reports and the exact bytes it put on the
 * wire, including that nothing more is sent after an error.
 */
#include "socks5.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

// GCC 12 misreads Asio's coroutine frame allocator in sanitizer builds.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// The proxy here is a scripted peer on loopback that sends exactly the bytes
// a case needs, including answers no real server would give.

namespace {

using net::tcp;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// as_tuple makes each awaited operation return an (error_code, result) tuple instead of throwing.
// A closed socket then ends the peer or the client quietly, with no exception escaping a detached
// coroutine.
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

// Takes ints so byte lists can be written as plain literals such as 0xFF or 255. Each value keeps
// only its low 8 bits.
Bytes B(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}
Bytes S(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Builds the expected close text from the library's own eof message, so the comparison holds
// whatever wording the platform uses.
std::string eof_text() { return std::error_code(asio::error::eof).message(); }

// One step of the scripted proxy: read exactly n bytes, send bytes, or close.
struct Step {
  // n is used only by Read steps, and bytes only by Send steps.
  enum Kind { Read, Send, Close } kind;
  std::size_t n = 0;
  Bytes bytes;
};
Step read(std::size_t n) { return {Step::Read, n, {}}; }
Step send(Bytes b) { return {Step::Send, 0, std::move(b)}; }
Step close_now() { return {Step::Close, 0, {}}; }

// Plays the script, then keeps reading until the client closes, so that
// `received` holds everything the client ever sent.
asio::awaitable<void> play(tcp::acceptor& acceptor, std::vector<Step> script, Bytes& received) {
  // If the accept fails, the script never runs. The client then learns of the failure from its own
  // failed operation.
  auto [accept_ec, socket] = co_await acceptor.async_accept(kNoThrow);
  if (accept_ec) co_return;
  for (const Step& step : script) {
    // Returning destroys the socket, which closes the connection. The read loop below is skipped
    // as well, so received keeps only what arrived before the close.
    if (step.kind == Step::Close) co_return;
    if (step.kind == Step::Send) {
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(step.bytes), kNoThrow);
      if (ec) co_return;
      continue;
    }
    Bytes chunk(step.n);
    // async_read waits for exactly step.n bytes. On an error, n is the partial count, and those
    // bytes are recorded before the peer stops.
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(chunk), kNoThrow);
    received.insert(received.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    if (ec) co_return;
  }
  // Once the script ends, the peer reads until an error, normally eof when the client closes. Any
  // bytes the client sends beyond the script still land in received and make want_sent fail.
  for (;;) {
    std::uint8_t chunk[512];
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), kNoThrow);
    received.insert(received.end(), chunk, chunk + n);
    if (ec) co_return;
  }
}

struct Scripted {
  asio::io_context io;
  // Port 0 lets the system pick a free port, which proxy() reports back.
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  Bytes received;

  tcp::endpoint proxy() const { return acceptor.local_endpoint(); }

  // Runs `client` against the script until both are done.
  template <class Client>
  void run(std::vector<Step> script, Client client) {
    // Both coroutines are spawned before running, so they interleave on this single thread.
    // run_for returns early only once no work is left. If it returns on the 30 s limit instead,
    // the context is not stopped and the assertion reports a hang.
    asio::co_spawn(io, play(acceptor, std::move(script), received), asio::detached);
    asio::co_spawn(io, std::move(client), asio::detached);
    io.run_for(30s);
    ASSERT_TRUE(io.stopped()) << "the exchange did not finish";
  }
};

// "ok:<first bytes after the reply>" or the error text.
struct ConnectCase {
  // want is "ok:" followed by up to four bytes read after the reply, or else the error text.
  // want_sent holds the exact bytes the client must have written.
  const char* what;
  std::optional<socks5::Credentials> credentials;
  net::Target target;
  std::vector<Step> script;
  std::string want;
  Bytes want_sent;
};

std::string connect_through(Scripted& peer, std::optional<socks5::Credentials> credentials, net::Target target,
                            std::vector<Step> script) {
  std::string outcome;
  // The lambda captures by reference. That works because peer.run does not return until the
  // io_context has finished with the coroutine.
  peer.run(std::move(script), [&]() -> asio::awaitable<void> {
    auto r = co_await socks5::connect(peer.proxy(), credentials, target);
    if (!r) {
      outcome = r.error();
      co_return;
    }
    // Whatever the proxy sends after its reply belongs to the target.
    char next[4] = {};
    // Reads exactly four bytes. If the peer closes sooner, n is smaller and the outcome holds only
    // what arrived.
    auto [ec, n] = co_await asio::async_read(*r, asio::buffer(next), kNoThrow);
    outcome = "ok:" + std::string(next, n);
  });
  return outcome;
}

// The SOCKS version, a method count of 1, and method 0 (no authentication).
const Bytes kGreeting = B({5, 1, 0});
// Offers two methods: 0 (none) and 2 (login and password).
const Bytes kGreetingWithLogin = B({5, 2, 0, 2});
const Bytes kReplyV4 = B({5, 0, 0, 1, 127, 0, 0, 1, 0x04, 0x38});
const Bytes kNext = S("NEXT");
const net::Target kByAddress = net::Target::address(0x0A010203, 443);
const net::Target kByName = net::Target::name("example.com", 80);
const Bytes kRequestByAddress = B({5, 1, 0, 1, 10, 1, 2, 3, 0x01, 0xBB});
// The CONNECT command, address type 3 (name), a length byte of 11, the 11 name bytes, then port 80
// big-endian.
const Bytes kRequestByName = B({5, 1, 0, 3, 11}) + S("example.com") + B({0, 80});
const socks5::Credentials kLogin{"user", "pass"};
// Subnegotiation version 1, then the user and the password, each preceded by a one-byte length.
const Bytes kLoginMessage = B({1, 4}) + S("user") + B({4}) + S("pass");

// The login message is sent only when the proxy picks method 2. The version bytes of the login
// reply and of the reply, and the reserved byte, are not checked. The bound address is skipped
// according to its type. After any refusal or bad answer the client writes nothing more, so
// want_sent ends at the last message it should have sent.
TEST(Socks5Connect, ExchangesExactlyTheseBytes) {
  const std::vector<ConnectCase> cases = {
      {"no login, address target", std::nullopt, kByAddress,
       {read(3), send(B({5, 0})), read(10), send(kReplyV4 + kNext)},
       "ok:NEXT",
       kGreeting + kRequestByAddress},
      {"login offered, proxy picks none: no login sent", kLogin, kByName,
       {read(4), send(B({5, 0})), read(kRequestByName.size()), send(kReplyV4 + kNext)},
       "ok:NEXT",
       kGreetingWithLogin + kRequestByName},
      {"login accepted", kLogin, kByName,
       {read(4), send(B({5, 2})), read(kLoginMessage.size()), send(B({1, 0})), read(kRequestByName.size()),
        send(kReplyV4 + kNext)},
       "ok:NEXT",
       kGreetingWithLogin + kLoginMessage + kRequestByName},
      {"login reply version and reply version, reserved byte not checked", kLogin, kByName,
       {read(4), send(B({5, 2})), read(kLoginMessage.size()), send(B({7, 0})), read(kRequestByName.size()),
        send(B({9, 0, 0xFF, 1, 1, 2, 3, 4, 0, 1}) + kNext)},
       "ok:NEXT",
       kGreetingWithLogin + kLoginMessage + kRequestByName},
      {"empty login and password", socks5::Credentials{"", ""}, kByName,
       {read(4), send(B({5, 2})), read(3), send(B({1, 0})), read(kRequestByName.size()), send(kReplyV4 + kNext)},
       "ok:NEXT",
       kGreetingWithLogin + B({1, 0, 0}) + kRequestByName},
      {"bound name of length 0: exactly the port follows", std::nullopt, kByName,
       {read(3), send(B({5, 0})), read(kRequestByName.size()), send(B({5, 0, 0, 3, 0, 0x1F, 0x90}) + kNext)},
       "ok:NEXT",
       kGreeting + kRequestByName},
      {"bound name", std::nullopt, kByName,
       {read(3), send(B({5, 0})), read(kRequestByName.size()), send(B({5, 0, 0, 3, 5}) + S("abcde") + B({0, 1}) + kNext)},
       "ok:NEXT",
       kGreeting + kRequestByName},
      {"bound IPv6 address", std::nullopt, kByName,
       {read(3), send(B({5, 0})), read(kRequestByName.size()),
        send(B({5, 0, 0, 4}) + Bytes(16, 0xEE) + B({0, 1}) + kNext)},
       "ok:NEXT",
       kGreeting + kRequestByName},
      {"version 4 answer", std::nullopt, kByName, {read(3), send(B({4, 0}))},
       "прокси ответил версией 4, а не SOCKS5",
       kGreeting},
      {"login demanded but none set: nothing more sent", std::nullopt, kByName, {read(3), send(B({5, 2}))},
       "прокси требует логин и пароль, а они не заданы в настройках",
       kGreeting},
      {"login refused", kLogin, kByName,
       {read(4), send(B({5, 2})), read(kLoginMessage.size()), send(B({1, 1}))},
       "прокси отверг логин или пароль",
       kGreetingWithLogin + kLoginMessage},
      {"no acceptable method", kLogin, kByName, {read(4), send(B({5, 255}))},
       "прокси отверг все предложенные способы авторизации",
       kGreetingWithLogin},
      {"unknown method", std::nullopt, kByName, {read(3), send(B({5, 1}))},
       "прокси выбрал неизвестный способ авторизации 1",
       kGreeting},
      {"refused by the target", std::nullopt, kByAddress,
       {read(3), send(B({5, 0})), read(10), send(B({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}))},
       "10.1.2.3:443: узел отказал в соединении",
       kGreeting + kRequestByAddress},
      {"reply code 9", std::nullopt, kByName,
       {read(3), send(B({5, 0})), read(kRequestByName.size()), send(B({5, 9, 0, 1}))},
       "example.com:80: прокси вернул неизвестную ошибку",
       kGreeting + kRequestByName},
      {"unknown bound address type", std::nullopt, kByName,
       {read(3), send(B({5, 0})), read(kRequestByName.size()), send(B({5, 0, 0, 2, 1, 2, 3, 4}))},
       "прокси вернул неизвестный тип адреса 2",
       kGreeting + kRequestByName},
      {"closed before the method choice", std::nullopt, kByName, {read(3), send(B({5})), close_now()},
       "обмен с прокси прерван: " + eof_text(),
       kGreeting},
      {"closed inside the login reply", kLogin, kByName,
       {read(4), send(B({5, 2})), read(kLoginMessage.size()), send(B({1})), close_now()},
       "обмен с прокси прерван: " + eof_text(),
       kGreetingWithLogin + kLoginMessage},
      {"closed inside the reply head", std::nullopt, kByName,
       {read(3), send(B({5, 0})), read(kRequestByName.size()), send(B({5, 0, 0})), close_now()},
       "обмен с прокси прерван: " + eof_text(),
       kGreeting + kRequestByName},
      {"closed inside the bound address", std::nullopt, kByName,
       {read(3), send(B({5, 0})), read(kRequestByName.size()), send(B({5, 0, 0, 1, 127, 0})), close_now()},
       "обмен с прокси прерван: " + eof_text(),
       kGreeting + kRequestByName},
      {"closed inside the bound name", std::nullopt, kByName,
       {read(3), send(B({5, 0})), read(kRequestByName.size()), send(B({5, 0, 0, 3, 9}) + S("abc")), close_now()},
       "обмен с прокси прерван: " + eof_text(),
       kGreeting + kRequestByName},
  };
  for (const auto& c : cases) {
    // Each case gets a new Scripted, so it has its own acceptor, port and received buffer.
    Scripted peer;
    EXPECT_EQ(connect_through(peer, c.credentials, c.target, c.script), c.want) << c.what;
    EXPECT_EQ(peer.received, c.want_sent) << c.what;
  }
}

TEST(Socks5Connect, LengthLimitsOfLoginAndHostName) {
  // 255 is the most a one-byte length prefix can state. Every 256-byte value is refused before it
  // is sent.
  const std::string s255(255, 'u'), s256(256, 'u');
  const std::string host255(255, 'h'), host256(256, 'h');
  // Port 443 goes out as 1,0xBB.
  const Bytes request255 = B({5, 1, 0, 3, 255}) + S(host255) + B({1, 0xBB});
  struct Case {
    const char* what;
    socks5::Credentials login;
    std::string host;
    std::string want;
    Bytes want_sent;
  };
  const Bytes login255 = B({1, 255}) + S(s255) + B({255}) + S(s255);
  const Case cases[] = {
      {"255-byte login and password sent", {s255, s255}, "a.b", "ok:NEXT",
       kGreetingWithLogin + login255 + B({5, 1, 0, 3, 3}) + S("a.b") + B({1, 0xBB})},
      {"256-byte user name", {s256, "p"}, "a.b", "логин или пароль длиннее 255 байт", kGreetingWithLogin},
      {"256-byte password", {"u", s256}, "a.b", "логин или пароль длиннее 255 байт", kGreetingWithLogin},
      {"255-byte host name sent", {"", ""}, host255, "ok:NEXT",
       kGreetingWithLogin + B({1, 0, 0}) + request255},
      {"256-byte host name: no request", {"", ""}, host256, "имя хоста длиннее 255 байт",
       kGreetingWithLogin + B({1, 0, 0})},
  };
  for (const auto& c : cases) {
    Scripted peer;
    const bool long_login = c.login.first.size() > 255 || c.login.second.size() > 255;
    std::vector<Step> script{read(4), send(B({5, 2}))};
    if (!long_login) {
      // The login message is 3 bytes of header (version and two length bytes) plus the user and
      // password bytes. For two 255-byte values that is 513.
      script.push_back(read(3 + c.login.first.size() + c.login.second.size()));
      script.push_back(send(B({1, 0})));
      // A request by name is 7 bytes plus the name: version, command, reserved byte, type, length
      // byte and two port bytes. With an over-long host, the script ends after the login reply.
      if (c.host.size() <= 255) {
        script.push_back(read(7 + c.host.size()));
        script.push_back(send(kReplyV4 + kNext));
      }
    }
    EXPECT_EQ(connect_through(peer, c.login, net::Target::name(c.host, 443), script), c.want) << c.what;
    EXPECT_EQ(peer.received, c.want_sent) << c.what;
  }
}

TEST(Socks5Connect, UnreachableProxyNamesItsAddress) {
  asio::io_context io;
  tcp::endpoint closed;
  {
    // The acceptor is closed as the block ends. Its port is then very likely unused, so a
    // connection there is refused.
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    closed = probe.local_endpoint();
  }
  std::string error;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto r = co_await socks5::connect(closed, std::nullopt, kByName);
    error = r ? "ok" : r.error();
  }, asio::detached);
  io.run_for(10s);
  // The message names the proxy as address:port, followed by the system text for the refused
  // connection.
  EXPECT_EQ(error, "прокси 127.0.0.1:" + std::to_string(closed.port()) + " недоступен: " +
                       std::error_code(asio::error::connection_refused).message());
}

TEST(Socks5Text, EndpointsAndReplyCodes) {
  // An IPv6 address is bracketed, so the colon before the port stays unambiguous.
  EXPECT_EQ(socks5::endpoint_text({asio::ip::make_address("192.0.2.7"), 1080}), "192.0.2.7:1080");
  EXPECT_EQ(socks5::endpoint_text({asio::ip::make_address("2001:db8::1"), 1080}), "[2001:db8::1]:1080");
  const char* texts[] = {"внутренняя ошибка прокси",   "соединение запрещено правилами прокси",
                         "сеть недоступна",            "узел недоступен",
                         "узел отказал в соединении",  "истекло время жизни пакета",
                         "команда не поддерживается",  "тип адреса не поддерживается"};
  // Reply codes 1 to 8 each have their own text. Code 9, 0x7F and 0xFF all share the fallback
  // text.
  for (int code = 1; code <= 8; ++code) EXPECT_EQ(socks5::reply_code_text(code), texts[code - 1]) << code;
  for (int code : {9, 0x7F, 0xFF}) EXPECT_EQ(socks5::reply_code_text(code), "прокси вернул неизвестную ошибку");
}

// read_reply reports the total length the reply needs as soon as it can know it. The head is 4
// bytes. Type 1 needs 4 + 4 + 2 = 10. Type 3 first needs 5 to see the length byte, then 4 + 1 +
// length + 2 (7 for a length of 0, 262 for 255). Type 4 needs 4 + 16 + 2 = 22.
TEST(Socks5Reply, ReadsPieceByPiece) {
  struct Case {
    Bytes bytes;
    std::string want;
  };
  auto show = [](const socks5::ReplyStep& s) -> std::string {
    if (auto* n = std::get_if<socks5::ReplyNeed>(&s)) return "need " + std::to_string(n->total);
    if (auto* d = std::get_if<socks5::ReplyDone>(&s)) return "done " + std::to_string(d->length);
    if (auto* r = std::get_if<socks5::ReplyRefused>(&s)) return "refused " + std::to_string(r->code);
    return "type " + std::to_string(std::get<socks5::ReplyBadAddressType>(s).type);
  };
  const Case cases[] = {
      {{}, "need 4"},
      {B({5, 0, 0}), "need 4"},
      {B({5, 0, 0, 1}), "need 10"},
      {B({5, 0, 0, 1, 1, 2, 3, 4, 0, 80}), "done 10"},
      {B({5, 0, 0, 3}), "need 5"},
      {B({5, 0, 0, 3, 0}), "need 7"},
      {B({5, 0, 0, 3, 255}), "need 262"},
      {B({5, 0, 0, 4}), "need 22"},
      {B({5, 3, 0, 9}), "refused 3"},
      {B({5, 0, 0, 0}), "type 0"},
      {B({5, 0, 0, 1, 1, 2, 3, 4, 0, 80, 99, 99}), "done 10"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(socks5::read_reply(c.bytes)), c.want);
}

TEST(Socks5Checks, SpeaksSocks5) {
  struct Case {
    const char* what;
    std::vector<Step> script;
    bool want;
  };
  const Case cases[] = {
      {"SOCKS5 answer", {read(3), send(B({5, 0}))}, true},
      {"SOCKS5 refusing every method still speaks it", {read(3), send(B({5, 255}))}, true},
      {"SOCKS4 answer", {read(3), send(B({4, 0}))}, false},
      {"an HTTP server", {read(3), send(S("HTTP/1.1 400"))}, false},
      {"one byte then closed", {read(3), send(B({5})), close_now()}, false},
      {"closed at once", {close_now()}, false},
  };
  for (const auto& c : cases) {
    Scripted peer;
    // answer starts as the opposite of the expected value, so a coroutine that never sets it fails
    // the check.
    bool answer = !c.want;
    peer.run(c.script, [&]() -> asio::awaitable<void> { answer = co_await socks5::speaks_socks5(peer.proxy()); });
    EXPECT_EQ(answer, c.want) << c.what;
    // Only scripts that first read the greeting are checked for it. In "closed at once", the peer
    // closes before reading anything.
    if (c.script.size() > 1) {
      EXPECT_EQ(peer.received, kGreeting) << c.what;
    }
  }
}

TEST(Socks5Checks, SilentServerIsNotSocks5) {
  Scripted peer;
  bool answer = true;
  // Reads the greeting and answers nothing; the check gives up after 6 s.
  peer.run({read(3)}, [&]() -> asio::awaitable<void> { answer = co_await socks5::speaks_socks5(peer.proxy()); });
  EXPECT_FALSE(answer);
}

TEST(Socks5Checks, ClosedPortIsNotSocks5) {
  asio::io_context io;
  tcp::endpoint closed;
  {
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    closed = probe.local_endpoint();
  }
  bool answer = true;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { answer = co_await socks5::speaks_socks5(closed); },
                 asio::detached);
  io.run_for(10s);
  EXPECT_FALSE(answer);
}

// A success reply is not enough on its own. The probe also needs the connection to stay open,
// whether the target stays silent or speaks first. A success reply followed by an immediate close
// counts as not reaching.
TEST(Socks5Checks, ReachesThrough) {
  const std::vector<Step> greeting_and_request{read(3), send(B({5, 0})), read(kRequestByName.size())};
  struct Case {
    const char* what;
    std::vector<Step> tail;
    bool want;
  };
  const Case cases[] = {
      {"target silent, line kept open", {send(kReplyV4)}, true},
      {"target speaks first", {send(kReplyV4 + S("220 hello"))}, true},
      {"success, then closed at once", {send(kReplyV4), close_now()}, false},
      {"refused", {send(B({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}))}, false},
  };
  for (const auto& c : cases) {
    Scripted peer;
    // Each case shares the greeting and request steps and adds only its own ending.
    std::vector<Step> script = greeting_and_request;
    script.insert(script.end(), c.tail.begin(), c.tail.end());
    bool answer = !c.want;
    peer.run(script, [&]() -> asio::awaitable<void> {
      answer = co_await socks5::reaches_through(peer.proxy(), std::nullopt, kByName);
    });
    EXPECT_EQ(answer, c.want) << c.what;
    // Nothing is ever written towards the target.
    EXPECT_EQ(peer.received, kGreeting + kRequestByName) << c.what;
  }
}

TEST(Socks5Checks, SilentProxyDoesNotReach) {
  Scripted peer;
  bool answer = true;
  // Takes the greeting and never answers: the 8 s limit ends the check.
  peer.run({read(3)}, [&]() -> asio::awaitable<void> {
    answer = co_await socks5::reaches_through(peer.proxy(), std::nullopt, kByName);
  });
  EXPECT_FALSE(answer);
}

}  // namespace
