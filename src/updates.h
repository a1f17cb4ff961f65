#pragma once
// Self-update. The maker's server answers with a manifest signed with
// Ed25519; only a correctly signed offer for this product, whose download
// address lies under the download prefix, is ever taken. The installer is
// downloaded while its SHA-256 is computed, into a folder only administrators
// can write when the program is elevated (else one of the user's own), and it
// is started only when that digest matches the signed one; right before the
// start the file is hashed again through a handle that keeps anyone from
// changing it until it runs. Nothing here retries by itself; every failure
// is one message for the window.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "result.h"

namespace updates {

inline constexpr const char* kCurrentVersion = "1.1.0";
inline constexpr const char* kProduct = "quillmesh";
inline constexpr const char* kManifestKind = "ostvalen-updates";
inline constexpr const char* kUserAgent = "Quillmesh update client";
inline constexpr std::int64_t kCheckEvery = 86399;  // seconds; due when more have passed
inline constexpr std::chrono::seconds kCheckTimeout{15};
inline constexpr std::size_t kDownloadChunk = 262144;
// A download that moves no byte for this long has broken off.
inline constexpr std::chrono::milliseconds kStallLimit{60'000};
// No installer is larger; a server sending more is not sending ours.
inline constexpr std::uint64_t kLargestInstaller = 256ull << 20;
inline constexpr const char* kDefaultInstallerName = "Quillmesh-Setup.exe";
inline const std::vector<std::string> kInstallerArguments = {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART",
                                                             "/CLOSEAPPLICATIONS"};

// Word for the Windows installer, which reads it from the private folder
// beside the program (paths.h) and deletes it: how the program was started
// ("--tray" or nothing), written at each start of the interception mode, and
// "start the program again once installed", left beside the downloaded
// installer (the private folder's "updates") just before a self-update starts
// it (the program may have quit before the installer looks).
inline constexpr const char* kLaunchFile = "launch.txt";
inline constexpr const char* kRestartFile = "restart-after-update";

// Where the program asks and what it trusts: the build's settings for the
// program, a test's own for the tests.
struct Settings {
  std::string server_base;      // "https://host/shop/api"
  std::string download_prefix;  // "https://host/download/"
  std::string public_key;       // 32-byte Ed25519 key, standard Base64 with padding
  std::filesystem::path state_file;       // update.json
  std::filesystem::path download_folder;  // a folder only the user can write
  // The folder download_folder lies in as the environment names it (the
  // user's cache folder); every folder below it is the program's own and
  // never a link. Empty: the parent of download_folder.
  std::filesystem::path download_base;
  // Limits of a download (tests shorten them).
  std::chrono::milliseconds stall_limit = kStallLimit;
  std::uint64_t largest_installer = kLargestInstaller;
};

// The build's server, prefix and key; the state file and download folder of
// the user running the program (Windows: APPDATA\Ostvalen\quillmesh, and
// for the installer the private folder beside the program when elevated,
// else the temporary folder's Ostvalen-updates; Linux: the user's config and
// cache folders).
Settings program_settings();

struct Offer {
  std::string version;
  std::string url;
  std::string sha256;  // 64 lower-case hex digits
  std::string changes;
  bool operator==(const Offer&) const = default;
};

// --- the state the window shows -------------------------------------------

struct Idle {};
struct Checking {};
struct UpToDate {};
struct UpdateFailed {
  std::string message;
};
struct Available {
  Offer offer;
};
struct Downloading {
  Offer offer;
};
struct Downloaded {
  std::filesystem::path installer;
  std::string sha256;  // the signed digest, checked again right before the start
};
using UpdateState = std::variant<Idle, Checking, UpToDate, UpdateFailed, Available, Downloading, Downloaded>;

// Beside the state: what the download has done so far, and the user's cancel.
struct Progress {
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> expected{0};  // 0: the server sent no length
  std::atomic<bool> cancel{false};
  void reset() {
    received = 0;
    expected = 0;
    cancel = false;
  }
};

// --- pieces ------------------------------------------------------------------

// <0, 0, >0 as a is older, the same, newer than b. Pieces split at dots, each
// an unsigned decimal with an optional "+" (anything else counts as 0).
int compare_versions(std::string_view a, std::string_view b);

// More than 86399 s since `last_check`, or the clock is before it.
bool check_due(std::int64_t last_check, std::int64_t now);

// update.json: a missing, unreadable or broken file is an empty object.
nlohmann::json load_state_file(const std::filesystem::path& path);
// Creates the folder, replaces the file in one step with the whole object
// pretty-printed; errors ignored.
void save_state_file(const std::filesystem::path& path, const nlohmann::json& state);
// Records `version` as skipped, keeping every other key.
void set_skipped(const std::filesystem::path& path, const std::string& version);
// `last_check` of the file, 0 when absent.
std::int64_t last_check(const std::filesystem::path& path);

// Base64: the standard alphabet with padding, or the URL-safe one without.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text);
std::optional<std::vector<std::uint8_t>> decode_base64url(std::string_view text);

// The signed payload of a manifest "payload.signature", parsed as JSON; nothing
// when the form, the key or the signature is wrong.
std::optional<nlohmann::json> verify_manifest(std::string_view manifest, std::string_view public_key);

// The offer in a verified payload, or nothing when it is not a valid offer
// for this product under `download_prefix`.
std::optional<Offer> offer_of(const nlohmann::json& payload, std::string_view download_prefix);

// --- the three steps -------------------------------------------------------

struct NoNewer {};
using CheckOutcome = std::variant<Offer, NoNewer, Failure>;

// Stamps last_check first, asks the server, verifies, compares; an automatic
// check (respect_skipped) offers nothing for the skipped version.
CheckOutcome check(const Settings& settings, bool respect_skipped,
                   std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Downloads to "<name>.part", checks the SHA-256, renames; the ".part" file
// never stays behind a failure. The cancel flag ends it within a fraction of
// a second whatever it waits for; so does `stall_limit` without a byte, and
// more than `largest_installer` bytes.
Result<std::filesystem::path> download(const Settings& settings, const std::string& url,
                                       const std::string& sha256, Progress& progress);

// Holds the installer open so that nobody can change it, hashes it again
// through that handle, and only when the digest is `sha256` leaves
// kRestartFile beside it and starts it with the four silent-mode arguments,
// without waiting (the word goes again when it does not start).
Result<void> run_installer(const std::filesystem::path& installer, std::string_view sha256);

// Writes kLaunchFile into `folder`: "--tray" when the program runs hidden.
Result<void> remember_launch(const std::filesystem::path& folder, bool hidden);

// Removes what earlier runs left in the download folder: ".part" files of
// broken downloads and installers already run. Called once at start.
void remove_leftovers(const Settings& settings);

// The file name a download gets: the text after the last "/", else the default.
std::string installer_name(std::string_view url);

}  // namespace updates
