// The window rendered for real under a private X server: frames are read back
// from the graphics buffer and checked by colour, and every page is saved as
// a PNG beside the build (ui-screenshots/) for a person to look at.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stb_image_write.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "../support/peers.h"
#include "../support/test_pki.h"
#include "../support/update_signing.h"
#include "config.h"
#include "demo.h"
#include "live.h"
#include "state.h"
#include "trust.h"
#include "updates.h"
#include "ui/theme.h"
#include "ui/ui_state.h"
#include "ui/window.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using ui::Rgb;

// Xvfb on a display it picks itself (-displayfd), so tests can run side by side.
class PrivateDisplay {
 public:
  bool start() {
    int fds[2];
    if (pipe(fds) != 0) return false;
    const std::string fd = std::to_string(fds[1]);
    std::vector<std::string> args{"Xvfb", "-displayfd", fd, "-screen", "0", "1280x800x24", "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      pid_ = -1;
      return false;
    }
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    for (int waited = 0; waited < 100 && number.find('\n') == std::string::npos; ++waited) {
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[16];
      const ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    if (number.find('\n') == std::string::npos) return false;
    number.erase(number.find('\n'));
    setenv("DISPLAY", (":" + number).c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    return true;
  }

  ~PrivateDisplay() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

struct Shot {
  ui::Pixels pixels;
  Rgb at(int x, int y) const {
    const std::size_t i = (static_cast<std::size_t>(y) * pixels.width + x) * 4;
    return {pixels.rgba[i], pixels.rgba[i + 1], pixels.rgba[i + 2]};
  }
};

bool same(Rgb a, Rgb b, int tolerance = 0) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

::testing::AssertionResult is(Rgb got, Rgb want) {
  if (same(got, want)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "colour " << int(got.r) << "," << int(got.g) << "," << int(got.b)
                                       << " instead of " << int(want.r) << "," << int(want.g) << "," << int(want.b);
}

// `colour` at `alpha` over `under`, as the blender makes it.
Rgb over(Rgb colour, float alpha, Rgb under) {
  const float a = static_cast<float>(static_cast<int>(alpha * 255.0f + 0.5f)) / 255.0f;
  const auto mix = [a](int c, int u) { return static_cast<std::uint8_t>(u + (c - u) * a + 0.5f); };
  return {mix(colour.r, under.r), mix(colour.g, under.g), mix(colour.b, under.b)};
}

int count(const Shot& s, Rgb colour, int x0, int y0, int x1, int y1, int tolerance = 0) {
  int n = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) n += same(s.at(x, y), colour, tolerance);
  return n;
}

// x of every column in the box that holds `colour` for at least `run` pixels
// in a row, left to right (neighbouring columns count once).
std::vector<int> strips(const Shot& s, Rgb colour, int x0, int y0, int x1, int y1, int run) {
  std::vector<int> found;
  for (int x = x0; x < x1; ++x) {
    int longest = 0, current = 0;
    for (int y = y0; y < y1; ++y) {
      current = same(s.at(x, y), colour) ? current + 1 : 0;
      longest = std::max(longest, current);
    }
    if (longest >= run && (found.empty() || x - found.back() > 8)) found.push_back(x);
  }
  return found;
}

// First and last y of the run of `colour` that column x holds, from the top.
std::pair<int, int> run_of(const Shot& s, Rgb colour, int x, int y0 = 0) {
  int first = -1;
  for (int y = y0; y < s.pixels.height; ++y) {
    if (same(s.at(x, y), colour)) {
      if (first < 0) first = y;
    } else if (first >= 0) {
      return {first, y - 1};
    }
  }
  return {first, first < 0 ? -1 : s.pixels.height - 1};
}

// The system check as the window runs it, held until the test lets it
// finish with the results it chooses; counts its runs.
// Runs of rows (first, last y) in which some pixel between x0 and x1 is
// near `colour`: the lines of text or the frames in that strip.
std::vector<std::pair<int, int>> rows_with(const Shot& s, Rgb colour, int x0, int x1, int y0, int y1,
                                           int tolerance = 0) {
  std::vector<std::pair<int, int>> rows;
  for (int y = y0; y < y1; ++y) {
    bool hit = false;
    for (int x = x0; x < x1 && !hit; ++x) hit = same(s.at(x, y), colour, tolerance);
    if (!hit) continue;
    if (!rows.empty() && rows.back().second == y - 1)
      rows.back().second = y;
    else
      rows.push_back({y, y});
  }
  return rows;
}

// x of every place where row y holds `colour` (neighbours count once).
std::vector<int> crossings(const Shot& s, Rgb colour, int y, int x0, int x1, int tolerance = 0) {
  std::vector<int> found;
  for (int x = x0; x < x1; ++x)
    if (same(s.at(x, y), colour, tolerance) && (found.empty() || x - found.back() > 2)) found.push_back(x);
  return found;
}

// Real pointer events through the X server, as a user's clicks arrive.
bool xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, "xdotool", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class CheckGate {
 public:
  std::vector<CheckResult> run() {
    std::unique_lock lock(mutex_);
    ++runs_;
    opened_.wait(lock, [&] { return open_; });
    open_ = false;
    return results_;
  }
  void release(std::vector<CheckResult> results) {
    std::lock_guard lock(mutex_);
    results_ = std::move(results);
    open_ = true;
    opened_.notify_all();
  }
  int runs() {
    std::lock_guard lock(mutex_);
    return runs_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
  int runs_ = 0;
  std::vector<CheckResult> results_;
};

// Results with these statuses; "needs fixing" ones carry the network-status action.
std::vector<CheckResult> results_with(std::vector<std::uint8_t> statuses) {
  std::vector<CheckResult> out;
  for (const std::uint8_t status : statuses) {
    CheckResult r;
    r.title = "Проверка";
    r.detail = "Подробности проверки.";
    r.advice = status == 1 ? "Совет, что поправить." : "";
    r.status = status;
    r.action = status == 1 ? 0 : 255;
    out.push_back(std::move(r));
  }
  return out;
}

class WindowRender : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    display_ = new PrivateDisplay;
    display_ok_ = display_->start();
  }
  static void TearDownTestSuite() {
    delete display_;
    display_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(display_ok_) << "Xvfb did not start";
    std::string tmpl = (fs::temp_directory_path() / "qm-ui-render-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    state_ = SharedState::create(default_config());
    demo::fill(*state_, std::chrono::system_clock::now());
  }
  void TearDown() override {
    window_.reset();
    gate_->release({});
    fs::remove_all(dir_);
  }

  // Where the window's update checks go: by default nowhere, the state file
  // saying a check was just made, so no automatic check starts.
  updates::Settings quiet_updates() const {
    updates::Settings s;
    s.server_base = "https://127.0.0.1:9/shop/api";
    s.download_prefix = "https://127.0.0.1:9/download/";
    s.state_file = dir_ / "update.json";
    s.download_folder = dir_ / "downloads";
    updates::save_state_file(s.state_file, {{"last_check", std::time(nullptr)}});
    return s;
  }

  void open(std::optional<std::string> tab, bool hidden = false, std::optional<updates::Settings> update = {}) {
    auto window = ui::Window::open(state_, ui::WindowOptions{hidden, std::move(tab), dir_ / "config.json",
                                                             [gate = gate_] { return gate->run(); },
                                                             update ? std::move(update) : quiet_updates()});
    ASSERT_TRUE(window.ok()) << window.error();
    window_ = std::move(*window);
  }

  // A few frames first: the logo comes on the first, the bottom of the
  // navigation column settles on the second.
  Shot shoot(const char* name) {
    for (int i = 0; i < 3; ++i) window_->step(false);
    Shot s{window_->capture()};
    if (name && s.pixels.width > 0) {
      const fs::path folder = fs::path(QM_BINARY_DIR) / "ui-screenshots";
      fs::create_directories(folder);
      const std::string file = (folder / (std::string(name) + ".png")).string();
      stbi_write_png(file.c_str(), s.pixels.width, s.pixels.height, 4, s.pixels.rgba.data(), s.pixels.width * 4);
    }
    return s;
  }

  // Moves the pointer there, presses and releases the left button, with
  // frames in between so the window sees each step.
  void click(int x, int y) {
    ASSERT_TRUE(xdotool({"mousemove", std::to_string(x), std::to_string(y)}));
    for (int i = 0; i < 2; ++i) window_->step(false);
    ASSERT_TRUE(xdotool({"mousedown", "1"}));
    for (int i = 0; i < 2; ++i) window_->step(false);
    ASSERT_TRUE(xdotool({"mouseup", "1"}));
    for (int i = 0; i < 2; ++i) window_->step(false);
    // Away again, so that no hover colour stays behind on what was clicked.
    ASSERT_TRUE(xdotool({"mousemove", "1070", "560"}));
    for (int i = 0; i < 2; ++i) window_->step(false);
  }

  // Turns the wheel down `notches` times over (x, y), a frame after each.
  void scroll_down(int x, int y, int notches) {
    ASSERT_TRUE(xdotool({"mousemove", std::to_string(x), std::to_string(y)}));
    for (int i = 0; i < notches; ++i) {
      ASSERT_TRUE(xdotool({"click", "5"}));
      for (int j = 0; j < 2; ++j) window_->step(false);
    }
  }

  // Frames until the system check has finished (bounded).
  bool wait_for_check() {
    for (int i = 0; i < 500 && window_->ui().checks->running.load(); ++i) {
      window_->step(false);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return !window_->ui().checks->running.load();
  }

  // Frames until the autostart call has finished and its outcome is shown
  // (bounded): the scheduler runs off the window's thread.
  bool wait_for_autostart() {
    for (int i = 0; i < 500 && window_->ui().autostart_slot->busy.load(); ++i) {
      window_->step(false);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    window_->step(false);
    return !window_->ui().autostart_slot->busy.load();
  }

  // --- the settings page's controls, found on screen ---
  // The link row: its centre line and the "Применить ссылку" button's middle.
  struct LinkRow {
    int y = -1;
    int apply_x = -1;
    int bottom = -1;
  };
  LinkRow link_row(const Shot& s) {
    // The field's frame in the control column, the first below the heading.
    const auto frames = rows_with(s, t.idle_border, 600, 601, 90, 400);
    LinkRow row;
    if (frames.size() < 2) return row;
    row.y = (frames[0].first + frames[1].second) / 2;
    row.bottom = frames[1].second;
    // The field is 300 wide; the button follows it after the item spacing.
    const auto top_edge = crossings(s, t.idle_border, frames[0].first, 250, 1030);
    if (!top_edge.empty()) row.apply_x = top_edge.front() + 300 + 30;
    return row;
  }

  // The kind combo: the next frame below the link row (and its message).
  int combo_y(const Shot& s, const LinkRow& row) {
    const auto frames = rows_with(s, t.idle_border, 600, 601, row.bottom + 3, 400);
    if (frames.size() < 2) return -1;
    return (frames[0].first + frames[1].second) / 2;
  }

  // Opens the kind combo and picks the entry at `index` (0 SOCKS5, 1 Trojan, 2 VLESS).
  void choose_kind(int index) {
    const Shot before = shoot(nullptr);
    const int y = combo_y(before, link_row(before));
    ASSERT_GT(y, 0);
    click(600, y);
    const Shot open = shoot("settings-kind-open");
    // The open list: three lines of dark text below the combo.
    const auto lines = rows_with(open, t.text, 430, 700, y + 16, y + 140, 30);
    ASSERT_GE(lines.size(), 3u);
    click(600, (lines[index].first + lines[index].second) / 2);
  }

  // Pixels near `colour` in the message line under the link row (small
  // antialiased text has few pixels of the exact colour).
  int message_pixels(const Shot& s, const LinkRow& row, Rgb colour) {
    return count(s, colour, 400, row.bottom + 1, 1000, row.bottom + 24, 40);
  }

  const ui::Theme& t = ui::theme();
  static inline PrivateDisplay* display_ = nullptr;
  static inline bool display_ok_ = false;
  fs::path dir_;
  std::shared_ptr<CheckGate> gate_ = std::make_shared<CheckGate>();
  std::shared_ptr<SharedState> state_;
  std::unique_ptr<ui::Window> window_;
};

// The entry of the current page: its fill at the right of the column.
// (x 170: clear of the labels, the badges and the rounded corners)
std::pair<int, int> selected_entry(const Shot& s) { return run_of(s, ui::theme().nav_selected_fill, 170); }

TEST_F(WindowRender, ConnectionsFrame) {
  open(std::nullopt);
  const Shot s = shoot("connections");
  ASSERT_EQ(s.pixels.width, 1080);
  ASSERT_EQ(s.pixels.height, 680);

  // Navigation column: its fill up to x 219, the content fill from 220 on.
  for (int y : {5, 300, 640}) {
    EXPECT_TRUE(is(s.at(2, y), t.nav_fill)) << y;
    EXPECT_TRUE(is(s.at(219, y), t.nav_fill)) << y;
  }
  EXPECT_TRUE(is(s.at(225, 10), t.content_fill));

  // The current entry (Connections, the first): fill, 38 high, accent bar.
  const auto [top, bottom] = selected_entry(s);
  ASSERT_GT(top, 40);
  EXPECT_NEAR(bottom - top + 1, t.nav_entry_height, 1);
  EXPECT_TRUE(is(s.at(13, top + 19), t.accent));
  EXPECT_TRUE(is(s.at(13, top + 5), t.nav_selected_fill));
  // Suggestions' badge: one candidate, in the accent, at the right of the second entry.
  const int second = top + static_cast<int>(t.nav_entry_height + t.nav_entry_gap);
  EXPECT_GT(count(s, t.accent, 170, second + 10, 209, second + 28), 40);
  // No check has finished: no badge on Checks and no banner.
  const int checks = top + 4 * static_cast<int>(t.nav_entry_height + t.nav_entry_gap);
  EXPECT_EQ(count(s, t.warning, 170, checks, 209, checks + 38), 0);
  EXPECT_EQ(count(s, t.banner_fill, 250, 0, 1060, 200), 0);

  // The status bar: white along the bottom, its border above.
  const int bar_top = run_of(s, t.white, 600, 500).first;
  ASSERT_GT(bar_top, 600);
  EXPECT_TRUE(is(s.at(600, bar_top - 1), t.frame_border));
  EXPECT_TRUE(is(s.at(225, 679), t.white));
  EXPECT_TRUE(is(s.at(1075, 679), t.white));

  // Four counter cards, their strips in outcome order from the left.
  const Rgb outcome[] = {t.outcome_proxy, t.outcome_direct, t.outcome_blocked, t.outcome_failed};
  int last_x = 220;
  for (const Rgb& colour : outcome) {
    const auto found = strips(s, colour, 221, 40, 1080, 260, 30);
    ASSERT_EQ(found.size(), 1u) << int(colour.r) << "," << int(colour.g) << "," << int(colour.b);
    EXPECT_GT(found[0], last_x);
    last_x = found[0];
  }
  // The cards are white inside.
  const auto proxy_strip = strips(s, t.outcome_proxy, 221, 40, 1080, 260, 30)[0];
  EXPECT_GT(count(s, t.white, proxy_strip + 6, 60, proxy_strip + 150, 200), 2000);

  // Route chips of all four outcomes in the grid, tinted over the content fill.
  for (const Rgb& colour : outcome)
    EXPECT_GT(count(s, over(colour, t.chip_alpha, t.content_fill), 221, 200, 1080, 640, 2), 150)
        << int(colour.r) << "," << int(colour.g) << "," << int(colour.b);
  // "+" buttons on the five named rows outside the tunnel, none on the four
  // tunnel rows.
  const int plus_pixels = count(s, t.plus_fill, 1000, 180, 1080, 640);
  EXPECT_GT(plus_pixels, 5 * 540);
  EXPECT_LT(plus_pixels, 5 * 680);

  // The status card: the outbound answers (green dot), interception on (accent track).
  EXPECT_GT(count(s, t.success, 12, 450, 60, 640), 30);
  EXPECT_EQ(count(s, t.error, 12, 450, 60, 640), 0);
  EXPECT_GT(count(s, t.accent, 150, 450, 210, 640), 300);
}

// "Сейчас", chosen by a click: a held connection shows with its bytes
// growing, the graph draws both colours once traffic has moved, and the
// row's "Закрыть" asks the relay to end it; once it has ended it is gone.
TEST_F(WindowRender, NowViewShowsHeldConnectionsTheGraphAndCloses) {
  bool asked_to_close = false;
  std::optional<live::Table::Entry> held = state_->live.open(
      live::Description{"curl.exe", "example.com:443", "Пример", Outcome::Proxy, false}, [&] { asked_to_close = true; });
  open(std::nullopt);
  Shot s = shoot(nullptr);
  ASSERT_EQ(window_->ui().connections.view, ui::ConnectionsView::Journal);
  // The chosen tab's line, in the accent, under "Журнал", below the counters.
  const int proxy_strip = strips(s, t.outcome_proxy, 221, 40, 1080, 260, 30).at(0);
  const int counters_bottom = run_of(s, t.outcome_proxy, proxy_strip, 40).second;
  const auto tab_lines = rows_with(s, t.accent, 300, 400, counters_bottom + 4, 340);
  ASSERT_FALSE(tab_lines.empty());
  const int tab_y = tab_lines.front().first - static_cast<int>(t.row_height / 2);
  click(static_cast<int>(t.nav_width + t.content_margin_x) + 12, tab_y);
  ASSERT_EQ(window_->ui().connections.view, ui::ConnectionsView::Now) << tab_y << " " << tab_lines.front().first;

  // The graph's upper part (above its base line) before and after traffic.
  const int graph_top = tab_lines.front().second + 40;
  const int graph_bottom = graph_top + static_cast<int>(t.graph_height) - 16;
  const auto graph_pixels = [&](const Shot& shot, Rgb colour) {
    return count(shot, colour, 240, graph_top, 1060, graph_bottom, 40);
  };
  s = shoot("connections-now-idle");
  EXPECT_EQ(graph_pixels(s, t.graph_sent), 0);
  EXPECT_EQ(graph_pixels(s, t.graph_received), 0);
  ASSERT_EQ(window_->ui().connections.rows.size(), 1u);

  (*held)->add_up(100000);
  (*held)->add_down(200000);
  // A second sample a second later gives the graph its point.
  for (int i = 0; i < 30 && window_->ui().connections.rows.at(0).down == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    window_->step(false);
  }
  s = shoot("connections-now-traffic");
  ASSERT_EQ(window_->ui().connections.rows.size(), 1u);
  EXPECT_EQ(window_->ui().connections.rows[0].up, 100000u);
  EXPECT_GT(graph_pixels(s, t.graph_sent), 5);
  EXPECT_GT(graph_pixels(s, t.graph_received), 5);

  // "Закрыть": the ordinary button at the right end of the row.
  int below_graph = graph_top;
  while (below_graph < 640 && !same(s.at(1030, below_graph), t.content_fill)) ++below_graph;
  const auto buttons = rows_with(s, t.white, 1010, 1050, below_graph, 640);
  ASSERT_FALSE(buttons.empty());
  click(1030, (buttons.front().first + buttons.back().second) / 2);
  EXPECT_TRUE(asked_to_close);
  held.reset();  // the relay ends it
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  shoot("connections-now-closed");
  EXPECT_TRUE(window_->ui().connections.rows.empty());
}

TEST_F(WindowRender, ClearedJournalShowsTheEmptyNotice) {
  state_->journal.clear();
  open(std::nullopt);
  const Shot s = shoot("connections-empty");
  // No grid rows (no chips, no "+"), the four counter cards stay.
  const Rgb outcome[] = {t.outcome_proxy, t.outcome_direct, t.outcome_blocked, t.outcome_failed};
  for (const Rgb& colour : outcome) {
    EXPECT_EQ(strips(s, colour, 221, 40, 1080, 260, 30).size(), 1u);
    // (below the notice, whose antialiased text may share a chip's tint)
    EXPECT_EQ(count(s, over(colour, t.chip_alpha, t.content_fill), 221, 270, 1080, 640, 2), 0);
  }
  EXPECT_EQ(count(s, t.plus_fill, 1000, 180, 1080, 640), 0);
  // The notice's title: dark text in the middle of the content area.
  EXPECT_GT(count(s, t.text, 500, 170, 860, 260, 40), 30);
}

TEST_F(WindowRender, EveryPageFromItsTab) {
  const struct {
    const char* tab;
    const char* file;
    int index;
  } pages[] = {
      {"suggestions", "suggestions", 1}, {"rules", "rules", 2}, {"settings", "settings", 3},
      {"checks", "checks", 4},           {"help", "help", 5},   {"Rules", "connections-from-Rules", 0},
  };
  int first_top = -1;
  for (const auto& p : pages) {
    SCOPED_TRACE(p.tab);
    open(p.tab);
    const Shot s = shoot(p.file);
    const auto [top, bottom] = selected_entry(s);
    if (first_top < 0 && p.index == 1) first_top = top - static_cast<int>(t.nav_entry_height + t.nav_entry_gap);
    EXPECT_NEAR(top, first_top + p.index * (t.nav_entry_height + t.nav_entry_gap), 1);
    EXPECT_NEAR(bottom - top + 1, t.nav_entry_height, 1);
    window_.reset();
  }
}

TEST_F(WindowRender, UpdatesPage) {
  open(std::nullopt);
  window_->ui().page = ui::Page::Updates;
  const Shot s = shoot("updates");
  const auto [top, bottom] = selected_entry(s);
  EXPECT_GT(top, 6 * 38);
}

// The whole road of an update, by clicks: a manual check finds a signed
// offer on a local HTTPS server, "Обновить" downloads the installer with a
// progress bar, and the checked installer is started with the four
// silent-mode arguments while the window closes.
TEST_F(WindowRender, UpdateByClicksFromCheckToInstaller) {
  static test_pki::Authority authority("Quillmesh window update CA");
  static const bool trusted = trust::add_test_authority(authority.pem()).ok();
  ASSERT_TRUE(trusted);
  peers::TempDir server_dir;
  const auto issued = authority.issue({"IP:127.0.0.1"});
  const auto cert = server_dir.write("server.crt", issued.cert);
  const auto key = server_dir.write("server.key", issued.key);
  fs::create_directories(server_dir.path() / "root" / "files");
  peers::ListeningChild server;
  ASSERT_TRUE(server.start(
      [&](std::uint16_t port) {
        return std::vector<std::string>{"/usr/bin/python3", QM_SOURCE_DIR "/tests/fixtures/update_server.py",
                                        std::to_string(port), cert.string(), key.string(),
                                        (server_dir.path() / "root").string()};
      },
      server_dir.path() / "server.log"));
  const std::string base = "https://127.0.0.1:" + std::to_string(server.port());

  // The installer: a script that writes down its arguments (padded so that
  // the slow download shows its progress for a while).
  const fs::path marker = dir_ / "installer-ran";
  const std::string installer = "#!/bin/sh\necho \"$@\" > '" + marker.string() + ".tmp' && mv '" + marker.string() +
                                ".tmp' '" + marker.string() + "'\nexit 0\n#" + std::string(400000, 'x') + "\n";
  server_dir.write("root/files/Quillmesh-Setup.exe", installer);
  unsigned char digest[32];
  unsigned int n = 0;
  EVP_Digest(installer.data(), installer.size(), digest, &n, EVP_sha256(), nullptr);
  std::string sha;
  for (unsigned i = 0; i < n; ++i) sha += fmt::format("{:02x}", digest[i]);
  const update_signing::Key signer;
  const nlohmann::json payload = {
      {"kind", "ostvalen-updates"},
      {"product", "quillmesh"},
      {"update", {{"version", "1.2.0"}, {"url", base + "/download/slow/Quillmesh-Setup.exe"}, {"sha256", sha}}},
      {"changes", "Быстрее"}};
  server_dir.write("root/answer", nlohmann::json({{"manifest", signer.manifest(payload.dump())}}).dump());

  updates::Settings settings = quiet_updates();
  settings.server_base = base + "/shop/api";
  settings.download_prefix = base + "/download/";
  settings.public_key = signer.public_base64();
  open(std::nullopt, false, settings);
  window_->ui().page = ui::Page::Updates;
  const int left = static_cast<int>(t.nav_width + t.content_margin_x);

  // "Проверить обновления": the one framed button in the card.
  Shot s = shoot("updates-idle");
  const auto frames = rows_with(s, t.idle_border, left + 40, left + 41, 60, 400);
  ASSERT_GE(frames.size(), 2u);
  click(left + 40, (frames[0].first + frames[1].second) / 2);
  for (int i = 0; i < 1000 && !ui::update_offer(window_->ui()); ++i) {
    window_->step(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(ui::update_offer(window_->ui()), "1.2.0");
  const auto state = ui::update_state(window_->ui());
  ASSERT_TRUE(std::holds_alternative<updates::Available>(state));
  EXPECT_EQ(std::get<updates::Available>(state).offer.changes, "Быстрее");

  // "Обновить": the accent-filled button; the status card offers it too.
  s = shoot("updates-available");
  EXPECT_GT(count(s, t.accent, 10, 300, static_cast<int>(t.nav_width) - 10, 720), 500)
      << "the status card's \"Обновить до 1.2.0\"";
  const auto primary = rows_with(s, t.accent, left + 30, left + 31, 120, 600);
  ASSERT_FALSE(primary.empty());
  click(left + 30, (primary.back().first + primary.back().second) / 2);
  EXPECT_TRUE(std::holds_alternative<updates::Downloading>(ui::update_state(window_->ui())) ||
              std::holds_alternative<updates::Downloaded>(ui::update_state(window_->ui())));
  bool bar_seen = false;
  bool open_window = true;
  for (int i = 0; i < 2000 && open_window; ++i) {
    if (!bar_seen && std::holds_alternative<updates::Downloading>(ui::update_state(window_->ui())) &&
        window_->ui().updates->progress.received.load() > 0) {
      s = shoot("updates-downloading");
      // The bar: a long run of the accent colour across the card.
      bar_seen = !strips(s, t.accent, left + 20, 100, left + 40, 600, 4).empty();
    }
    open_window = window_->step(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(bar_seen);
  EXPECT_FALSE(open_window) << "the window closes once the installer runs";
  for (int i = 0; i < 500 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(peers::read_file(marker), "/VERYSILENT /SUPPRESSMSGBOXES /NORESTART /CLOSEAPPLICATIONS\n");
  EXPECT_TRUE(fs::exists(settings.download_folder / "Quillmesh-Setup.exe"));
  EXPECT_FALSE(fs::exists(settings.download_folder / "Quillmesh-Setup.exe.part"));
}

TEST_F(WindowRender, UpdateCheckFailuresShowTheirMessageOnlyWhenAskedFor) {
  updates::Settings settings = quiet_updates();
  settings.server_base = "https://127.0.0.1:" + std::to_string(peers::free_port()) + "/shop/api";
  open(std::nullopt, false, settings);
  ui::UiState& ui = window_->ui();
  // An automatic check that fails goes back to Idle without a word.
  ASSERT_TRUE(ui::start_update_check(ui, false));
  EXPECT_FALSE(ui::start_update_check(ui, true)) << "one check at a time";
  for (int i = 0; i < 1000 && std::holds_alternative<updates::Checking>(ui::update_state(ui)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(std::holds_alternative<updates::Idle>(ui::update_state(ui)));
  ASSERT_TRUE(ui::start_update_check(ui, true));
  for (int i = 0; i < 1000 && std::holds_alternative<updates::Checking>(ui::update_state(ui)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto state = ui::update_state(ui);
  ASSERT_TRUE(std::holds_alternative<updates::UpdateFailed>(state));
  ui.page = ui::Page::Updates;
  const Shot s = shoot("updates-failed");
  EXPECT_GT(count(s, t.error, static_cast<int>(t.nav_width), 60, 1080, 400, 40), 30) << "the message in red";
}

TEST_F(WindowRender, RulesPageCards) {
  open("rules");
  const Shot s = shoot("rules");
  // Default rules: the first sends to the tunnel, disabled or not; every
  // card has its strip along the left edge of the list.
  std::vector<Rgb> expected;
  for (const Rule& rule : state_->config_copy().rules) {
    if (!rule.enabled) expected.push_back(t.strip_disabled);
    else if (rule.action == Action::proxy) expected.push_back(t.action_proxy);
    else if (rule.action == Action::direct) expected.push_back(t.action_direct);
    else expected.push_back(t.action_block);
  }
  ASSERT_FALSE(expected.empty());
  // The strip column: just inside the card's left border.
  const int strip_x = static_cast<int>(t.nav_width + t.content_margin_x) + 3;
  const auto first = run_of(s, expected[0], strip_x, 60);
  ASSERT_GT(first.first, 0);
  EXPECT_GT(first.second - first.first, 60);
  // "Сохранить и применить": an accent block at the right of the header.
  EXPECT_GT(count(s, t.accent, 800, 10, 1060, 60), 1500);
  // White card bodies.
  EXPECT_GT(count(s, t.white, 300, first.first, 1000, first.second), 50000);
}

// Entries the rule will not use get a red note under their field; the
// "Удалить" button, the card's only other red, sits in the first row.
TEST_F(WindowRender, UnusedEntriesAreNotedInRedUnderTheField) {
  const auto red_below_first_row = [&](std::vector<std::string> hosts, const char* name) {
    Config config = default_config();
    Rule rule;
    rule.name = "Проверка";
    rule.action = Action::proxy;
    rule.match.host = std::move(hosts);
    config.rules = {rule};
    state_ = SharedState::create(config);
    window_.reset();
    open("rules");
    const Shot s = shoot(name);
    const int strip_x = static_cast<int>(t.nav_width + t.content_margin_x) + 3;
    const auto card = run_of(s, t.action_proxy, strip_x, 60);
    EXPECT_GT(card.first, 0);
    const int below_first_row = card.first + static_cast<int>(t.row_height) + 8;
    return count(s, t.error, strip_x + 10, below_first_row, s.pixels.width - 10, card.second, 24);
  };
  EXPECT_EQ(red_below_first_row({"||ok.example"}, "rules-all-used"), 0);
  EXPECT_GT(red_below_first_row({"||ok.example", "/(unclosed/"}, "rules-unused-note"), 20);
}

TEST_F(WindowRender, SuggestionRowAndBanner) {
  open("suggestions");
  {
    std::lock_guard lock(window_->ui().checks->mutex);
    window_->ui().checks->results = results_with({1, 0, 1, 2});
  }
  const Shot s = shoot("suggestions-with-banner");
  // The banner's fill, and the Checks badge in the warning colour.
  EXPECT_GT(count(s, t.banner_fill, 250, 10, 1060, 120), 20000);
  const int checks = selected_entry(s).first + 3 * static_cast<int>(t.nav_entry_height + t.nav_entry_gap);
  EXPECT_GT(count(s, t.warning, 170, checks + 10, 209, checks + 28), 40);
  // "Добавить ||partner-company.example": primary button at the right.
  EXPECT_GT(count(s, t.accent, 700, 100, 1060, 300), 2000);
}

TEST_F(WindowRender, PausedInterceptionAndSilentOutbound) {
  state_->set_interception_enabled(false);
  state_->set_outbound_alive(false);
  open(std::nullopt);
  Shot s = shoot(nullptr);
  // Let the knob finish its slide.
  for (int i = 0; i < 30; ++i) window_->step(false);
  s = shoot("paused");
  EXPECT_GT(count(s, t.switch_off, 150, 450, 210, 640), 300);
  EXPECT_GT(count(s, t.error, 12, 450, 60, 640), 30);
  EXPECT_EQ(count(s, t.success, 12, 450, 60, 640), 0);
}

TEST_F(WindowRender, CloseHidesAndQuitEnds) {
  open(std::nullopt);
  ASSERT_TRUE(window_->step(false));
  EXPECT_TRUE(window_->visible());
  window_->press_close();
  EXPECT_TRUE(window_->step(false));
  EXPECT_FALSE(window_->visible());
  // Interception goes on while hidden; the loop keeps running.
  EXPECT_TRUE(state_->interception_enabled());
  EXPECT_TRUE(window_->step(false));
  window_->ui().quit_requested = true;
  window_->press_close();
  EXPECT_FALSE(window_->step(false));
}

TEST_F(WindowRender, TrayStartStaysHidden) {
  open(std::nullopt, /*hidden=*/true);
  EXPECT_TRUE(window_->step(false));
  EXPECT_FALSE(window_->visible());
  EXPECT_TRUE(window_->capture().rgba.empty());
}

// --- the system check page ----------------------------------------------------------

TEST_F(WindowRender, ChecksPageSpinnerThenCardsAndBadge) {
  open("checks");
  Shot s = shoot("checks-running");
  // Running: a spinner at the right of the header and one before the line,
  // no cards, no badge.
  EXPECT_GT(count(s, t.accent, 1000, 10, 1060, 60), 20);
  EXPECT_GT(count(s, t.accent, 240, 70, 270, 110), 20);
  EXPECT_EQ(count(s, t.white, 300, 100, 1000, 600), 0);
  const int checks_entry = selected_entry(s).first;
  EXPECT_EQ(count(s, t.warning, 170, checks_entry, 209, checks_entry + 38), 0);

  gate_->release(results_with({1, 0, 1, 2}));
  ASSERT_TRUE(wait_for_check());
  s = shoot("checks-results");
  // One card per result, its strip in the status colour, top to bottom.
  const int strip_x = static_cast<int>(t.nav_width + t.content_margin_x) + 3;
  int last_y = 60;
  for (const Rgb& colour : {t.status_fix, t.status_ok, t.status_fix, t.status_unchecked}) {
    const auto run = run_of(s, colour, strip_x, last_y);
    ASSERT_GT(run.first, last_y) << int(colour.r) << "," << int(colour.g) << "," << int(colour.b);
    EXPECT_GT(run.second - run.first, 40);
    last_y = run.second + 1;
  }
  // "Открыть настройки" on the two cards that need fixing (both carry an action).
  EXPECT_EQ(rows_with(s, t.accent, 300, 700, 60, 640).size(), 2u);
  // The badge counts the two that need fixing.
  EXPECT_GT(count(s, t.warning, 170, checks_entry + 10, 209, checks_entry + 28), 40);
  // The header button is back in place of the spinner.
  EXPECT_EQ(count(s, t.accent, 1000, 10, 1060, 60), 0);
}

TEST_F(WindowRender, OpenSettingsOnlyForNeedsFixingWithAnAction) {
  open("checks");
  std::vector<CheckResult> results = results_with({1, 1, 0, 2});
  results[1].action = 255;
  results[2].action = 1;  // status 0 never shows it
  results[3].action = 2;
  gate_->release(results);
  ASSERT_TRUE(wait_for_check());
  const Shot s = shoot("checks-actions");
  const auto buttons = rows_with(s, t.accent, 300, 700, 60, 640);
  ASSERT_EQ(buttons.size(), 1u);
  const auto second_card = run_of(s, t.status_fix, static_cast<int>(t.nav_width + t.content_margin_x) + 3,
                                  run_of(s, t.status_fix, static_cast<int>(t.nav_width + t.content_margin_x) + 3, 60).second + 1);
  EXPECT_LT(buttons[0].second, second_card.first) << "the button sits in the first card";
}

TEST_F(WindowRender, CheckAgainPressedTwiceStartsOneCheck) {
  open("checks");
  gate_->release(results_with({0, 0, 0, 0}));
  ASSERT_TRUE(wait_for_check());
  EXPECT_EQ(gate_->runs(), 1);
  Shot s = shoot(nullptr);
  // "Проверить снова": the ordinary button at the right of the header, its
  // right edge on the content's margin.
  const int header_y = static_cast<int>(t.content_margin_top + t.row_height / 2);
  const int x = 1080 - static_cast<int>(t.content_margin_x) - 30;
  EXPECT_GT(count(s, t.text, x - 60, header_y - 8, x + 20, header_y + 8, 40), 20) << "its label";

  click(x, header_y);
  EXPECT_EQ(gate_->runs(), 1 + 1);
  EXPECT_TRUE(window_->ui().checks->running.load());
  s = shoot(nullptr);
  EXPECT_GT(count(s, t.accent, 1000, 10, 1060, 60), 20) << "the spinner stands in the button's place";
  click(x, header_y);
  EXPECT_EQ(gate_->runs(), 2) << "a second press while one runs starts nothing";
  EXPECT_FALSE(ui::start_system_check(window_->ui()));

  // The old results stay on screen while the new check runs.
  s = shoot(nullptr);
  EXPECT_GT(run_of(s, t.status_ok, static_cast<int>(t.nav_width + t.content_margin_x) + 3, 60).first, 0);
  gate_->release(results_with({1, 0, 0, 0}));
  ASSERT_TRUE(wait_for_check());
  EXPECT_EQ(ui::issue_count(window_->ui()), 1u);
}

// --- the settings page ----------------------------------------------------------------

// "Проверить правила" opens the tester by a click; the rule it names gets
// the accent border, and a changed probe moves the border to another rule.
TEST_F(WindowRender, RuleTesterHighlightsTheRuleThatTakesTheProbe) {
  Config config = default_config();
  Rule site;
  site.name = "Пример";
  site.action = Action::proxy;
  site.match.host = {"||example.com"};
  Rule mail;
  mail.name = "Почта";
  mail.action = Action::direct;
  mail.match.port = {25};
  config.rules = {site, mail};
  state_ = SharedState::create(config);
  open("rules");
  Shot s = shoot(nullptr);
  const int header_y = static_cast<int>(t.content_margin_top + t.row_height / 2);
  // The header's ordinary buttons are white inside; the tester's is the first.
  const auto buttons = crossings(s, t.white, header_y, 400, 1080);
  ASSERT_FALSE(buttons.empty());
  click(buttons.front() + 20, header_y);
  ASSERT_TRUE(window_->ui().rule_tester.open);

  const int strip_x = static_cast<int>(t.nav_width + t.content_margin_x) + 3;
  const int right_x = s.pixels.width - static_cast<int>(t.content_margin_x) - 1;
  // Accent pixels along the right border of the card whose strip has `strip`
  // (from the strip's first row to its last: an accent border can cut the
  // proxy strip's run at a corner).
  const auto border_of = [&](const Shot& shot, Rgb strip) {
    int first = -1, last = -1;
    for (int y = 60; y < shot.pixels.height; ++y)
      if (same(shot.at(strip_x, y), strip)) {
        if (first < 0) first = y;
        last = y;
      }
    EXPECT_GT(first, 0);
    return count(shot, t.accent, right_x - 4, first, right_x + 3, last + 1, 60);
  };

  window_->ui().rule_tester.probe = {"curl.exe", "www.example.com", "443"};
  s = shoot("rules-tester-site");
  EXPECT_EQ(window_->ui().rule_tester.verdict(window_->ui().draft, false).rule, std::optional<std::size_t>(0));
  EXPECT_GT(border_of(s, t.action_proxy), 40);
  EXPECT_EQ(border_of(s, t.action_direct), 0);

  window_->ui().rule_tester.probe = {"mailer.exe", "198.51.100.7", "25"};
  s = shoot("rules-tester-port");
  EXPECT_EQ(border_of(s, t.action_proxy), 0);
  EXPECT_GT(border_of(s, t.action_direct), 40);

  // Closed again: no rule is marked.
  click(buttons.front() + 20, header_y);
  EXPECT_FALSE(window_->ui().rule_tester.open);
  s = shoot(nullptr);
  EXPECT_EQ(border_of(s, t.action_direct), 0);
}

TEST_F(WindowRender, SettingsLinksKindsAndSave) {
  Config& draft = [&]() -> Config& {
    open("settings");
    return window_->ui().draft.config;
  }();
  draft.proxy.host = "127.0.0.1";
  draft.proxy.port = 1080;

  // A link the program cannot carry: the message in red, the text stays.
  window_->ui().link_text = "ss://YWVzLTI1Ni1nY206cGFzcw@203.0.113.5:8388";
  Shot s = shoot("settings-bad-link-typed");
  LinkRow row = link_row(s);
  ASSERT_GT(row.apply_x, 0);
  click(row.apply_x, row.y);
  ASSERT_TRUE(window_->ui().link_message);
  EXPECT_FALSE(window_->ui().link_message->ok);
  EXPECT_EQ(window_->ui().link_text, "ss://YWVzLTI1Ni1nY206cGFzcw@203.0.113.5:8388");
  EXPECT_EQ(draft.outbound, OutboundKind::socks5);
  s = shoot("settings-bad-link");
  EXPECT_GT(message_pixels(s, row, t.error), 30);
  EXPECT_EQ(message_pixels(s, row, t.success), 0);

  // A Trojan link: the kind switches, the field empties, the message is green.
  window_->ui().link_text = "trojan://secret@vpn.example.net:8443?sni=cdn.example.net";
  click(row.apply_x, row.y);
  EXPECT_EQ(draft.outbound, OutboundKind::trojan);
  EXPECT_EQ(draft.trojan.server, "vpn.example.net");
  EXPECT_EQ(draft.trojan.port, 8443);
  EXPECT_TRUE(window_->ui().link_text.empty());
  ASSERT_TRUE(window_->ui().link_message);
  EXPECT_EQ(window_->ui().link_message->text, "Trojan, сервер vpn.example.net:8443. Нажмите «Сохранить и применить».");
  s = shoot("settings-trojan-link");
  EXPECT_GT(message_pixels(s, row, t.success), 30);
  EXPECT_EQ(message_pixels(s, row, t.error), 0);
  // An empty field: "Применить ссылку" is disabled, a click does nothing.
  window_->ui().link_message.reset();
  click(row.apply_x, row.y);
  EXPECT_FALSE(window_->ui().link_message);
  window_->ui().link_text = "   ";
  click(row.apply_x, row.y);
  EXPECT_FALSE(window_->ui().link_message);
  window_->ui().link_text.clear();

  // Trojan -> SOCKS5 -> Trojan with the combo: each kind keeps its fields.
  choose_kind(0);
  EXPECT_EQ(draft.outbound, OutboundKind::socks5);
  EXPECT_EQ(draft.proxy.port, 1080);
  shoot("settings-back-to-socks5");
  choose_kind(1);
  EXPECT_EQ(draft.outbound, OutboundKind::trojan);
  EXPECT_EQ(draft.trojan.server, "vpn.example.net");
  EXPECT_EQ(draft.trojan.password, "secret");
  EXPECT_EQ(draft.trojan.sni, "cdn.example.net");
  choose_kind(0);
  EXPECT_EQ(draft.proxy.host, "127.0.0.1");
  EXPECT_EQ(draft.proxy.port, 1080);
  choose_kind(1);

  // "Сохранить и применить": the running configuration and config.json.
  s = shoot(nullptr);
  const auto header = crossings(s, t.accent, static_cast<int>(t.content_margin_top + t.row_height / 2), 700, 1080);
  ASSERT_GE(header.size(), 1u);
  click(header.front() + 20, static_cast<int>(t.content_margin_top + t.row_height / 2));
  EXPECT_EQ(window_->ui().status, "Сохранено, правила применены");
  EXPECT_EQ(state_->config_copy().outbound, OutboundKind::trojan);
  const auto saved = load_config(dir_ / "config.json");
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(saved->outbound, OutboundKind::trojan);
  EXPECT_EQ(saved->trojan.server, "vpn.example.net");
  EXPECT_EQ(saved->proxy.port, 1080);
}

TEST_F(WindowRender, SettingsAutostartActsAtOnce) {
  // The desktop's autostart entry, in a folder of the test's own.
  setenv("XDG_CONFIG_HOME", (dir_ / "xdg").c_str(), 1);
  fs::create_directories(dir_ / "xdg");  // the desktop's own folder is there; autostart/ is made
  const fs::path entry = dir_ / "xdg" / "autostart" / "quillmesh.desktop";
  open("settings");
  ASSERT_TRUE(wait_for_autostart());
  EXPECT_FALSE(window_->ui().autostart);
  const bool saved_value = state_->config_copy().autostart;

  // "Запуск": the check box at the left of the card's only row, the page
  // scrolled to its end.
  scroll_down(700, 400, 10);
  Shot s = shoot("settings-autostart");
  const int box_x = static_cast<int>(t.nav_width + t.content_margin_x + t.section_pad) + 9;
  const auto edges = rows_with(s, t.idle_border, box_x - 2, box_x + 3, 440, 510);
  ASSERT_GE(edges.size(), 2u);
  const int box_y = (edges[edges.size() - 2].first + edges.back().second) / 2;

  click(box_x, box_y);
  ASSERT_TRUE(wait_for_autostart());
  EXPECT_TRUE(fs::exists(entry));
  EXPECT_TRUE(window_->ui().autostart);
  EXPECT_EQ(window_->ui().status, "Автозапуск включён");
  EXPECT_TRUE(window_->ui().draft.config.autostart);
  s = shoot("settings-autostart-on");
  EXPECT_GT(count(s, t.accent, box_x - 8, box_y - 8, box_x + 9, box_y + 9), 100) << "the box shows the task";

  click(box_x, box_y);
  ASSERT_TRUE(wait_for_autostart());
  EXPECT_FALSE(fs::exists(entry)) << "removed at once, without a save";
  EXPECT_EQ(window_->ui().status, "Автозапуск выключен");
  EXPECT_FALSE(window_->ui().draft.config.autostart);
  EXPECT_EQ(state_->config_copy().autostart, saved_value) << "the running configuration waits for a save";
  EXPECT_FALSE(fs::exists(dir_ / "config.json"));
  unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
