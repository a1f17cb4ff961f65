// Binding to the packet driver library: the wrappers over a loaded library
// (tests/unit/fake_divert.cpp) whose behaviour the filter text chooses.

#include "windivert.h"

#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

// The fake's recorded calls, read through its exported variables.
template <class T>
T& recorded(const char* name) {
  // Each T instantiation keeps its own static handle. RTLD_NOLOAD only finds the fake if
  // windivert::load has already mapped it, which SetUpTestSuite does, and it never maps it a
  // second time. The path must match the pid-based folder that SetUpTestSuite uses.
  static void* lib = nullptr;
  if (!lib) {
    const auto path = fs::temp_directory_path() / ("qm-windivert-calls-" + std::to_string(getpid())) / "WinDivert.dll";
    lib = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  }
  void* symbol = lib ? dlsym(lib, name) : nullptr;
  // A missing library or symbol aborts the process, because a null pointer cannot be returned as a
  // reference.
  if (!symbol) std::abort();
  return *static_cast<T*>(symbol);
}

class WinDivertCalls : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("qm-windivert-calls-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    // The fake is copied under the real file name, since load looks for that name.
    fs::copy_file(FAKE_DIVERT_FULL, dir_ / "WinDivert.dll", fs::copy_options::overwrite_existing);
    // A one-byte driver file beside the DLL is enough for load's check that the driver file is
    // there.
    std::ofstream(dir_ / "WinDivert64.sys").put('\0');
    // The library is loaded once for the whole suite, and every test below shares it and the
    // fake's recorded variables.
    const auto loaded = windivert::load(dir_ / "WinDivert.dll");
    ASSERT_TRUE(loaded.ok()) << loaded.error();
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  static windivert::DivertHandle opened(std::string_view filter) {
    auto handle = windivert::open(filter, windivert::Layer::Network, 900, 0);
    EXPECT_TRUE(handle.ok()) << handle.error();
    // On failure the test is marked failed but still gets an empty handle, so later lines run and
    // report what they find.
    return handle.ok() ? *handle : windivert::DivertHandle{};
  }

  static inline fs::path dir_;
  // The buffer is 100 bytes, which is why the "cut to the buffer" recv case expects a length of
  // 100.
  std::array<std::uint8_t, 100> buffer_{};
  DivertAddress addr_{};
};

TEST_F(WinDivertCalls, OpenPassesLayerPriorityAndFlags) {
  auto handle = windivert::open(windivert::kFilterSocket, windivert::Layer::Socket, 1000,
                                windivert::kFlagSniff | windivert::kFlagRecvOnly);
  ASSERT_TRUE(handle.ok());
  // Layer::Socket reaches the library as 3 and Layer::Network as 0. kFlagSniff | kFlagRecvOnly
  // arrives as 5, and a negative priority passes through unchanged.
  EXPECT_EQ(recorded<int>("fake_open_layer"), 3);
  EXPECT_EQ(recorded<int>("fake_open_priority"), 1000);
  EXPECT_EQ(recorded<std::uint64_t>("fake_open_flags"), 5u);
  handle = windivert::open("x", windivert::Layer::Network, -700, 0);
  ASSERT_TRUE(handle.ok());
  EXPECT_EQ(recorded<int>("fake_open_layer"), 0);
  EXPECT_EQ(recorded<int>("fake_open_priority"), -700);
}

TEST_F(WinDivertCalls, FailedOpenIsToldByTheLastErrorForBothInvalidHandleValues) {
  // The fake fails with the given code and returns either of its two invalid handle values. Both
  // must produce the same text as open_error_text for that code and filter.
  for (const char* kind : {"fail:", "null:"}) {
    for (const std::uint32_t code : {2u, 5u, 87u, 577u, 1275u, 1058u}) {
      const std::string filter = kind + std::to_string(code);
      const auto handle = windivert::open(filter, windivert::Layer::Network, 900, 0);
      ASSERT_FALSE(handle.ok()) << filter;
      EXPECT_EQ(handle.error(), windivert::open_error_text(code, filter));
    }
  }
  const auto refused = windivert::open("fail:87 tcp.DstPort == 1", windivert::Layer::Network, 0, 0);
  ASSERT_FALSE(refused.ok());
  // For the filter-refused code the whole filter text, spaces included, ends up in the message.
  EXPECT_EQ(refused.error(), "драйвер отверг фильтр: fail:87 tcp.DstPort == 1");
}

// What the driver's service does when asked to stop, in the cases below.
struct ServiceStop {
  bool stops = true;    // the stop is granted
  bool unloads = true;  // and the old driver is gone after it
  // Counts how many times fake_service_stop was called, so a test can check the stop hook ran
  // once, or not at all.
  int calls = 0;
};
ServiceStop g_service;

Result<void> fake_service_stop() {
  ++g_service.calls;
  if (!g_service.stops) return fail("Указанная служба не установлена");
  // Clearing the fake's stale-driver flag makes the next WinDivertOpen succeed, as if the old
  // driver were gone.
  if (g_service.unloads) recorded<int>("fake_stale_driver") = 0;
  return {};
}

TEST_F(WinDivertCalls, AnotherVersionsDriverIsStoppedOnceBeforeTheOpenFails) {
  // open calls the hook installed here instead of stopping the real service.
  windivert::set_driver_stop(&fake_service_stop);
  struct Case {
    bool stops, unloads;
    bool opened;
    int library_opens;
  } const cases[] = {
      {true, true, true, 2},     // stopped and unloaded: the second open loads ours
      {true, false, false, 2},   // stopped, yet still loaded (a handle held elsewhere)
      {false, false, false, 1},  // the service cannot be stopped: no second open
  };
  for (const Case& c : cases) {
    g_service = ServiceStop{c.stops, c.unloads, 0};
    // With the flag set, the first open fails as it would with another version's driver loaded.
    recorded<int>("fake_stale_driver") = 1;
    const int before = recorded<int>("fake_open_calls");
    const auto handle = windivert::open("x", windivert::Layer::Network, 0, 0);
    EXPECT_EQ(handle.ok(), c.opened) << c.stops << c.unloads;
    if (!c.opened) {
      ASSERT_FALSE(handle.ok());
      EXPECT_EQ(handle.error(), windivert::open_error_text(windivert::kErrorDriverFailedPriorUnload, "x"));
    }
    EXPECT_EQ(g_service.calls, 1);
    // fake_open_calls counts library opens. A second open happens only when the stop was granted,
    // and it succeeds only if the driver was also unloaded.
    EXPECT_EQ(recorded<int>("fake_open_calls") - before, c.library_opens);
  }
  // The flag is cleared because the fake and its state are shared by every later test in the
  // suite.
  recorded<int>("fake_stale_driver") = 0;
  // Other refusals never touch the service.
  g_service = ServiceStop{};
  // A refusal for any other code must not call the stop hook.
  EXPECT_FALSE(windivert::open("fail:5", windivert::Layer::Network, 0, 0).ok());
  EXPECT_EQ(g_service.calls, 0);
}

TEST_F(WinDivertCalls, FilterWithNulByteIsRefusedWithoutCallingTheLibrary) {
  const int calls = recorded<int>("fake_open_calls");
  using namespace std::string_view_literals;
  // The sv literal keeps the embedded NUL. A plain C string would end at it, and open would see
  // only "tcp".
  const auto handle = windivert::open("tcp\0 and udp"sv, windivert::Layer::Network, 0, 0);
  ASSERT_FALSE(handle.ok());
  EXPECT_EQ(handle.error(), "фильтр содержит нулевой байт");
  EXPECT_EQ(recorded<int>("fake_open_calls"), calls);
}

TEST_F(WinDivertCalls, RecvOutcomes) {
  struct Case {
    const char* filter;
    windivert::RecvOutcome::Kind kind;
    std::size_t length;
    const char* error;
  } const cases[] = {
      {"recv:ok:40", windivert::RecvOutcome::Packet, 40, ""},
      {"recv:err:122", windivert::RecvOutcome::Packet, 100, ""},  // cut to the buffer
      {"recv:err:232", windivert::RecvOutcome::Closed, 0, ""},
      {"recv:err:995", windivert::RecvOutcome::Error, 0, "WinDivertRecv: код 995"},
      {"recv:err:6", windivert::RecvOutcome::Error, 0, "WinDivertRecv: код 6"},
  };
  // A buffer-too-small error still counts as a packet, cut to the buffer's length. The code named
  // in the table as closed ends the handle. Every other code is an Error whose text carries the
  // code.
  for (const auto& c : cases) {
    auto handle = opened(c.filter);
    const auto got = windivert::recv(handle, buffer_, addr_);
    EXPECT_EQ(got.kind, c.kind) << c.filter;
    EXPECT_EQ(got.length, c.length) << c.filter;
    EXPECT_EQ(got.error, c.error) << c.filter;
  }
}

TEST_F(WinDivertCalls, SocketLayerRecvPassesNoBufferAndGetsTheRecord) {
  auto handle = opened("recv:ok:0");
  // An empty span reaches the library as a null pointer with length 0. The address record is still
  // filled, here with a connect event.
  const auto got = windivert::recv(handle, {}, addr_);
  EXPECT_EQ(got.kind, windivert::RecvOutcome::Packet);
  EXPECT_EQ(recorded<const void*>("fake_recv_packet"), nullptr);
  EXPECT_EQ(recorded<std::uint32_t>("fake_recv_len"), 0u);
  EXPECT_EQ(addr_.event, windivert::kEventConnect);
}

TEST_F(WinDivertCalls, ShutdownAsksForBothDirectionsAndRecvThenSaysClosed) {
  auto handle = opened("recv:ok:40");
  windivert::shutdown(handle);
  // 3 is the value the fake records for both directions. After shutdown, recv reports Closed even
  // though the filter would deliver packets.
  EXPECT_EQ(recorded<int>("fake_shutdown_how"), 3);
  EXPECT_EQ(windivert::recv(handle, buffer_, addr_).kind, windivert::RecvOutcome::Closed);
}

TEST_F(WinDivertCalls, SendFailureCarriesTheCode) {
  auto good = opened("fine");
  EXPECT_TRUE(windivert::send(good, std::span(buffer_.data(), 60), addr_).ok());
  // Only the span's 60 bytes are handed over, not the whole 100-byte buffer.
  EXPECT_EQ(recorded<std::uint32_t>("fake_send_len"), 60u);
  auto bad = opened("send:err:1231");
  const auto sent = windivert::send(bad, buffer_, addr_);
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error(), "WinDivertSend: код 1231");
}

TEST_F(WinDivertCalls, ChecksumsAndParametersPassThroughAndTheirFailureIsIgnored) {
  windivert::calc_checksums(buffer_, addr_);
  // Checksums are asked for with flags 0, and the same address object is passed through.
  EXPECT_EQ(recorded<std::uint64_t>("fake_checksum_flags"), 0u);
  EXPECT_EQ(recorded<const DivertAddress*>("fake_checksum_addr"), &addr_);
  auto handle = opened("fine");
  // Param::QueueSize reaches the library as 2, and the value is passed unchanged. Neither call
  // returns a result to check.
  windivert::set_param(handle, windivert::Param::QueueSize, 16777216);
  EXPECT_EQ(recorded<int>("fake_param"), 2);
  EXPECT_EQ(recorded<std::uint64_t>("fake_param_value"), 16777216u);
}

TEST_F(WinDivertCalls, HandleIsClosedOnceByItsLastHolder) {
  const int before = recorded<int>("fake_close_calls");
  auto engine_copy = opened("fine");
  void* const native = engine_copy.native();
  // Copies and moves share one native handle. The library's close is called only when the last
  // holder lets go.
  auto thread_copy = engine_copy;
  auto moved = std::move(engine_copy);
  // Releasing a copy on another thread does not close the handle while `moved` still holds it.
  std::thread capture([held = std::move(thread_copy)]() mutable { held = {}; });
  capture.join();
  EXPECT_EQ(recorded<int>("fake_close_calls"), before);  // `moved` still holds it
  moved = {};
  EXPECT_EQ(recorded<int>("fake_close_calls"), before + 1);
  EXPECT_EQ(recorded<void*>("fake_last_closed"), native);
  windivert::DivertHandle empty;
  EXPECT_FALSE(empty);
  // An empty handle is false, and resetting it never calls the library's close.
  empty = {};
  EXPECT_EQ(recorded<int>("fake_close_calls"), before + 1);
}

}  // namespace
