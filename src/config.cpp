/*
 * Reads, writes and creates the JSON configuration. load_config first checks the file: if it is
 * absent, defaults are written; otherwise the text must be UTF-8. parse_config_text then drives
 * nlohmann's SAX reader through a TrackingIterator, so TreeBuilder can record the byte offset of
 * each value in a flat Node vector and refuse duplicate keys. Mapper, Object and the convert
 * overloads then map that tree onto a Config seeded from default_config, keeping the earliest
 * fault, which is reported as a line and column. Writing builds an ordered_json in a fixed key
 * order, refuses enumeration values outside their name tables, and stores the text with
 * write_private_file.
 */
#include "config.h"

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "paths.h"
#include "platform/fs.h"
#include "platform/process_id.h"
#include "text.h"

const char* const kDefaultProbeTarget = "www.google.com:443";

// Names as the file stores them, indexed by the enumerations' values.
namespace {

// Each array's order must match its enumeration's values: name_of indexes by value, and
// convert_enum casts the matching index back to the enumeration.
constexpr const char* kOutboundNames[] = {"socks5", "trojan", "vless"};
constexpr const char* kActionNames[] = {"proxy", "direct", "block"};
constexpr const char* kOnProxyDownNames[] = {"block", "direct"};

template <std::size_t N>
const char* name_of(const char* const (&names)[N], std::uint8_t value) {
  // An out-of-range value yields the empty string, which checked_name turns into an exception when
  // writing.
  return value < N ? names[value] : "";
}

}  // namespace

const char* to_string(OutboundKind kind) { return name_of(kOutboundNames, static_cast<std::uint8_t>(kind)); }
const char* to_string(Action action) { return name_of(kActionNames, static_cast<std::uint8_t>(action)); }
const char* to_string(OnProxyDown on_down) {
  return name_of(kOnProxyDownNames, static_cast<std::uint8_t>(on_down));
}

// ---------------------------------------------------------------------------
// Defaults

namespace {

Rule preset(std::string name, bool enabled, Action action, Match match) {
  Rule r;
  r.name = std::move(name);
  r.enabled = enabled;
  r.match = std::move(match);
  r.action = action;
  return r;
}

Match ips(std::vector<std::string> list) {
  Match m;
  m.ip = std::move(list);
  return m;
}

Match hosts(std::vector<std::string> list) {
  Match m;
  m.host = std::move(list);
  return m;
}

Match processes(std::vector<std::string> list) {
  Match m;
  m.process = std::move(list);
  return m;
}

// The first three presets are enabled; the two examples are written disabled so they appear in the
// file without taking effect.
std::vector<Rule> preset_rules() {
  return {
      preset("Локальные и приватные сети", true, Action::direct,
             ips({"127.0.0.0/8", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16",
                  "100.64.0.0/10", "224.0.0.0/4"})),
      preset("Банки и госуслуги — напрямую", true, Action::direct,
             hosts({"||gosuslugi.ru", "||nalog.gov.ru", "||nalog.ru", "||mos.ru", "||sfr.gov.ru", "||cbr.ru",
                    "||sberbank.ru", "||sber.ru", "||vtb.ru", "||gazprombank.ru", "||alfabank.ru", "||tbank.ru",
                    "||raiffeisen.ru"})),
      preset("Обновления Windows — напрямую", true, Action::direct,
             hosts({"||windowsupdate.com", "||update.microsoft.com", "||delivery.mp.microsoft.com"})),
      preset("Пример: рабочий портал — через прокси", false, Action::proxy, hosts({"||portal.example.com"})),
      preset("Пример: программа целиком — через прокси", false, Action::proxy, processes({"program.exe"})),
  };
}

}  // namespace

// Only these fields differ from Config's own initializers. Both a missing file and read_config
// start from this record.
Config default_config() {
  Config c;
  c.proxy.probe_target = kDefaultProbeTarget;
  c.excluded_processes = {"chatvpn.exe", "vpnagent.exe", "vpnui.exe", "fortisslvpndaemon.exe",
                          "fortitray.exe"};
  c.browser_processes = {"chrome.exe", "msedge.exe",  "firefox.exe",  "brave.exe",
                         "opera.exe",  "yandex.exe",  "vivaldi.exe", "msedgewebview2.exe"};
  c.rules = preset_rules();
  return c;
}

std::filesystem::path config_path() { return beside_executable("config.json"); }

// ---------------------------------------------------------------------------
// Reading: the JSON reader fills a small tree whose nodes remember where they
// start in the text; the tree is then mapped onto the record. Both steps
// report the first fault with its line and column.

namespace {

// A fault at a byte offset of the text.
struct Problem {
  // A byte offset into the text after any byte order mark has been stripped; place_of turns it
  // into a line and column.
  std::size_t offset = 0;
  std::string what;
};

// One JSON value. Children are indices into the one node vector, so even a
// deeply nested file is freed without recursion.
struct Node {
  // A floating node keeps no value. Fractions, and integers too big for 64 bits, reach the readers
  // only as floating, so the uint16 reader refuses them.
  enum class Kind : std::uint8_t { null, boolean, integer, floating, string, array, object };
  Kind kind = Kind::null;
  std::size_t offset = 0;
  bool flag = false;
  bool negative = false;  // integers below zero
  std::uint64_t number = 0;
  std::string text;
  // Objects keep their keys in file order; array members have empty keys. The first event creates
  // node 0, which is the root.
  std::vector<std::pair<std::string, std::size_t>> members;  // arrays: empty keys
};

// A user's text quoted for a message: one line, at most 40 characters.
std::string shown_text(std::string_view s) {
  // Counts characters by UTF-8 lead bytes, skipping 10xxxxxx continuation bytes. A 45-letter ASCII
  // name keeps its first 40 letters plus "…". The JSON dump adds the quotes, escapes newlines so
  // the result stays on one line, and replaces bytes that are not UTF-8.
  constexpr std::size_t kMaxChars = 40;
  std::string shown;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool starts_char = (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
    if (starts_char && ++chars > kMaxChars) {
      shown += "…";
      break;
    }
    shown += s[i];
  }
  return nlohmann::json(shown).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Line and column (both from 1; columns count characters) of a byte offset.
std::pair<std::size_t, std::size_t> place_of(std::string_view text, std::size_t offset) {
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++line;
      column = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++column;
    }
  }
  return {line, column};
}

// Hands the text to the JSON reader byte by byte and leaves its place in
// `*place`, so the tree builder knows how far the reader got at each event.
class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // The end iterator is given a null place, so only the begin copy, and the copies made from it,
  // report progress.
  TrackingIterator(const char* at, const char** place) : at_(at), place_(place) {}
  reference operator*() const { return *at_; }
  TrackingIterator& operator++() {
    ++at_;
    if (place_) *place_ = at_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator before = *this;
    ++*this;
    return before;
  }
  // Only positions are compared; `place_` plays no part in equality.
  bool operator==(const TrackingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_;
  const char** place_;
};

// The reader's English description in our words: "syntax error while parsing
// <context> - <lexer message>; last read: '<token>'" or "... - unexpected
// <token>", either followed by "; expected <token>".
std::optional<std::string> token_in_words(std::string_view name) {
  // Names that are not in this list give nothing, and callers then drop that piece of the message.
  if (name == "end of input") return "конец файла";
  if (name == "string literal") return "строка";
  if (name == "number literal") return "число";
  if (name == "true literal") return "true";
  if (name == "false literal") return "false";
  if (name == "null literal") return "null";
  if (name == "'[', '{', or a literal") return "значение";
  // A single quoted character such as "'}'" becomes «символ «}»».
  if (name.size() == 3 && name.front() == '\'' && name.back() == '\'') return fmt::format("символ «{}»", name[1]);
  return std::nullopt;
}

std::string lexer_fault_in_words(std::string_view message) {
  struct Entry {
    std::string_view prefix;
    const char* words;
  };
  // Matched by prefix, first hit wins; a message that matches no entry falls back to the generic
  // wording.
  static constexpr Entry kEntries[] = {
      {"invalid string: ill-formed UTF-8", "недопустимая последовательность UTF-8"},
      {"invalid string: missing closing quote", "строка не закрыта кавычкой"},
      {"invalid string: '\\u'", "после \\u нужны четыре шестнадцатеричные цифры"},
      {"invalid string: surrogate", "неверная суррогатная пара в \\u"},
      {"invalid string: forbidden character after backslash", "недопустимый символ после \\"},
      {"invalid string: control character", "управляющий символ в строке не экранирован"},
      {"invalid number", "неверная запись числа"},
      {"invalid literal", "недопустимый текст"},
      {"invalid BOM", "неверная метка порядка байтов"},
  };
  for (const auto& e : kEntries)
    if (message.starts_with(e.prefix)) return e.words;
  return "неверная запись JSON";
}

std::string syntax_fault_in_words(std::string_view what) {
  // Only the part after the first " - " is read; with no dash, the whole message is used.
  const auto dash = what.find(" - ");
  std::string_view detail = dash == std::string_view::npos ? what : what.substr(dash + 3);

  // The token expected comes last; the token read (`last read`) may hold
  // anything, so only a known name after the final marker counts.
  std::string expected;
  constexpr std::string_view kExpected = "; expected ";
  // rfind finds the last marker; the suffix is dropped from the detail only when it is a known
  // token name. For "syntax error while parsing object key - unexpected '}'; expected string
  // literal" the result is "неожиданный элемент: символ «}»; ожидается ключ в кавычках".
  if (const auto at = detail.rfind(kExpected); at != std::string_view::npos) {
    const std::string_view name = detail.substr(at + kExpected.size());
    if (const auto words = token_in_words(name)) {
      const bool key = name == "string literal" && what.find("while parsing object key") != std::string_view::npos;
      expected = key ? "ключ в кавычках" : *words;
      detail = detail.substr(0, at);
    }
  }

  std::string fault;
  constexpr std::string_view kUnexpected = "unexpected ";
  // A "last read" part marks a lexer fault, classified by its opening text. An unexpected end of
  // input is reported as the file breaking off.
  if (const auto at = detail.find("; last read: '"); at != std::string_view::npos) {
    fault = lexer_fault_in_words(detail.substr(0, at));
  } else if (detail.starts_with(kUnexpected)) {
    const auto got = token_in_words(detail.substr(kUnexpected.size()));
    if (got == "конец файла")
      fault = "файл обрывается";
    else
      fault = "неожиданный элемент: " + got.value_or("неизвестный");
  } else {
    fault = "неверная запись JSON";
  }
  if (!expected.empty()) fault += "; ожидается " + expected;
  return fault;
}

// SAX handler of the JSON reader: builds the node tree and refuses a key
// given twice in one object as soon as it is read.
class TreeBuilder {
 public:
  // `place` is the tracking iterator's position pointer; it and the text must outlive the builder.
  TreeBuilder(std::string_view text, const char* const* place) : text_(text), place_(place) {}

  std::vector<Node> nodes;
  std::optional<Problem> problem;

  bool null() {
    add(Node::Kind::null);
    return true;
  }
  bool boolean(bool value) {
    add(Node::Kind::boolean).flag = value;
    return true;
  }
  // A negative value keeps only its sign flag and leaves `number` at 0; the uint16 reader refuses
  // it by that flag.
  bool number_integer(std::int64_t value) {  // the reader uses it for negative numbers
    Node& n = add(Node::Kind::integer);
    n.negative = value < 0;
    n.number = value < 0 ? 0 : static_cast<std::uint64_t>(value);
    return true;
  }
  bool number_unsigned(std::uint64_t value) {
    add(Node::Kind::integer).number = value;
    return true;
  }
  // The value is dropped; only the kind is kept.
  bool number_float(double, const std::string&) {  // also integers too big for 64 bits
    add(Node::Kind::floating);
    return true;
  }
  bool string(std::string& value) {
    add(Node::Kind::string).text = std::move(value);
    return true;
  }
  // Returning false stops the read without setting `problem`, so parse_config_text falls back to a
  // generic fault at the end of the text.
  bool binary(nlohmann::json::binary_t&) { return false; }  // JSON text has none

  bool start_object(std::size_t) { return open(Node::Kind::object); }
  bool start_array(std::size_t) { return open(Node::Kind::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // Duplicates are checked against the innermost object's frame only, so the same key in two
  // sibling objects is allowed. Returning false stops the reader with this problem kept.
  bool key(std::string& name) {
    const std::size_t at = next_token();
    if (!frames_.back().keys.insert(name).second) {
      problem = Problem{at, fmt::format("ключ {} повторяется", shown_text(name))};
      return false;
    }
    pending_key_ = std::move(name);
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::json::exception& e) {
    // `position` counts the bytes read, the faulty one included.
    problem = Problem{position > 0 ? position - 1 : 0, syntax_fault_in_words(e.what())};
    return false;
  }

 private:
  struct Frame {
    std::size_t node;
    std::unordered_set<std::string> keys;
  };

  // How many bytes the reader has taken so far, read through the shared place pointer.
  std::size_t consumed() const { return static_cast<std::size_t>(*place_ - text_.data()); }

  // Start of the token just reported: between two events the reader passes
  // only white space, ':' and ','. (After a number it has read one byte
  // further, which is one of those or a closing bracket, so this still holds.)
  std::size_t next_token() {
    // Starts from where the previous event ended and skips separators to land on the token. For
    // `"port":  8080` after the key, it passes ':' and two spaces and lands on '8'. The anchor
    // then moves to the reader's current position for the next event.
    std::size_t at = anchor_;
    while (at < text_.size() && (text_[at] == ' ' || text_[at] == '\t' || text_[at] == '\n' ||
                                 text_[at] == '\r' || text_[at] == ':' || text_[at] == ','))
      ++at;
    anchor_ = consumed();
    return at;
  }

  // The new node is attached to the innermost open container under the pending key (empty inside
  // arrays), and the key is then cleared. The returned reference is used at once, before the next
  // emplace_back can move the vector.
  Node& add(Node::Kind kind) {
    const std::size_t at = next_token();
    const std::size_t index = nodes.size();
    if (!frames_.empty()) {
      nodes[frames_.back().node].members.emplace_back(std::move(pending_key_), index);
      pending_key_.clear();
    }
    Node& node = nodes.emplace_back();
    node.kind = kind;
    node.offset = at;
    return node;
  }

  bool open(Node::Kind kind) {
    add(kind);
    // The frame is pushed after add, so the container is attached to its parent rather than to
    // itself.
    frames_.push_back(Frame{nodes.size() - 1, {}});
    return true;
  }

  bool close() {
    frames_.pop_back();
    // Moving the anchor past the closing bracket keeps the next token search from starting inside
    // the container just closed.
    anchor_ = consumed();
    return true;
  }

  std::string_view text_;
  const char* const* place_;
  std::size_t anchor_ = 0;
  std::vector<Frame> frames_;
  std::string pending_key_;
};

// Maps the tree onto the record and keeps the earliest fault in the text.
class Mapper {
 public:
  // Holds a reference only; the builder's node vector must outlive the Mapper.
  explicit Mapper(const std::vector<Node>& nodes) : nodes_(nodes) {}

  const Node& at(std::size_t node) const { return nodes_[node]; }

  // `path` names the value for the user: "proxy.port", "rules[2].match".
  void fault(std::size_t node, const std::string& path, std::string_view what) {
    const std::size_t offset = nodes_[node].offset;
    // Keeps the fault that is earliest in the text, and the first one reported on a tie. With
    // faults at offsets 120 and then 40, the one at 40 is kept, and a later one at 40 is ignored.
    if (problem_ && problem_->offset <= offset) return;
    problem_ = Problem{offset, path.empty() ? std::string(what) : fmt::format("{}: {}", path, what)};
  }

  const std::optional<Problem>& problem() const { return problem_; }

 private:
  const std::vector<Node>& nodes_;
  std::optional<Problem> problem_;
};

// One reader per value type; each leaves `out` alone when the value is missing
// and reports a value of the wrong kind.
void convert(Mapper& m, std::size_t node, const std::string& path, std::string& out);
void convert(Mapper& m, std::size_t node, const std::string& path, std::optional<std::string>& out);
void convert(Mapper& m, std::size_t node, const std::string& path, bool& out);
void convert(Mapper& m, std::size_t node, const std::string& path, std::uint16_t& out);
void convert(Mapper& m, std::size_t node, const std::string& path, OutboundKind& out);
void convert(Mapper& m, std::size_t node, const std::string& path, std::optional<OutboundKind>& out);
void convert(Mapper& m, std::size_t node, const std::string& path, Action& out);
void convert(Mapper& m, std::size_t node, const std::string& path, OnProxyDown& out);
void convert(Mapper& m, std::size_t node, const std::string& path, ProxyCfg& out);
void convert(Mapper& m, std::size_t node, const std::string& path, TrojanCfg& out);
void convert(Mapper& m, std::size_t node, const std::string& path, VlessCfg& out);
void convert(Mapper& m, std::size_t node, const std::string& path, Match& out);
void convert(Mapper& m, std::size_t node, const std::string& path, Rule& out);
template <class T>
void convert(Mapper& m, std::size_t node, const std::string& path, std::vector<T>& out);

// A JSON object of the file; keys it is not asked for are ignored.
class Object {
 public:
  Object(Mapper& m, std::size_t node, std::string path) : m_(m), node_(node), path_(std::move(path)) {
    // A value that is not an object reports the fault once and makes this Object inert: read and
    // require then do nothing.
    valid_ = m.at(node).kind == Node::Kind::object;
    if (!valid_) m.fault(node, path_, path_.empty() ? "ожидается объект JSON" : "ожидается объект");
  }

  template <class T>
  void read(std::string_view key, T& out) const {
    // A missing key leaves `out` untouched, so the caller's default stands.
    if (const auto child = find(key)) convert(m_, *child, path_of(key), out);
  }

  template <class T>
  void require(std::string_view key, T& out) const {
    if (!valid_) return;
    if (const auto child = find(key))
      convert(m_, *child, path_of(key), out);
    else
      m_.fault(node_, path_, fmt::format("нет обязательного ключа \"{}\"", key));
  }

 private:
  std::optional<std::size_t> find(std::string_view key) const {
    if (!valid_) return std::nullopt;
    // Returns the first member with this name; the builder has already refused duplicates.
    for (const auto& [name, child] : m_.at(node_).members)
      if (name == key) return child;
    return std::nullopt;
  }

  std::string path_of(std::string_view key) const {
    return path_.empty() ? std::string(key) : fmt::format("{}.{}", path_, key);
  }

  Mapper& m_;
  std::size_t node_;
  std::string path_;
  bool valid_ = false;
};

void convert(Mapper& m, std::size_t node, const std::string& path, std::string& out) {
  const Node& n = m.at(node);
  // On the wrong kind, `out` is untouched and mapping goes on, so an earlier fault elsewhere can
  // still win.
  if (n.kind != Node::Kind::string) return m.fault(node, path, "ожидается строка");
  out = n.text;
}

void convert(Mapper& m, std::size_t node, const std::string& path, std::optional<std::string>& out) {
  const Node& n = m.at(node);
  if (n.kind == Node::Kind::null) {
    out.reset();
  } else if (n.kind == Node::Kind::string) {
    out = n.text;
  } else {
    m.fault(node, path, "ожидается строка или null");
  }
}

void convert(Mapper& m, std::size_t node, const std::string& path, bool& out) {
  const Node& n = m.at(node);
  if (n.kind != Node::Kind::boolean) return m.fault(node, path, "ожидается true или false");
  out = n.flag;
}

void convert(Mapper& m, std::size_t node, const std::string& path, std::uint16_t& out) {
  const Node& n = m.at(node);
  // Refuses floating nodes, negatives and values above 65535: 70000 fails, 8080 passes.
  if (n.kind != Node::Kind::integer || n.negative || n.number > UINT16_MAX)
    return m.fault(node, path, "ожидается целое число от 0 до 65535");
  out = static_cast<std::uint16_t>(n.number);
}

// One of `names`, case-sensitive; false (with the fault reported) otherwise.
template <class E, std::size_t N>
bool convert_enum(Mapper& m, std::size_t node, const std::string& path, const char* const (&names)[N],
                  E& out) {
  const Node& n = m.at(node);
  // The loop runs only for strings and compares names exactly, with case. The error lists the
  // names joined by ", ", for example "proxy, direct, block".
  for (std::size_t i = 0; i < N && n.kind == Node::Kind::string; ++i) {
    if (n.text == names[i]) {
      out = static_cast<E>(i);
      return true;
    }
  }
  std::string allowed;
  for (const char* name : names) allowed += allowed.empty() ? name : fmt::format(", {}", name);
  if (n.kind == Node::Kind::string)
    m.fault(node, path, fmt::format("недопустимое значение {}; допустимы: {}", shown_text(n.text), allowed));
  else
    m.fault(node, path, fmt::format("ожидается одно из: {}", allowed));
  return false;
}

void convert(Mapper& m, std::size_t node, const std::string& path, OutboundKind& out) {
  convert_enum(m, node, path, kOutboundNames, out);
}

void convert(Mapper& m, std::size_t node, const std::string& path, std::optional<OutboundKind>& out) {
  // null clears the choice; an invalid name leaves the earlier value and records the fault.
  if (m.at(node).kind == Node::Kind::null) return out.reset();
  OutboundKind kind{};
  if (convert_enum(m, node, path, kOutboundNames, kind)) out = kind;
}

void convert(Mapper& m, std::size_t node, const std::string& path, Action& out) {
  convert_enum(m, node, path, kActionNames, out);
}

void convert(Mapper& m, std::size_t node, const std::string& path, OnProxyDown& out) {
  convert_enum(m, node, path, kOnProxyDownNames, out);
}

template <class T>
void convert(Mapper& m, std::size_t node, const std::string& path, std::vector<T>& out) {
  const Node& n = m.at(node);
  if (n.kind != Node::Kind::array) return m.fault(node, path, "ожидается список");
  // Elements that fail stay default-constructed, but any recorded fault makes parse_config_text
  // discard the whole Config.
  std::vector<T> items(n.members.size());
  for (std::size_t i = 0; i < items.size(); ++i)
    convert(m, n.members[i].second, fmt::format("{}[{}]", path, i), items[i]);
  out = std::move(items);
}

void convert(Mapper& m, std::size_t node, const std::string& path, ProxyCfg& out) {
  const Object o(m, node, path);
  // Starts from a fresh ProxyCfg, not from `out`, so keys absent from the file take ProxyCfg's
  // defaults plus the default probe target; type, host and port must be present.
  ProxyCfg p;
  p.probe_target = kDefaultProbeTarget;
  o.require("type", p.type);
  o.require("host", p.host);
  o.require("port", p.port);
  o.read("probe_target", p.probe_target);
  o.read("auto_detect", p.auto_detect);
  o.read("username", p.username);
  o.read("password", p.password);
  out = std::move(p);
}

void convert(Mapper& m, std::size_t node, const std::string& path, TrojanCfg& out) {
  const Object o(m, node, path);
  // Every key is optional; absent ones keep TrojanCfg's defaults.
  TrojanCfg t;
  o.read("server", t.server);
  o.read("port", t.port);
  o.read("password", t.password);
  o.read("sni", t.sni);
  out = std::move(t);
}

void convert(Mapper& m, std::size_t node, const std::string& path, VlessCfg& out) {
  const Object o(m, node, path);
  VlessCfg v;
  o.read("server", v.server);
  o.read("port", v.port);
  o.read("uuid", v.uuid);
  o.read("flow", v.flow);
  o.read("sni", v.sni);
  o.read("public_key", v.public_key);
  o.read("short_id", v.short_id);
  o.read("fingerprint", v.fingerprint);
  o.read("spider_x", v.spider_x);
  out = std::move(v);
}

void convert(Mapper& m, std::size_t node, const std::string& path, Match& out) {
  const Object o(m, node, path);
  Match match;
  o.read("process", match.process);
  o.read("host", match.host);
  o.read("ip", match.ip);
  o.read("port", match.port);
  out = std::move(match);
}

void convert(Mapper& m, std::size_t node, const std::string& path, Rule& out) {
  const Object o(m, node, path);
  // name, match and action are required; enabled and outbound keep Rule's defaults when absent.
  Rule r;
  o.require("name", r.name);
  o.read("enabled", r.enabled);
  o.require("match", r.match);
  o.require("action", r.action);
  o.read("outbound", r.outbound);
  out = std::move(r);
}

// Every top-level key that is missing keeps its default.
Config read_config(Mapper& m, std::size_t root) {
  // A list that is present replaces the default entirely; for example, any "rules" array, even an
  // empty one, removes all the presets.
  Config c = default_config();
  const Object o(m, root, "");
  o.read("outbound", c.outbound);
  o.read("proxy", c.proxy);
  o.read("trojan", c.trojan);
  o.read("vless", c.vless);
  o.read("default_action", c.default_action);
  o.read("listen_port", c.listen_port);
  o.read("block_quic_for_proxied", c.block_quic_for_proxied);
  o.read("suppress_ipv6_for_proxied", c.suppress_ipv6_for_proxied);
  o.read("udp_through_tunnel", c.udp_through_tunnel);
  o.read("on_proxy_down", c.on_proxy_down);
  o.read("autostart", c.autostart);
  o.read("start_minimized", c.start_minimized);
  o.read("manage_system_proxy", c.manage_system_proxy);
  o.read("excluded_processes", c.excluded_processes);
  o.read("route_browsers", c.route_browsers);
  o.read("browser_processes", c.browser_processes);
  o.read("rules", c.rules);
  return c;
}

}  // namespace

Result<Config> parse_config_text(std::string_view text, std::string_view path) {
  // A byte order mark (editors on Windows like to add one) is not part of the text.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);

  const auto failure = [&](const Problem& p) {
    const auto [line, column] = place_of(text, p.offset);
    // The message reads "ошибка разбора <path>: строка L, столбец C: <what>".
    return fail(fmt::format("ошибка разбора {}: строка {}, столбец {}: {}", path, line, column, p.what));
  };

  // The begin iterator moves `place` as the reader consumes bytes; TreeBuilder reads it to turn
  // events into offsets.
  const char* place = text.data();
  TreeBuilder builder(text, &place);
  bool parsed = false;
  try {
    parsed = nlohmann::json::sax_parse(TrackingIterator(text.data(), &place),
                                       TrackingIterator(text.data() + text.size(), nullptr), &builder);
  } catch (const std::exception&) {
    parsed = false;  // the reader reports through parse_error; this is only a guard
  }
  // A failure with no recorded problem, as with refused binary data, is reported at the end of the
  // text.
  if (!parsed || builder.nodes.empty())
    return failure(builder.problem.value_or(Problem{text.size(), "неверная запись JSON"}));

  Mapper mapper(builder.nodes);
  Config config = read_config(mapper, 0);
  // Any mapping fault fails the whole load; a partly read Config is never returned.
  if (mapper.problem()) return failure(*mapper.problem());
  return config;
}

// ---------------------------------------------------------------------------
// Writing

namespace {

using Json = nlohmann::ordered_json;

template <class E>
const char* checked_name(E value) {
  const char* name = to_string(value);
  // Caught by config_to_text's std::exception branch, so an out-of-range enumeration becomes a
  // failed save, not a crash.
  if (*name == '\0') throw std::invalid_argument("значение перечисления вне допустимых");
  return name;
}

Json to_json(const ProxyCfg& p) {
  // ordered_json keeps insertion order, so keys appear in the file in the order set here; username
  // and password are written only when set.
  Json j = Json::object();
  j["type"] = p.type;
  j["host"] = p.host;
  j["port"] = p.port;
  j["probe_target"] = p.probe_target;
  j["auto_detect"] = p.auto_detect;
  if (p.username) j["username"] = *p.username;
  if (p.password) j["password"] = *p.password;
  return j;
}

Json to_json(const TrojanCfg& t) {
  Json j = Json::object();
  j["server"] = t.server;
  j["port"] = t.port;
  j["password"] = t.password;
  if (t.sni) j["sni"] = *t.sni;
  return j;
}

Json to_json(const VlessCfg& v) {
  Json j = Json::object();
  j["server"] = v.server;
  j["port"] = v.port;
  j["uuid"] = v.uuid;
  j["flow"] = v.flow;
  j["sni"] = v.sni;
  j["public_key"] = v.public_key;
  j["short_id"] = v.short_id;
  j["fingerprint"] = v.fingerprint;
  // spider_x is left out when empty; reading it back then keeps VlessCfg's default.
  if (!v.spider_x.empty()) j["spider_x"] = v.spider_x;
  return j;
}

Json to_json(const Match& match) {
  Json j = Json::object();
  // Empty lists are left out, and reading them back leaves Match's defaults.
  if (!match.process.empty()) j["process"] = match.process;
  if (!match.host.empty()) j["host"] = match.host;
  if (!match.ip.empty()) j["ip"] = match.ip;
  if (!match.port.empty()) j["port"] = match.port;
  return j;
}

Json to_json(const Rule& r) {
  Json j = Json::object();
  j["name"] = r.name;
  j["enabled"] = r.enabled;
  j["match"] = to_json(r.match);
  j["action"] = checked_name(r.action);
  // An unset outbound is left out, and reading the rule back leaves it unset.
  if (r.outbound) j["outbound"] = checked_name(*r.outbound);
  return j;
}

Json to_json(const Config& c) {
  Json j = Json::object();
  j["outbound"] = checked_name(c.outbound);
  j["proxy"] = to_json(c.proxy);
  j["trojan"] = to_json(c.trojan);
  j["vless"] = to_json(c.vless);
  j["default_action"] = checked_name(c.default_action);
  j["listen_port"] = c.listen_port;
  j["block_quic_for_proxied"] = c.block_quic_for_proxied;
  j["suppress_ipv6_for_proxied"] = c.suppress_ipv6_for_proxied;
  j["udp_through_tunnel"] = c.udp_through_tunnel;
  j["on_proxy_down"] = checked_name(c.on_proxy_down);
  j["autostart"] = c.autostart;
  j["start_minimized"] = c.start_minimized;
  j["manage_system_proxy"] = c.manage_system_proxy;
  j["excluded_processes"] = c.excluded_processes;
  j["route_browsers"] = c.route_browsers;
  j["browser_processes"] = c.browser_processes;
  Json rules = Json::array();
  for (const Rule& r : c.rules) rules.push_back(to_json(r));
  j["rules"] = std::move(rules);
  return j;
}

}  // namespace

Result<std::string> config_to_text(const Config& config) {
  try {
    // Non-ASCII stays as it is; a text that is not UTF-8 makes dump throw.
    return to_json(config).dump(2, ' ', false, Json::error_handler_t::strict) + "\n";
  } catch (const nlohmann::json::type_error& e) {
    const char* why = e.id == 316 ? "текст не в кодировке UTF-8" : "неверное значение";
    return fail(fmt::format("не удалось сериализовать конфиг: {}", why));
  } catch (const std::exception& e) {
    return fail(fmt::format("не удалось сериализовать конфиг: {}", e.what()));
  }
}

Result<void> save_config(const Config& config, const std::filesystem::path& path) {
  const auto text = config_to_text(config);
  // A serialization failure returns before the file is touched.
  if (!text) return fail(text.error());
  if (const auto written = platform::write_private_file(path, *text); !written)
    return fail(fmt::format("не записывается {}: {}", utf8_of(path), written.error()));
  return {};
}

Result<Config> load_config(const std::filesystem::path& path, MissingFile missing) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  // Only a file that is not there gets the defaults; one that could not be
  // looked at (no access, a loop of links) is never written over.
  if (status.type() == std::filesystem::file_type::not_found) {
    Config defaults = default_config();
    const auto saved = save_config(defaults, path);
    // In Create mode a failed save is an error; in any other mode the defaults are returned in
    // memory anyway.
    if (!saved && missing == MissingFile::Create) return fail(saved.error());
    return defaults;
  }
  if (ec) return fail(fmt::format("не читается {}: {}", utf8_of(path), ec.message()));
  const auto bytes = platform::read_file(path);
  if (!bytes) return fail(fmt::format("не читается {}: {}", utf8_of(path), bytes.error()));
  // Checked before parsing, so an encoding fault is reported for the whole file rather than at
  // some line and column.
  if (!text::is_valid_utf8(*bytes))
    return fail(fmt::format("не читается {}: текст не в кодировке UTF-8", utf8_of(path)));
  return parse_config_text(*bytes, utf8_of(path));
}

bool config_writable(const std::filesystem::path& path) {
  // A dot-file named with the current process id, in the target's directory, so concurrent
  // processes do not collide on it.
  const std::filesystem::path probe =
      path.parent_path() / path_from_utf8(fmt::format(".quillmesh-write-test-{}", platform::current_process_id()));
  if (!platform::write_private_file(probe, "")) return false;
  std::error_code ec;
  std::filesystem::remove(probe, ec);
  // A probe that cannot be removed counts as not writable.
  if (ec) return false;
  // If the target does not exist, a writable directory is enough; otherwise opening the file for
  // reading and writing decides.
  if (!std::filesystem::exists(path, ec)) return true;
  return std::fstream(path, std::ios::in | std::ios::out | std::ios::binary).is_open();
}
