/*
 * Integration tests that run updates::check, updates::download and the installer helpers against
 * an HTTPS server on loopback. The UpdateServer fixture gives each test its own temporary folder,
 * signing key and Python server process, and points updates::Settings at that server. Tests steer
 * the server only through files under root(): "answer" and "status" for the check reply, and
 * "files/Setup.exe" for download bytes. They read back "requests.log" to see what was asked. The
 * first path segment after /download/ (nolength, drop, slow, stall, mute) names the server
 * behaviour each test expects. The last two tests need no server.
 */
#include "updates.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "../support/peers.h"
#include "../support/test_pki.h"
#include "../support/update_signing.h"
#include "trust.h"

// The update check and download against a real HTTPS server on loopback
// (Python's, with a certificate from an authority made here and trusted by
// code), with manifests signed by a key made here.

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The text every check failure is expected to show when no usable reply arrives: a 500 status,
// nobody listening on the port, or a certificate from an authority the program does not trust all
// end here.
const char* const kUnreachable =
    "Не удалось связаться с сервером обновлений. Проверьте подключение к интернету и попробуйте ещё раз.";

// Hashes with OpenSSL's EVP_Digest and renders the 32-byte result as 64 lowercase hex digits, two
// per byte through "{:02x}". That is the form download and run_installer are given to compare
// against.
std::string sha256_hex(const std::string& data) {
  unsigned char digest[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < n; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// Fixture for the server tests. It holds the process-wide authority plus, per test, a fresh temp
// folder, server child, signing key and settings, so no state carries over between tests.
class UpdateServer : public ::testing::Test {
 protected:
  // The authority and its trust registration are function-local statics. They are made and
  // registered once per process even if the suite set-up runs again, and authority_ then points at
  // the static object.
  static void SetUpTestSuite() {
    static test_pki::Authority authority("Quillmesh update test CA");
    static const bool added = trust::add_test_authority(authority.pem()).ok();
    ASSERT_TRUE(added);
    authority_ = &authority;
  }

  void SetUp() override {
    const auto issued = authority_->issue({"IP:127.0.0.1"});
    start_server(issued);
    settings_.server_base = base() + "/shop/api";
    settings_.download_prefix = base() + "/download/";
    settings_.public_key = key_.public_base64();
    settings_.state_file = dir_.path() / "state" / "update.json";
    settings_.download_folder = dir_.path() / "downloads";
    fs::create_directories(root() / "files");
  }

  // Certificate and key are written to files the script reads. Root is created before the child
  // starts, because the script serves from it. ListeningChild::start may call the lambda several
  // times, once per port it tries.
  void start_server(const test_pki::Issued& issued) {
    const auto cert = dir_.write("server.crt", issued.cert);
    const auto key = dir_.write("server.key", issued.key);
    fs::create_directories(root());
    ASSERT_TRUE(server_.start(
        [&](std::uint16_t port) {
          return std::vector<std::string>{"/usr/bin/python3", QM_SOURCE_DIR "/tests/fixtures/update_server.py",
                                          std::to_string(port), cert.string(), key.string(), root().string()};
        },
        dir_.path() / "server.log"));
  }

  fs::path root() const { return dir_.path() / "root"; }
  // Uses the port the running server was started on, so it is only meaningful after start_server
  // succeeded.
  std::string base() const { return "https://127.0.0.1:" + std::to_string(server_.port()); }

  // Both files are truncated and rewritten, so each call replaces the reply the server gives to
  // the next check. The default status is 200.
  void answer(const std::string& body, int status = 200) {
    std::ofstream(root() / "answer", std::ios::trunc) << body;
    std::ofstream(root() / "status", std::ios::trunc) << status;
  }
  // Builds a manifest payload, has key_ sign it, and wraps the result as {"manifest": ...}, which
  // is the reply shape check accepts. The sha256 is 64 'b' characters: check never downloads, so
  // the digest is only carried through into the Offer and compared as text.
  void offer(const std::string& version, const std::string& product = "quillmesh") {
    const json payload = {{"kind", "ostvalen-updates"},
                          {"product", product},
                          {"update", {{"version", version}, {"url", base() + "/download/Setup.exe"}, {"sha256", std::string(64, 'b')}}},
                          {"changes", "Исправления"}};
    answer(json({{"manifest", key_.manifest(payload.dump())}}).dump());
  }
  // A fixed seed (7) gives the same pseudo-random bytes on every run. The bytes are written as
  // files/Setup.exe for the server and also returned, so the caller can hash them and compare the
  // downloaded copy.
  std::string installer(std::size_t size) {
    std::string data(size, '\0');
    std::mt19937 random(7);
    for (auto& c : data) c = static_cast<char>(random());
    std::ofstream(root() / "files" / "Setup.exe", std::ios::binary) << data;
    return data;
  }
  // Reports whether any ".part" file remains in the download folder. A folder that was never
  // created counts as none. Tests use this to see that finished, failed and cancelled downloads
  // leave no partial file behind.
  bool part_left() const {
    if (!fs::exists(settings_.download_folder)) return false;
    for (const auto& e : fs::directory_iterator(settings_.download_folder))
      if (e.path().extension() == ".part") return true;
    return false;
  }

  // Set once by SetUpTestSuite and shared by every test of the suite.
  static test_pki::Authority* authority_;
  peers::TempDir dir_;
  peers::ListeningChild server_;
  // A fresh key per test; settings_.public_key is its public half, so a manifest from any other
  // key fails verification.
  update_signing::Key key_;
  updates::Settings settings_;
};

test_pki::Authority* UpdateServer::authority_ = nullptr;

// The state file already holds an unrelated key. After the check it must hold that key plus
// last_check, so the check merges its stamp into the existing state instead of replacing it.
// Passing true as the second argument makes check honour a skipped version (see
// TheSkippedVersionIsOfferedOnlyWhenAsked).
TEST_F(UpdateServer, ANewerSignedOfferIsOfferedAndTheCheckIsStampedFirst) {
  updates::save_state_file(settings_.state_file, {{"kept", true}});
  offer("1.2.0");
  const auto now = std::chrono::system_clock::from_time_t(1'800'000'000);
  const auto outcome = updates::check(settings_, true, now);
  ASSERT_TRUE(std::holds_alternative<updates::Offer>(outcome));
  const auto& o = std::get<updates::Offer>(outcome);
  EXPECT_EQ(o, (updates::Offer{"1.2.0", base() + "/download/Setup.exe", std::string(64, 'b'), "Исправления"}));
  // The stamp is whole seconds since the epoch taken from the `now` passed in:
  // from_time_t(1'800'000'000) is stored as 1800000000.
  EXPECT_EQ(updates::load_state_file(settings_.state_file), json({{"kept", true}, {"last_check", 1'800'000'000}}));
  // Exactly one request reached the server: the API path with the product as a query parameter,
  // followed by the user-agent string as the server logs it.
  EXPECT_EQ(peers::read_file(root() / "requests.log"), "/shop/api/updates?product=quillmesh Quillmesh update client\n");
}

// A correctly signed manifest still yields NoNewer when its version is not above the running one
// (1.1.0 here) or when it names another product.
TEST_F(UpdateServer, WhatIsNotANewerOfferForUs) {
  offer("1.1.0");
  EXPECT_TRUE(std::holds_alternative<updates::NoNewer>(updates::check(settings_, false)));
  offer("2.0.0", "otherapp");  // correctly signed, for another product
  EXPECT_TRUE(std::holds_alternative<updates::NoNewer>(updates::check(settings_, false)));
}

// With true the skipped 1.2.0 is treated as nothing new. With false the same signed offer comes
// through, so the skip only filters checks that ask for it.
TEST_F(UpdateServer, TheSkippedVersionIsOfferedOnlyWhenAsked) {
  offer("1.2.0");
  updates::set_skipped(settings_.state_file, "1.2.0");
  EXPECT_TRUE(std::holds_alternative<updates::NoNewer>(updates::check(settings_, true)));
  EXPECT_TRUE(std::holds_alternative<updates::Offer>(updates::check(settings_, false)));
}

// Each case replaces the server reply and checks which of three texts results. An HTTP error is
// "unreachable", a body that is not JSON is "unclear", and any JSON without a valid manifest
// string signed by key_ is "signature failed". That last text covers a missing manifest, a
// non-string manifest and a stranger's signature alike.
TEST_F(UpdateServer, FailedChecksSayWhy) {
  const update_signing::Key stranger;
  const json payload = {{"kind", "ostvalen-updates"}, {"product", "quillmesh"}};
  struct Case {
    const char* what;
    std::string body;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"server error", "{}", 500, kUnreachable},
      {"not JSON", "<html>maintenance</html>", 200, "Сервер ответил непонятно. Попробуйте позже."},
      {"no manifest", "{\"other\": 1}", 200, "Ответ сервера не прошёл проверку подписи."},
      {"manifest not a string", "{\"manifest\": 5}", 200, "Ответ сервера не прошёл проверку подписи."},
      {"signed by a stranger", json({{"manifest", stranger.manifest(payload.dump())}}).dump(), 200,
       "Ответ сервера не прошёл проверку подписи."},
  };
  for (const Case& c : cases) {
    answer(c.body, c.status);
    const auto outcome = updates::check(settings_, false);
    // ASSERT ends the whole test at the first case that does not fail, so the later cases' reads
    // of the outcome never touch the wrong variant.
    ASSERT_TRUE(std::holds_alternative<Failure>(outcome)) << c.what;
    EXPECT_EQ(std::get<Failure>(outcome).text, c.message) << c.what;
    // The stamp is written even when the check fails.
    EXPECT_NE(updates::last_check(settings_.state_file), 0) << c.what;
  }
}

// A valid offer is placed in root first, so that if either connection did succeed, check would
// return an Offer. The Failure outcome therefore comes from the connection alone. The first
// address is a port free_port just released, with nothing listening.
TEST_F(UpdateServer, AServerNobodyVouchesForOrNobodyRunsIsUnreachable) {
  offer("1.2.0");
  auto moved = settings_;
  moved.server_base = "https://127.0.0.1:" + std::to_string(peers::free_port()) + "/shop/api";
  EXPECT_EQ(std::get<Failure>(updates::check(moved, false)).text, kUnreachable);

  // A certificate from an authority the program does not trust.
  test_pki::Authority rogue("Rogue update CA");
  // A second server serving the same root, whose certificate chains to an authority that was never
  // added to trust.
  peers::ListeningChild other;
  const auto issued = rogue.issue({"IP:127.0.0.1"});
  const auto c = dir_.write("rogue.crt", issued.cert);
  const auto k = dir_.write("rogue.key", issued.key);
  ASSERT_TRUE(other.start(
      [&](std::uint16_t port) {
        return std::vector<std::string>{"/usr/bin/python3", QM_SOURCE_DIR "/tests/fixtures/update_server.py",
                                        std::to_string(port), c.string(), k.string(), root().string()};
      },
      dir_.path() / "rogue.log"));
  moved.server_base = "https://127.0.0.1:" + std::to_string(other.port()) + "/shop/api";
  EXPECT_EQ(std::get<Failure>(updates::check(moved, false)).text, kUnreachable);
}

// Uses a 700,000-byte body, big enough for several reads, and checks where the file lands. The
// name comes from the URL's last segment. Both counters must equal the body size, no ".part" file
// may remain, and the download folder must be created with owner-only rights (0700).
TEST_F(UpdateServer, ADownloadWhoseDigestMatchesIsKept) {
  const std::string data = installer(700'000);
  updates::Progress progress;
  progress.received = 5;  // what a window resets before it starts
  // The following expectations rely on reset() zeroing received, because the download's byte count
  // would otherwise start at 5.
  progress.reset();
  const auto path = updates::download(settings_, base() + "/download/Setup.exe", sha256_hex(data), progress);
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(*path, settings_.download_folder / "Setup.exe");
  EXPECT_EQ(peers::read_file(*path), data);
  EXPECT_EQ(progress.received.load(), data.size());
  EXPECT_EQ(progress.expected.load(), data.size());
  EXPECT_FALSE(part_left());
  EXPECT_EQ(fs::status(settings_.download_folder).permissions() & fs::perms::all, fs::perms::owner_all);
}

// Without a Content-Length, expected stays at 0 while received still counts every byte. A progress
// display can read 0 as "size unknown".
TEST_F(UpdateServer, WithoutALengthTheExpectedSizeStaysZero) {
  const std::string data = installer(300'000);
  updates::Progress progress;
  const auto path = updates::download(settings_, base() + "/download/nolength/Setup.exe", sha256_hex(data), progress);
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(progress.expected.load(), 0u);
  EXPECT_EQ(progress.received.load(), data.size());
}

// All three failures leave neither a ".part" file nor Setup.exe behind. The texts differ by cause:
// a wrong digest (64 zeros), a connection dropped mid-body, and a file the server does not have.
TEST_F(UpdateServer, FailedDownloadsLeaveNothingBehind) {
  const std::string data = installer(400'000);
  struct Case {
    const char* what;
    std::string path;
    std::string sha256;
    const char* message;
  };
  const Case cases[] = {
      {"digest mismatch", "/download/Setup.exe", std::string(64, '0'),
       "Скачанный файл повреждён или подменён — установка отменена. Попробуйте позже или скачайте программу с сайта "
       "разработчика."},
      {"dropped connection", "/download/drop/Setup.exe", sha256_hex(data), "Загрузка оборвалась. Попробуйте ещё раз."},
      {"no such file", "/download/Missing.exe", sha256_hex(data),
       "Не удалось скачать обновление. Проверьте интернет и попробуйте ещё раз."},
  };
  for (const Case& c : cases) {
    updates::Progress progress;
    const auto path = updates::download(settings_, base() + c.path, c.sha256, progress);
    ASSERT_FALSE(path.ok()) << c.what;
    EXPECT_EQ(path.error(), c.message) << c.what;
    EXPECT_FALSE(part_left()) << c.what;
    EXPECT_FALSE(fs::exists(settings_.download_folder / "Setup.exe")) << c.what;
  }
}

// The canceller polls every 10 ms until 100,000 bytes have arrived, or for 500 rounds (about 5 s)
// at most. It then sets cancel either way, so the test ends even if the slow transfer never gets
// that far.
TEST_F(UpdateServer, ACancelInTheMiddleStopsAndCleansUp) {
  const std::string data = installer(2'000'000);  // about 2.5 s at the slow pace
  updates::Progress progress;
  std::thread canceller([&] {
    for (int i = 0; i < 500 && progress.received.load() < 100'000; ++i) std::this_thread::sleep_for(10ms);
    progress.cancel = true;
  });
  const auto path = updates::download(settings_, base() + "/download/slow/Setup.exe", sha256_hex(data), progress);
  canceller.join();
  ASSERT_FALSE(path.ok());
  EXPECT_EQ(path.error(), "Загрузка отменена.");
  // Fewer bytes than the file holds prove the download stopped early rather than finishing before
  // the cancel was seen.
  EXPECT_LT(progress.received.load(), data.size());
  EXPECT_FALSE(part_left());
}

// Waits (bounded) until `ready` holds.
bool soon(const std::function<bool()>& ready) {
  for (int i = 0; i < 1000; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return ready();
}

// Servers that stop sending: one after the first 10 bytes of the installer,
// one that never answers the request it took over TLS. The user's cancel ends
// either download, and so does the stall limit (shortened here) on its own.
TEST_F(UpdateServer, AStalledDownloadEndsByCancelOrByTheStallLimit) {
  const std::string data = installer(100'000);
  struct Case {
    const char* what;
    const char* path;
    bool cancel;
    const char* message;
  };
  const Case cases[] = {
      {"10 bytes then silence, cancelled", "/download/stall/Setup.exe", true, "Загрузка отменена."},
      {"no answer after TLS, cancelled", "/download/mute/Setup.exe", true, "Загрузка отменена."},
      {"10 bytes then silence", "/download/stall/Setup.exe", false, "Загрузка оборвалась. Попробуйте ещё раз."},
      {"no answer after TLS", "/download/mute/Setup.exe", false, "Загрузка оборвалась. Попробуйте ещё раз."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Truncates the request log so the wait below only sees this case's request, not the one the
    // previous case made to the same path.
    std::ofstream(root() / "requests.log", std::ios::trunc);
    auto settings = settings_;
    // Cancel cases get a one-hour stall limit so that only the cancel can end them. The others get
    // 1000 ms so that the stall limit alone must end them.
    settings.stall_limit = c.cancel ? std::chrono::milliseconds(std::chrono::hours(1)) : 1000ms;
    updates::Progress progress;
    // Runs the download on another thread so that this one can watch the server log and progress
    // and set cancel while the download waits.
    auto done = std::async(std::launch::async, [&] {
      return updates::download(settings, base() + c.path, sha256_hex(data), progress);
    });
    if (c.cancel) {
      // The server has the request, and the first bytes (if any come) are in.
      EXPECT_TRUE(soon([&] { return peers::read_file(root() / "requests.log").find(c.path) != std::string::npos; }));
      // Only the stall path sends 10 bytes; the mute path sends nothing. The cancel is set after
      // exactly 10 bytes are counted, so it lands while the download waits for more.
      if (std::string(c.path).find("stall") != std::string::npos) {
        EXPECT_TRUE(soon([&] { return progress.received.load() == 10; }));
      }
      progress.cancel = true;
    }
    // Bounds the wait at 30 s. Killing the server closes its end of the connection, so a download
    // stuck on the read returns and done.get() does not hang the test run.
    if (done.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "the download still waits for the server";
      ::kill(server_.pid(), SIGKILL);  // lets it end, so that the test can
    }
    const auto path = done.get();
    ASSERT_FALSE(path.ok());
    EXPECT_EQ(path.error(), c.message);
    EXPECT_FALSE(part_left());
  }
}

// A server that sends more than any installer is stopped at the cap, with or
// without announcing the length, before it can fill the disk.
TEST_F(UpdateServer, ADownloadLargerThanTheCapIsRefused) {
  const std::string data = installer(300'000);
  struct Case {
    const char* what;
    const char* path;
    std::uint64_t cap;
    bool taken;
  };
  const Case cases[] = {
      {"announced length above the cap", "/download/Setup.exe", 100'000, false},
      {"no length, body above the cap", "/download/nolength/Setup.exe", 100'000, false},
      {"exactly the cap", "/download/Setup.exe", 300'000, true},
      {"no length, exactly the cap", "/download/nolength/Setup.exe", 300'000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto settings = settings_;
    settings.largest_installer = c.cap;
    updates::Progress progress;
    const auto path = updates::download(settings, base() + c.path, sha256_hex(data), progress);
    EXPECT_LE(progress.received.load(), c.cap);
    if (c.taken) {
      ASSERT_TRUE(path.ok()) << path.error();
      EXPECT_EQ(peers::read_file(*path), data);
      // Removed so that a later refused case can check that no Setup.exe exists.
      fs::remove(*path);
      continue;
    }
    ASSERT_FALSE(path.ok());
    EXPECT_EQ(path.error(),
              "Скачанный файл повреждён или подменён — установка отменена. Попробуйте позже или скачайте программу с "
              "сайта разработчика.");
    EXPECT_FALSE(part_left());
    EXPECT_FALSE(fs::exists(settings_.download_folder / "Setup.exe"));
  }
}

// The download folder is the program's own: a link in its place, or a folder
// another user owns, is refused, and the link's target keeps its rights.
TEST_F(UpdateServer, ADownloadFolderThatIsALinkIsRefused) {
  const std::string data = installer(1000);
  const fs::path elsewhere = dir_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::permissions(elsewhere, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
  fs::create_directory_symlink(elsewhere, settings_.download_folder);
  updates::Progress progress;
  const auto path = updates::download(settings_, base() + "/download/Setup.exe", sha256_hex(data), progress);
  ASSERT_FALSE(path.ok());
  EXPECT_EQ(path.error(), "не создать папку загрузки: папка " + settings_.download_folder.string() + " — ссылка");
  EXPECT_EQ(fs::status(elsewhere).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_EQ(peers::read_file(root() / "requests.log"), "");
}

// The installer bytes are also copied to files/index, so the address ending in "/" gets the same
// body. The file must then be saved under the default installer name, since the URL gives no name.
TEST_F(UpdateServer, AnAddressEndingInASlashGetsTheDefaultName) {
  const std::string data = installer(1000);
  fs::copy_file(root() / "files" / "Setup.exe", root() / "files" / "index", fs::copy_options::overwrite_existing);
  updates::Progress progress;
  const auto path = updates::download(settings_, base() + "/download/", sha256_hex(data), progress);
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(*path, settings_.download_folder / "Quillmesh-Setup.exe");
  EXPECT_EQ(peers::read_file(*path), data);
}

// The fake installer is a shell script. It writes its arguments to marker.tmp and then renames it,
// so the marker only ever appears complete. The first call passes the digest of different bytes
// (script plus "\n") and must refuse before running anything or writing the restart file. The
// second call passes the right digest.
TEST(UpdateInstaller, StartsTheCheckedFileWithTheFourSilentArguments) {
  peers::TempDir dir;
  const fs::path marker = dir.path() / "marker";
  const std::string script = "#!/bin/sh\necho \"$@\" > '" + marker.string() + ".tmp'\nmv '" + marker.string() +
                             ".tmp' '" + marker.string() + "'\n";
  const fs::path installer = dir.write("Quillmesh-Setup.exe", script);
  const fs::path restart_word = dir.path() / updates::kRestartFile;

  // Bytes that changed after the download's check never run: the file is
  // hashed again right before the start, and no word is left for it.
  const auto changed = updates::run_installer(installer, sha256_hex(script + "\n"));
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error().rfind("Скачанный файл повреждён или подменён", 0), 0u) << changed.error();
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(restart_word));

  ASSERT_TRUE(updates::run_installer(installer, sha256_hex(script)).ok());
  // A successful start leaves the file readable, writable and executable by the owner only (0700).
  EXPECT_EQ(fs::status(installer).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec);
  EXPECT_TRUE(fs::exists(restart_word)) << "the word for the installer: start the program again";
  // The installer is started without waiting for it, so the marker can appear after run_installer
  // returns. The loop waits up to about 5 s.
  for (int i = 0; i < 500 && !fs::exists(marker); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(peers::read_file(marker), "/VERYSILENT /SUPPRESSMSGBOXES /NORESTART /CLOSEAPPLICATIONS\n");

  // A missing file fails with the "could not start the installer" prefix; only the start of the
  // text is compared.
  const auto missing = updates::run_installer(dir.path() / "gone.exe", sha256_hex(script));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().rfind("не удалось запустить установщик: ", 0), 0u);
}

// The private folder does not exist beforehand, so remember_launch must create it with 0700
// rights. It writes "--tray" for true and an empty file for false, and the second call overwrites
// the first.
TEST(UpdateInstaller, HowTheProgramRunsIsNotedForTheInstaller) {
  peers::TempDir dir;
  const fs::path folder = dir.path() / "private";
  ASSERT_TRUE(updates::remember_launch(folder, true).ok());
  EXPECT_EQ(peers::read_file(folder / updates::kLaunchFile), "--tray");
  ASSERT_TRUE(updates::remember_launch(folder, false).ok());
  EXPECT_EQ(peers::read_file(folder / updates::kLaunchFile), "");
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
}

}  // namespace
