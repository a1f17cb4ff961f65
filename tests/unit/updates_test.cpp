/*
 * Unit tests for the pure parts of the updater in the updates namespace: version comparison, the
 * once-a-day check rule, the JSON state file and how it is replaced, removal of leftover
 * downloads, the two base64 decoders, signed-manifest verification and the choice of an offer from
 * a verified payload. The manifest tests sign payloads with the update_signing support key. The
 * offer tests start from good_payload and change one field per case. The state and download tests
 * each work in their own peers::TempDir, so no test reads another's files.
 */
#include "updates.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "../support/peers.h"
#include "../support/update_signing.h"

// The pure parts of the self-update: versions, when a check is due, the
// state file, and which manifests and offers are taken.

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kPrefix = "https://downloads.test/download/";
// Sixty-four lowercase hex characters is the form offer_of returns. The cases below show that 63
// characters or one non-hex character are refused, and that uppercase input comes back lowered.
const std::string kDigest(64, 'a');

// A payload every check accepts: the expected kind and product, a url under kPrefix and a
// well-formed digest. Tests copy it and change one field, so only that field can cause a refusal.
json good_payload() {
  return {{"kind", "ostvalen-updates"},
          {"product", "quillmesh"},
          {"update", {{"version", "1.2.0"}, {"url", std::string(kPrefix) + "Quillmesh-Setup.exe"}, {"sha256", kDigest}}},
          {"changes", "Быстрее и надёжнее"}};
}

TEST(UpdateVersions, ComparePieceByPiece) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  // Pieces are split at dots and compared as numbers from the left, so "2" is below "10". A piece
  // that cannot be read ("x", "-1", an empty piece, or one over 64 bits) counts as 0. When all
  // shared pieces are equal, the string with more pieces is larger, so "1.1" is below "1.1.0". Yet
  // "" equals "0", because each is a single piece.
  const Case cases[] = {
      {"1.1.1", "1.1.0", 1},  {"1.1", "1.1.0", -1},   {"1.1.0.1", "1.1.0", 1}, {"1.10.0", "1.9.9", 1},
      {"1.1.0", "1.1.0", 0},  {" 1.2.0 ", "1.1.0", 1}, {"+2.0", "1.9", 1},      {"1.x.0", "1.0.0", 0},
      {"1.-1", "1.0", 0},     {"", "0", 0},            {"2", "10", -1},         {"1..2", "1.0.2", 0},
      {"18446744073709551616", "0", 0},  // too large for 64 bits: counts as 0
  };
  for (const Case& c : cases) {
    EXPECT_EQ(updates::compare_versions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    // Every case is also checked with its arguments swapped, so the comparison must give the
    // opposite sign.
    EXPECT_EQ(updates::compare_versions(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
  }
}

// check_due(last, now) is true once now - last reaches 86400. With now = 1'800'000'000, last = now
// - 86400 is due and now - 86399 is not. A last of 0 is long past. A last after now counts as due,
// so a clock set back does not stop checks.
TEST(UpdateCheckDue, AfterADayOrWhenTheClockWentBack) {
  const std::int64_t now = 1'800'000'000;
  EXPECT_TRUE(updates::check_due(0, now));
  EXPECT_TRUE(updates::check_due(now - 86400, now));
  EXPECT_FALSE(updates::check_due(now - 86399, now));
  EXPECT_FALSE(updates::check_due(now, now));
  EXPECT_TRUE(updates::check_due(now + 1, now));  // last_check in the future
}

TEST(UpdateStateFile, KeepsForeignKeysAndSurvivesABrokenFile) {
  peers::TempDir dir;
  // The Ostvalen/quillmesh folders do not exist yet. Loading then gives an empty object and
  // last_check gives 0, and the first save has to create the folders itself.
  const fs::path file = dir.path() / "Ostvalen" / "quillmesh" / "update.json";
  EXPECT_EQ(updates::load_state_file(file), json::object());
  EXPECT_EQ(updates::last_check(file), 0);

  updates::save_state_file(file, {{"theme", "dark"}, {"last_check", 1700000000}});
  // set_skipped reads the file, adds "skipped" and writes it back, so the "theme" key, which the
  // updater does not use, must survive.
  updates::set_skipped(file, "1.2.0");
  const json state = updates::load_state_file(file);
  EXPECT_EQ(state, json({{"theme", "dark"}, {"last_check", 1700000000}, {"skipped", "1.2.0"}}));
  EXPECT_EQ(updates::last_check(file), 1700000000);
  // The file must start with an opening brace, a newline and two spaces, i.e. JSON dumped with an
  // indent of 2.
  EXPECT_EQ(peers::read_file(file).find("{\n  \""), 0u);  // pretty-printed, two spaces

  // Bad syntax, an array, a bare string and an empty file all load as an empty object. set_skipped
  // then writes a new object that holds only "skipped".
  for (const char* broken : {"{not json", "[1, 2]", "\"text\"", ""}) {
    std::ofstream(file, std::ios::trunc) << broken;
    EXPECT_EQ(updates::load_state_file(file), json::object()) << broken;
    updates::set_skipped(file, "9.9");
    EXPECT_EQ(updates::load_state_file(file), json({{"skipped", "9.9"}})) << broken;
  }
}

// The state file is replaced in one step: a save the system stops half-way
// (a file size limit here, as a full disk would) leaves the old file whole.
TEST(UpdateStateFile, ASaveCutShortLeavesThePreviousFileWhole) {
  peers::TempDir dir;
  const fs::path file = dir.path() / "update.json";
  updates::save_state_file(file, {{"last_check", 1700000000}, {"skipped", "1.2.0"}});
  const std::string before = peers::read_file(file);
  json longer = updates::load_state_file(file);
  // A notes string four times the old file's size makes the new file larger than the limit set in
  // the child.
  longer["notes"] = std::string(before.size() * 4, 'x');

  // The save runs in a forked child so that the file size limit applies only there and not to the
  // test process.
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);  // the write then fails instead of killing
    // Half the old file's size: the longer save is sure to pass this limit part-way, while reading
    // the old file is not affected.
    const rlimit half{before.size() / 2, before.size() / 2};
    ::setrlimit(RLIMIT_FSIZE, &half);
    updates::save_state_file(file, longer);
    ::_exit(0);
  }
  int status = 0;
  // The parent reaps the child before it compares files, so the save has finished or failed by
  // then.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(peers::read_file(file), before);
  // Exactly one entry, the state file, is left in the folder; the cut-short save left no second
  // file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);
}

// What earlier runs left in the download folder goes at the next start; a
// link in the folder's place is never followed.
TEST(UpdateLeftovers, PartFilesAndOldInstallersAreRemoved) {
  peers::TempDir dir;
  updates::Settings settings;
  settings.download_base = dir.path() / "cache";
  settings.download_folder = settings.download_base / "quillmesh" / "updates";
  fs::create_directories(settings.download_folder);
  for (const char* name : {"Quillmesh-Setup.exe", "Quillmesh-Setup.exe.part", "Setup-1.2.0.exe"})
    std::ofstream(settings.download_folder / name) << "bytes";
  // All three names go: the finished installer, its .part download and an installer named with a
  // version.
  updates::remove_leftovers(settings);
  EXPECT_TRUE(fs::is_empty(settings.download_folder));
  // A second run on the now-empty folder must not fail.
  updates::remove_leftovers(settings);  // nothing left, nothing to say

  const fs::path theirs = dir.path() / "theirs";
  fs::create_directories(theirs);
  std::ofstream(theirs / "Setup.exe") << "keep";
  fs::remove_all(settings.download_base / "quillmesh");
  // The quillmesh folder under the download base becomes a symlink to a folder outside it.
  // Removing leftovers through that link must leave theirs/Setup.exe as it was.
  fs::create_directory_symlink(theirs, settings.download_base / "quillmesh");
  settings.download_folder = settings.download_base / "quillmesh";
  updates::remove_leftovers(settings);
  EXPECT_EQ(peers::read_file(theirs / "Setup.exe"), "keep");
}

// decode_base64 needs exact padding: it refuses "aGk" with no "=", an extra "=", an "=" in the
// middle, a space, and the url alphabet. decode_base64url refuses padding, "+" and "/", a lone
// character (too few bits for a byte) and "*".
TEST(UpdateBase64, StrictAlphabets) {
  EXPECT_EQ(updates::decode_base64("aGk="), (std::vector<std::uint8_t>{'h', 'i'}));
  EXPECT_EQ(updates::decode_base64url("aGk"), (std::vector<std::uint8_t>{'h', 'i'}));
  // "-" is 62, "_" is 63 and "8" is 60 in the url alphabet. 111110 111111 111100 gives the bytes
  // 0xFB and 0xFF, and the last two bits are zero.
  EXPECT_EQ(updates::decode_base64url("-_8"), (std::vector<std::uint8_t>{0xfb, 0xff}));
  for (const char* bad : {"aGk", "a=Gk", "aG k", "-_8=", "aGk=="})
    EXPECT_EQ(updates::decode_base64(bad), std::nullopt) << bad;
  for (const char* bad : {"+/8", "aGk=", "a", "a*b"}) EXPECT_EQ(updates::decode_base64url(bad), std::nullopt) << bad;
}

TEST(UpdateManifest, OnlyAGoodSignatureByTheRightKeyPasses) {
  const update_signing::Key key;
  const update_signing::Key other;
  const std::string payload = good_payload().dump();
  const std::string good = key.manifest(payload);
  // A manifest is the base64url payload, a dot, and the base64url signature. The cases below build
  // broken ones from these two parts.
  const std::string body = update_signing::base64url(payload);
  const std::string sig = update_signing::base64url(key.signature(payload));

  ASSERT_TRUE(updates::verify_manifest(good, key.public_base64()));
  EXPECT_EQ(*updates::verify_manifest(good, key.public_base64()), good_payload());
  // Trailing "=" signs after the signature are removed before decoding, so a padded manifest still
  // passes.
  EXPECT_TRUE(updates::verify_manifest(good + "==", key.public_base64())) << "trailing '=' is removed";

  struct Case {
    const char* what;
    std::string manifest;
    std::string key;
  };
  // Each case breaks one thing: the key, the separator, the signature length (too short and one
  // byte too long), the alphabet, the signed bytes, the key length, the key encoding, or JSON
  // parsing of a correctly signed payload.
  const Case cases[] = {
      {"another key", good, other.public_base64()},
      {"no dot", body + sig, key.public_base64()},
      {"short signature", body + "." + sig.substr(0, 80), key.public_base64()},
      {"long signature", body + "." + update_signing::base64url(key.signature(payload) + "x"), key.public_base64()},
      {"bad base64", body + "." + sig.substr(0, 40) + "*" + sig.substr(41), key.public_base64()},
      {"altered payload", update_signing::base64url(payload + " ") + "." + sig, key.public_base64()},
      {"key of 31 bytes", good, update_signing::base64(reinterpret_cast<const unsigned char*>("0123456789012345678901234567890"), 31)},
      {"key not base64", good, "not a key"},
      {"signed non-JSON", key.manifest("not json"), key.public_base64()},
  };
  for (const Case& c : cases) EXPECT_EQ(updates::verify_manifest(c.manifest, c.key), std::nullopt) << c.what;
}

TEST(UpdateOffer, OnlyAValidOfferForThisProductUnderThePrefix) {
  const auto offer = updates::offer_of(good_payload(), kPrefix);
  ASSERT_TRUE(offer);
  EXPECT_EQ(*offer, (updates::Offer{"1.2.0", std::string(kPrefix) + "Quillmesh-Setup.exe", kDigest, "Быстрее и надёжнее"}));

  json upper = good_payload();
  upper["update"]["sha256"] = std::string(64, 'A');
  // sha256 is lowered before it is returned, so uppercase digests in manifests compare equal to
  // lowercase ones.
  EXPECT_EQ(updates::offer_of(upper, kPrefix)->sha256, std::string(64, 'a'));
  json no_changes = good_payload();
  no_changes.erase("changes");
  // A missing or non-string "changes" field does not refuse the offer; it becomes an empty string.
  EXPECT_EQ(updates::offer_of(no_changes, kPrefix)->changes, "");
  json odd_changes = good_payload();
  odd_changes["changes"] = 5;
  EXPECT_EQ(updates::offer_of(odd_changes, kPrefix)->changes, "");

  struct Case {
    const char* what;
    void (*spoil)(json&);
  };
  const Case cases[] = {
      {"another product", [](json& p) { p["product"] = "otherapp"; }},
      {"another kind", [](json& p) { p["kind"] = "updates"; }},
      {"url off the prefix", [](json& p) { p["update"]["url"] = "https://evil.test/download/x.exe"; }},
      {"url looks like the prefix", [](json& p) { p["update"]["url"] = "https://downloads.test/downloadx/a.exe"; }},
      {"sha256 too short", [](json& p) { p["update"]["sha256"] = std::string(63, 'a'); }},
      {"sha256 not hex", [](json& p) { p["update"]["sha256"] = std::string(63, 'a') + "g"; }},
      {"version missing", [](json& p) { p["update"].erase("version"); }},
      {"version a number", [](json& p) { p["update"]["version"] = 2; }},
      {"update not an object", [](json& p) { p["update"] = "1.2.0"; }},
      {"not an object", [](json& p) { p = json::array(); }},
  };
  for (const Case& c : cases) {
    json payload = good_payload();
    c.spoil(payload);
    EXPECT_EQ(updates::offer_of(payload, kPrefix), std::nullopt) << c.what;
  }
}

// The name is the last path piece of the url. An address ending in "/" falls back to the fixed
// name "Quillmesh-Setup.exe".
TEST(UpdateInstallerName, TheLastPieceOfTheAddress) {
  EXPECT_EQ(updates::installer_name("https://h/download/Quillmesh-1.2.exe"), "Quillmesh-1.2.exe");
  EXPECT_EQ(updates::installer_name("https://h/download/"), "Quillmesh-Setup.exe");
}

}  // namespace
