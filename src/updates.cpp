/*
 * Checks a server for a newer signed release, downloads the installer into a private folder and
 * starts it. check stores the time of the check in a JSON state file, fetches a small answer over
 * HTTPS, verifies its Ed25519-signed manifest against the settings' public key, and returns an
 * Offer when the version is newer and not skipped. download streams the installer through a
 * watched libcurl transfer into a ".part" file, hashes it with SHA-256 as it goes, and renames it
 * only when the hash matches. run_installer hashes the held file once more before starting it. The
 * server, download prefix and key come from build-time macros and are empty when those are not
 * defined.
 */
#include "updates.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <memory>
#include <system_error>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "paths.h"
#include "platform/run.h"
#include "platform/environment.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "text.h"
#include "trust.h"

#ifndef QM_UPDATE_SERVER
#define QM_UPDATE_SERVER ""
#endif
#ifndef QM_UPDATE_DOWNLOAD_PREFIX
#define QM_UPDATE_DOWNLOAD_PREFIX ""
#endif
#ifndef QM_UPDATE_PUBLIC_KEY
#define QM_UPDATE_PUBLIC_KEY ""
#endif

namespace updates {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kUnreachable =
    "Не удалось связаться с сервером обновлений. Проверьте подключение к интернету и попробуйте ещё раз.";
constexpr const char* kNotUnderstood = "Сервер ответил непонятно. Попробуйте позже.";
constexpr const char* kBadSignature = "Ответ сервера не прошёл проверку подписи.";
constexpr const char* kDownloadFailed = "Не удалось скачать обновление. Проверьте интернет и попробуйте ещё раз.";
constexpr const char* kCancelled = "Загрузка отменена.";
constexpr const char* kBroken = "Загрузка оборвалась. Попробуйте ещё раз.";
constexpr const char* kWriteFailed = "Не удалось записать файл обновления.";
constexpr const char* kDamaged =
    "Скачанный файл повреждён или подменён — установка отменена. Попробуйте позже или скачайте программу с сайта "
    "разработчика.";
// A manifest answer is small; anything larger is not one.
constexpr std::size_t kLongestAnswer = 1 << 20;
// How often a running download looks at the cancel flag and its stall clock.
constexpr std::chrono::milliseconds kWatchStep{100};

// Reads one version piece as a decimal number after dropping one leading '+'. Empty text, a
// non-digit or a value past UINT64_MAX gives nullopt. For example, "+12" gives 12 and "1a" gives
// nothing.
std::optional<std::uint64_t> read_piece(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying, so value*10+digit can never pass UINT64_MAX.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Splits the trimmed version at dots, and any piece that does not read counts as 0. For example,
// "2.x" becomes {2, 0}.
std::vector<std::uint64_t> version_pieces(std::string_view version) {
  version = text::trim(version);
  std::vector<std::uint64_t> pieces;
  for (;;) {
    const auto dot = version.find('.');
    pieces.push_back(read_piece(version.substr(0, dot)).value_or(0));
    if (dot == std::string_view::npos) break;
    version.remove_prefix(dot + 1);
  }
  return pieces;
}

// One libcurl handle with what every update request shares: HTTPS only, the
// program's own trust anchors, no redirects, the User-Agent.
struct CurlHandle {
  CURL* h = nullptr;
  std::string roots;
  CurlHandle() {
    trust::setup_tls_library();
    // A static local, so libcurl's global init runs once per process, when the first handle is
    // made.
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    (void)initialised;
    h = curl_easy_init();
    if (!h) return;
    // Kept as a member because CURL_BLOB_NOCOPY makes libcurl use this buffer in place, so the
    // buffer must live as long as the handle.
    roots = trust::roots_pem();
    curl_blob blob{roots.data(), roots.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    // Clears the other CA sources, so peer verification uses the blob's roots alone.
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
    // Keeps libcurl from using signals for timeouts, which matters when the handle runs off the
    // main thread.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROXY, "");  // no proxy from the environment
  }
  ~CurlHandle() {
    if (h) curl_easy_cleanup(h);
  }
  CurlHandle(const CurlHandle&) = delete;
  CurlHandle& operator=(const CurlHandle&) = delete;
  // Gives 0 until a response has arrived.
  long status() const {
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }
};

// Anything outside 2xx is an error, including 0 for no response.
bool error_status(long code) { return code < 200 || code >= 300; }

// Fetches url into a string within kCheckTimeout. Gives nullopt on a transport error, a status
// outside 2xx, or a body longer than kLongestAnswer.
std::optional<std::string> get_small(const std::string& url) {
  CurlHandle curl;
  if (!curl.h) return std::nullopt;
  std::string body;
  curl_easy_setopt(curl.h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.h, CURLOPT_TIMEOUT_MS, static_cast<long>(kCheckTimeout.count() * 1000));
  curl_easy_setopt(curl.h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl.h, CURLOPT_WRITEFUNCTION,
                   +[](char* data, size_t size, size_t count, void* out) -> size_t {
                     auto* text = static_cast<std::string*>(out);
                     // Returning fewer bytes than it was given makes libcurl abort with a write
                     // error, so the body never grows past 1 MiB.
                     if (text->size() + size * count > kLongestAnswer) return 0;
                     text->append(data, size * count);
                     return size * count;
                   });
  if (curl_easy_perform(curl.h) != CURLE_OK || error_status(curl.status())) return std::nullopt;
  return body;
}

// Lowercase hex, matching the lowercased sha256 it is compared with.
std::string hex_of(const unsigned char* bytes, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// What the write callback of a download needs.
struct Transfer {
  fs::path part;
  std::ofstream file;
  // Set on the first call to open_part, so the status, length and file checks run only once.
  bool opened = false;
  // The message for the user. It is set by whichever step stopped the transfer, and download reads
  // it before choosing any fallback message.
  std::optional<std::string> failure;
  Progress* progress = nullptr;
  CurlHandle* curl = nullptr;
  EVP_MD_CTX* digest = nullptr;
  std::uint64_t bytes = 0;  // of the body, so far
  // The byte limit for the body, taken from the settings by download.
  std::uint64_t largest = kLargestInstaller;
};

// Called with the first bytes (or at the end for an empty body): checks the
// status, takes the length and creates the ".part" file.
bool open_part(Transfer& t) {
  if (t.opened) return true;
  t.opened = true;
  // By the time bytes arrive, the status line is known.
  if (error_status(t.curl->status())) {
    t.failure = kDownloadFailed;
    return false;
  }
  curl_off_t length = -1;
  curl_easy_getinfo(t.curl->h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  // An unknown length, reported by libcurl as -1, leaves expected at 0, so only a stated length
  // can be refused here.
  t.progress->expected = length > 0 ? static_cast<std::uint64_t>(length) : 0;
  // Refused before a byte reaches the disk; the digest would fail anyway.
  if (t.progress->expected > t.largest) {
    t.failure = kDamaged;
    return false;
  }
  t.file.open(t.part, std::ios::binary | std::ios::trunc);
  if (!t.file) {
    // errno still holds the reason the open failed.
    t.failure = fmt::format("не создать файл: {}", std::error_code(errno, std::generic_category()).message());
    return false;
  }
  return true;
}

// The write callback for libcurl. Returning anything other than n aborts the transfer, and
// t.failure then says why.
size_t write_part(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!open_part(t)) return 0;
  // Cancel is checked both before and after the write, so a cancel set during a slow write stops
  // the transfer at this chunk.
  if (t.progress->cancel.load()) {
    t.failure = kCancelled;
    return 0;
  }
  // Written as a subtraction so the sum cannot overflow. bytes never passes largest, so the
  // subtraction cannot wrap. With largest 100, bytes 90 and n 20, the test 20 > 10 stops the
  // transfer.
  if (n > t.largest - t.bytes) {
    t.failure = kDamaged;
    return 0;
  }
  t.bytes += n;
  t.file.write(data, static_cast<std::streamsize>(n));
  if (!t.file) {
    t.failure = kWriteFailed;
    return 0;
  }
  // Only bytes that reached the file are hashed, so the digest matches the file on disk.
  EVP_DigestUpdate(t.digest, data, n);
  t.progress->received += n;
  if (t.progress->cancel.load()) {
    t.failure = kCancelled;
    return 0;
  }
  return n;
}

// Runs the transfer, looking at the cancel flag and the stall clock between
// waits of at most kWatchStep: libcurl's write callback comes only with
// bytes, and its own limits know nothing of a cancel. Sets the failure when
// it stops the transfer itself.
CURLcode perform_watched(Transfer& t, std::chrono::milliseconds stall_limit) {
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), &curl_multi_cleanup);
  if (!multi || curl_multi_add_handle(multi.get(), t.curl->h) != CURLM_OK) return CURLE_FAILED_INIT;
  // The poll wait is min(stall_limit, 100 ms), clamped to 1..100 ms. A 30 ms stall limit polls
  // every 30 ms, and a zero limit polls every 1 ms.
  const int wait_ms = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(
      std::min(stall_limit, std::chrono::milliseconds(kWatchStep)).count(), 1, kWatchStep.count()));
  CURLcode code = CURLE_OK;
  std::uint64_t seen = t.bytes;
  auto moved = std::chrono::steady_clock::now();
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      code = CURLE_RECV_ERROR;
      break;
    }
    if (running == 0) {
      int left = 0;
      while (const CURLMsg* message = curl_multi_info_read(multi.get(), &left))
        if (message->msg == CURLMSG_DONE) code = message->data.result;
      break;
    }
    if (t.progress->cancel.load()) {
      t.failure = kCancelled;
      code = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    // New bytes restart the stall clock. Otherwise the time since the last bytes arrived is
    // compared with stall_limit.
    if (t.bytes != seen) {
      seen = t.bytes;
      moved = now;
    } else if (now - moved >= stall_limit) {
      t.failure = kBroken;
      code = CURLE_OPERATION_TIMEDOUT;
      break;
    }
    if (curl_multi_poll(multi.get(), nullptr, 0, wait_ms, nullptr) != CURLM_OK) {
      code = CURLE_RECV_ERROR;
      break;
    }
  }
  // Detached before the multi handle is freed, because download still uses the easy handle
  // afterwards.
  curl_multi_remove_handle(multi.get(), t.curl->h);
  return code;
}

// The download folder as the environment's folder and the program's own below it.
std::pair<fs::path, fs::path> download_folder_parts(const Settings& settings) {
  if (!settings.download_base.empty()) {
    // Used only when the folder lies under download_base. Base /a with folder /a/b/c gives {/a,
    // b/c}. A folder outside the base gives a path starting with "..", and the split falls back to
    // parent and name.
    const fs::path below = settings.download_folder.lexically_relative(settings.download_base);
    if (!below.empty() && *below.begin() != "..") return {settings.download_base, below};
  }
  return {settings.download_folder.parent_path(), settings.download_folder.filename()};
}

// An XDG variable counts only when it holds an absolute path. Otherwise HOME plus the fallback is
// used, and without HOME the current folder. Only the non-Windows branch calls it.
[[maybe_unused]] fs::path user_folder(const char* xdg, const char* fallback) {
  if (auto v = platform::environment_value(xdg); v && !v->empty() && (*v)[0] == '/') return fs::path(*v);
  if (auto home = platform::environment_value("HOME"); home && !home->empty()) return fs::path(*home) / fallback;
  return fs::current_path();
}

}  // namespace

Settings program_settings() {
  Settings s;
  s.server_base = QM_UPDATE_SERVER;
  s.download_prefix = QM_UPDATE_DOWNLOAD_PREFIX;
  s.public_key = QM_UPDATE_PUBLIC_KEY;
#ifdef _WIN32
  // Without APPDATA the current folder.
  const fs::path appdata = platform::user_settings_folder().value_or(fs::path());
  s.state_file = appdata / "Ostvalen" / "quillmesh" / "update.json";
  // The installer runs elevated: from a folder only administrators can write
  // when we are elevated ourselves. Its own folder inside, since leftovers
  // are swept from it and the private folder holds the word for the installer.
  if (auto admin = admin_only_folder()) {
    s.download_base = admin->parent_path();
    s.download_folder = *admin / "updates";
  } else {
    std::error_code ec;
    // download_base stays empty here, so download_folder_parts splits off the folder's last name.
    s.download_folder = fs::temp_directory_path(ec) / "Ostvalen-updates";
  }
#else
  s.state_file = platform::user_settings_folder().value_or(fs::current_path()) / "quillmesh" / "update.json";
  s.download_base = user_folder("XDG_CACHE_HOME", ".cache");
  s.download_folder = s.download_base / "quillmesh" / "updates";
#endif
  return s;
}

// Compares numeric pieces in order, and when one list is a prefix of the other, the longer one is
// newer. So "1.10" is above "1.9", and "1.2" is below "1.2.0".
int compare_versions(std::string_view a, std::string_view b) {
  const auto x = version_pieces(a);
  const auto y = version_pieces(b);
  for (std::size_t i = 0; i < x.size() && i < y.size(); ++i)
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  if (x.size() == y.size()) return 0;
  return x.size() < y.size() ? -1 : 1;
}

// A check is due when more than kCheckEvery has passed, or when now is earlier than last because
// the clock went back, so a stamp in the future never blocks checks.
bool check_due(std::int64_t last, std::int64_t now) { return now - last > kCheckEvery || now < last; }

// A missing, unreadable, malformed or non-object file reads as an empty object, so callers can
// index it freely.
json load_state_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return json::object();
  json state = json::parse(in, nullptr, false);
  if (state.is_discarded() || !state.is_object()) return json::object();
  return state;
}

void save_state_file(const fs::path& path, const json& state) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  // Replaced in one step: a crash or a full disk never leaves half of it.
  (void)platform::write_private_file(path, state.dump(2, ' ', false, json::error_handler_t::replace) + "\n");
}

// Read, change, write back, so last_check and any other keys are kept.
void set_skipped(const fs::path& path, const std::string& version) {
  json state = load_state_file(path);
  state["skipped"] = version;
  save_state_file(path, state);
}

// Gives 0 when the key is missing or not an integer, and check_due treats 0 as long ago.
std::int64_t last_check(const fs::path& path) {
  const json state = load_state_file(path);
  const auto it = state.find("last_check");
  if (it == state.end() || !it->is_number_integer()) return 0;
  return it->get<std::int64_t>();
}

// Accepts strict standard base64 only: a length that is a multiple of 4, only the standard
// alphabet, '=' only in the last two places, and no letter after a '='.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool alphabet = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
    if (c == '=') {
      if (i + 2 < text.size()) return std::nullopt;  // padding only at the end
      ++padding;
    } else if (!alphabet || padding > 0) {
      return std::nullopt;
    }
  }
  if (padding > 2) return std::nullopt;
  // EVP_DecodeBlock writes 3 bytes for every 4 characters and counts padding as zero bytes, so the
  // padding is taken off its count. Eight characters with one '=' give n 6 and keep 5 bytes.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 1);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

// Maps '-' and '_' to '+' and '/', refuses the characters of standard base64 and '=', then pads to
// a multiple of 4. A length of 1 mod 4 can never be valid, so it is refused.
std::optional<std::vector<std::uint8_t>> decode_base64url(std::string_view text) {
  std::string standard(text);
  for (char& c : standard) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
    else if (c == '+' || c == '/' || c == '=') return std::nullopt;
  }
  if (standard.size() % 4 == 1) return std::nullopt;
  while (standard.size() % 4 != 0) standard += '=';
  return decode_base64(standard);
}

// The manifest is base64url(payload), a '.', then base64url(signature). The signature must be 64
// bytes and the key 32 raw bytes given in standard base64, the Ed25519 sizes. Trailing '=' is
// stripped first because decode_base64url refuses it.
std::optional<json> verify_manifest(std::string_view manifest, std::string_view public_key) {
  const auto dot = manifest.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto strip = [](std::string_view s) {
    while (!s.empty() && s.back() == '=') s.remove_suffix(1);
    return s;
  };
  const auto payload = decode_base64url(strip(manifest.substr(0, dot)));
  const auto signature = decode_base64url(strip(manifest.substr(dot + 1)));
  if (!payload || !signature || signature->size() != 64) return std::nullopt;
  const auto key = decode_base64(public_key);
  if (!key || key->size() != 32) return std::nullopt;

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key->data(), key->size()), &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Ed25519 signs the message itself, so no digest is named when the verify context is set up.
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return std::nullopt;
  if (EVP_DigestVerify(ctx.get(), signature->data(), signature->size(), payload->data(), payload->size()) != 1)
    return std::nullopt;
  // Any JSON kind is returned, and offer_of checks that it is an object.
  json parsed = json::parse(payload->begin(), payload->end(), nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

// Builds an Offer only when kind and product match, update has string url, sha256 and version, the
// url starts with download_prefix, and sha256 is 64 hex digits.
std::optional<Offer> offer_of(const json& payload, std::string_view download_prefix) {
  if (!payload.is_object()) return std::nullopt;
  const auto is_string = [&](const json& o, const char* key, std::string_view want = {}) {
    const auto it = o.find(key);
    return it != o.end() && it->is_string() && (want.empty() || it->get_ref<const std::string&>() == want);
  };
  if (!is_string(payload, "kind", kManifestKind) || !is_string(payload, "product", kProduct)) return std::nullopt;
  const auto update = payload.find("update");
  if (update == payload.end() || !update->is_object()) return std::nullopt;
  if (!is_string(*update, "url") || !is_string(*update, "sha256") || !is_string(*update, "version"))
    return std::nullopt;
  Offer offer;
  offer.url = update->at("url").get<std::string>();
  // An empty prefix accepts no url at all.
  if (download_prefix.empty() || offer.url.rfind(download_prefix, 0) != 0) return std::nullopt;
  offer.sha256 = text::ascii_lower(update->at("sha256").get<std::string>());
  if (offer.sha256.size() != 64 ||
      !std::all_of(offer.sha256.begin(), offer.sha256.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
    return std::nullopt;
  offer.version = update->at("version").get<std::string>();
  if (is_string(payload, "changes")) offer.changes = payload.at("changes").get<std::string>();
  return offer;
}

CheckOutcome check(const Settings& settings, bool respect_skipped, std::chrono::system_clock::time_point now) {
  json state = load_state_file(settings.state_file);
  // The check time is saved before any network work, so a failed check still counts as done. Times
  // before the epoch are stored as 0.
  state["last_check"] = std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  save_state_file(settings.state_file, state);

  const auto body = get_small(settings.server_base + "/updates?product=" + kProduct);
  if (!body) return fail(kUnreachable);
  const json answer = json::parse(*body, nullptr, false);
  if (answer.is_discarded()) return fail(kNotUnderstood);
  const auto manifest = answer.is_object() ? answer.find("manifest") : answer.end();
  // An answer without a string manifest is reported the same way as a manifest whose signature
  // fails.
  if (!answer.is_object() || manifest == answer.end() || !manifest->is_string()) return fail(kBadSignature);
  const auto payload = verify_manifest(manifest->get_ref<const std::string&>(), settings.public_key);
  if (!payload) return fail(kBadSignature);

  const auto offer = offer_of(*payload, settings.download_prefix);
  // A payload that is not a valid offer reads as nothing newer, not as an error.
  if (!offer || compare_versions(offer->version, kCurrentVersion) <= 0) return NoNewer{};
  const auto skipped = state.find("skipped");
  if (respect_skipped && skipped != state.end() && skipped->is_string() && *skipped == offer->version)
    return NoNewer{};
  return *offer;
}

// Takes the text after the last '/', or the whole url when it has none. A url ending in '/' gives
// kDefaultInstallerName.
std::string installer_name(std::string_view url) {
  const auto slash = url.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? url : url.substr(slash + 1);
  return name.empty() ? std::string(kDefaultInstallerName) : std::string(name);
}

Result<fs::path> download(const Settings& settings, const std::string& url, const std::string& sha256,
                          Progress& progress) {
  // The installer will run from here: nobody else may write into it.
  const auto [base, below] = download_folder_parts(settings);
  if (auto made = platform::make_private_folder(base, below); !made)
    return fail(fmt::format("не создать папку загрузки: {}", made.error()));
  const std::string name = installer_name(url);
  // A name from the address must stay a plain file name inside the folder.
  const fs::path final_path = settings.download_folder / path_from_utf8(name);
  if (name == "." || name == ".." || name.find('\\') != std::string::npos || final_path.parent_path() != settings.download_folder)
    return fail(kDownloadFailed);
  Transfer t;
  t.part = settings.download_folder / path_from_utf8(name + ".part");
  t.progress = &progress;
  t.largest = settings.largest_installer;
  CurlHandle curl;
  t.curl = &curl;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!curl.h || !digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) return fail(kDownloadFailed);
  t.digest = digest.get();
  // The stream is closed first so the file can be removed.
  const auto remove_part = [&] {
    t.file.close();
    std::error_code ignored;
    fs::remove(t.part, ignored);
  };

  curl_easy_setopt(curl.h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.h, CURLOPT_BUFFERSIZE, static_cast<long>(kDownloadChunk));
  // Only connecting has a time limit. The body is bounded by the stall watch in perform_watched.
  curl_easy_setopt(curl.h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kCheckTimeout.count() * 1000));
  curl_easy_setopt(curl.h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl.h, CURLOPT_WRITEFUNCTION, &write_part);
  const CURLcode code = perform_watched(t, settings.stall_limit);
  // An empty body never calls write_part, so open_part runs here to check the status and create
  // the file.
  if (code == CURLE_OK && !open_part(t) && !t.failure) t.failure = kDownloadFailed;
  // A failure before the first bytes is a failed download, and one after them is a broken
  // transfer.
  if (code != CURLE_OK && !t.failure) t.failure = t.opened ? kBroken : kDownloadFailed;
  if (code == CURLE_OK && !t.failure && error_status(curl.status())) t.failure = kDownloadFailed;
  if (!t.failure) {
    // Flushed so that a late write error is caught before the hash is trusted with the file.
    t.file.flush();
    if (!t.file) t.failure = kWriteFailed;
  }
  if (t.failure) {
    remove_part();
    return fail(*t.failure);
  }
  t.file.close();
  unsigned char bytes[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(t.digest, bytes, &length);
  if (hex_of(bytes, length) != text::ascii_lower(sha256)) {
    remove_part();
    return fail(kDamaged);
  }
  std::error_code ec;
  // The final name appears only after the hash matched.
  fs::rename(t.part, final_path, ec);
  if (ec) {
    remove_part();
    return fail(fmt::format("не переименовать файл: {}", ec.message()));
  }
  return final_path;
}

// Empties the program's folder below the base, which removes broken downloads and installers that
// already ran.
void remove_leftovers(const Settings& settings) {
  const auto [base, below] = download_folder_parts(settings);
  (void)platform::empty_private_folder(base, below);
}

// Hashes the installer again through a held handle and starts it detached only when it matches
// sha256.
Result<void> run_installer(const fs::path& installer, std::string_view sha256) {
#ifndef _WIN32
  // The downloaded file is the installer here: runnable by its owner only.
  std::error_code ec;
  fs::permissions(installer, fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec,
                  fs::perm_options::replace, ec);
#endif
  // From here to the start nobody can change the file: what runs is what is checked.
  auto held = platform::HeldFile::open(installer);
  if (!held) return fail(fmt::format("не удалось запустить установщик: {}", held.error()));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) return fail(kDamaged);
  // Reads until a read returns 0 bytes, and any read error ends with that error.
  std::vector<char> chunk(kDownloadChunk);
  for (;;) {
    auto n = held->read(chunk.data(), chunk.size());
    if (!n) return fail(fmt::format("не удалось запустить установщик: {}", n.error()));
    if (*n == 0) break;
    EVP_DigestUpdate(digest.get(), chunk.data(), *n);
  }
  unsigned char bytes[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(digest.get(), bytes, &length);
  if (hex_of(bytes, length) != text::ascii_lower(sha256)) return fail(kDamaged);

  // An empty marker beside the installer, written before the start and removed again when the
  // start fails.
  const fs::path restart = installer.parent_path() / kRestartFile;
  (void)platform::write_private_file(restart, "");
  auto started = platform::start_detached(installer, kInstallerArguments);
  if (!started) {
    std::error_code ignored;
    fs::remove(restart, ignored);
    return fail(fmt::format("не удалось запустить установщик: {}", started.error()));
  }
  return {};
}

// Writes kLaunchFile in a private folder, holding "--tray" for a hidden start and an empty text
// otherwise.
Result<void> remember_launch(const fs::path& folder, bool hidden) {
  if (auto made = platform::make_private_folder(folder.parent_path(), folder.filename()); !made) return made;
  return platform::write_private_file(folder / kLaunchFile, hidden ? "--tray" : "");
}

}  // namespace updates
