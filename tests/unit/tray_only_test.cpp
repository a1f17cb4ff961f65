// The program with its tray alone, when the window cannot be made: the
// notice with the reason, and the menu doing what it does beside the window.

#include "ui/tray_only.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "config.h"
#include "state.h"
#include "ui/window.h"

namespace {

// A tray whose events the test queues and whose notices it reads.
struct TrayLog {
  // Menu item ids the test queues; each next_menu_event call hands out the front one, so several
  // ids queued before one step are read in order.
  std::deque<std::uint32_t> menu;
  // Icon events, taken front first by next_icon_event in the same way as the menu ids.
  std::deque<platform::TrayIconEvent> icon;
  // Every notify call appends its title and text here in call order, so a test can count notices
  // and read the latest one.
  std::vector<std::pair<std::string, std::string>> notices;
};

// Tray whose events come from a TrayLog the fixture owns; the log is held by reference and must
// outlive the tray.
class FakeTray final : public platform::Tray {
 public:
  explicit FakeTray(TrayLog& log) : log_(log) {}
  const std::vector<std::uint32_t>& item_ids() const override { return ids_; }
  std::optional<std::uint32_t> next_menu_event() override { return take(log_.menu); }
  std::optional<platform::TrayIconEvent> next_icon_event() override { return take(log_.icon); }
  // Records the notice and always reports success, so a notice is never lost on the tray side.
  bool notify(const std::string& title, const std::string& text) override {
    log_.notices.emplace_back(title, text);
    return true;
  }

 private:
  template <class T>
  static std::optional<T> take(std::deque<T>& queue) {
    // An empty queue gives nullopt, which is how the tray under test sees that this pass has no
    // more events.
    if (queue.empty()) return std::nullopt;
    T value = queue.front();
    queue.pop_front();
    return value;
  }
  TrayLog& log_;
  // kShow, kPause and kQuit below must match these ids.
  std::vector<std::uint32_t> ids_{7, 8, 9};  // show, pause, quit
};

constexpr std::uint32_t kShow = 7, kPause = 8, kQuit = 9;

class TrayOnlyTest : public ::testing::Test {
 protected:
  ui::TrayOnlyCalls calls() {
    ui::TrayOnlyCalls c;
    c.create_tray = [this]() -> Result<std::unique_ptr<platform::Tray>> {
      // Fails until a test sets taskbar_, so the tray can be made to appear only on a later step.
      if (!taskbar_) return fail("панель задач недоступна");
      return std::unique_ptr<platform::Tray>(std::make_unique<FakeTray>(log_));
    };
    c.open_window = [this]() -> Result<std::unique_ptr<ui::Window>> {
      // Counts every attempt; the window never opens here, and each failure carries a reason
      // different from the one given at construction.
      ++window_tries_;
      return fail("не удалось открыть окно: всё ещё нет OpenGL 3.0");
    };
    return c;
  }

  std::shared_ptr<SharedState> state_ = SharedState::create(default_config());
  TrayLog log_;
  bool taskbar_ = false;
  int window_tries_ = 0;
};

TEST_F(TrayOnlyTest, NoticeWithTheReasonOnceTheTrayIsThere) {
  // Constructed with the reason the first window failed; that reason is what the first notice must
  // carry.
  ui::TrayOnly tray(state_, "не удалось открыть окно: видеодрайвер не даёт OpenGL 3.0", calls());
  // No taskbar yet (a --tray start at logon): tried again on every pass.
  EXPECT_TRUE(std::holds_alternative<ui::TrayOnly::Stay>(tray.step()));
  EXPECT_FALSE(tray.has_tray());
  // With the taskbar now present, the next step creates the tray and sends the notice.
  taskbar_ = true;
  EXPECT_TRUE(std::holds_alternative<ui::TrayOnly::Stay>(tray.step()));
  EXPECT_TRUE(tray.has_tray());
  ASSERT_EQ(log_.notices.size(), 1u);
  EXPECT_EQ(log_.notices[0].first, "Окно Quillmesh не открылось");
  EXPECT_EQ(log_.notices[0].second,
            "Перехват работает, управление — в меню значка. Причина: не удалось открыть окно: видеодрайвер не "
            "даёт OpenGL 3.0");
  // A further step with the tray already present must not send the notice again.
  tray.step();
  EXPECT_EQ(log_.notices.size(), 1u) << "once, not on every pass";
}

TEST_F(TrayOnlyTest, MenuPausesTriesTheWindowAndQuits) {
  taskbar_ = true;
  ui::TrayOnly tray(state_, "причина", calls());
  // This first step creates the tray and its notice; clearing the log makes the counts below start
  // from zero.
  tray.step();
  log_.notices.clear();

  // Pause toggles interception: the first press turns it off, the second turns it back on.
  log_.menu = {kPause};
  EXPECT_TRUE(std::holds_alternative<ui::TrayOnly::Stay>(tray.step()));
  EXPECT_FALSE(state_->interception_enabled());
  log_.menu = {kPause};
  tray.step();
  EXPECT_TRUE(state_->interception_enabled());

  // "Показать окно" and a double click try the window; its new failure is told.
  log_.menu = {kShow};
  EXPECT_TRUE(std::holds_alternative<ui::TrayOnly::Stay>(tray.step()));
  // Other must be ignored, while DoubleClick tries the window like Show, which makes two tries and
  // two notices.
  log_.icon = {platform::TrayIconEvent::Other, platform::TrayIconEvent::DoubleClick};
  tray.step();
  EXPECT_EQ(window_tries_, 2);
  ASSERT_EQ(log_.notices.size(), 2u);
  EXPECT_EQ(log_.notices[1].second,
            "Перехват работает, управление — в меню значка. Причина: не удалось открыть окно: всё ещё нет OpenGL 3.0");

  // Quit is read first and ends the step with Quit, so the Pause queued after it is never acted
  // on.
  log_.menu = {kQuit, kPause};
  EXPECT_TRUE(std::holds_alternative<ui::TrayOnly::Quit>(tray.step()));
  EXPECT_TRUE(state_->interception_enabled()) << "nothing after Выход";
}

}  // namespace
