// The settings page's edits: a server link into the working copy, the notes
// under the rows, and the autostart switch with its messages.

#include "ui/settings_edit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "state.h"
#include "ui/ui_state.h"

namespace {

// The link is accepted despite surrounding whitespace. On success the text is cleared,
// config.outbound switches, and the message names the kind and server, while the settings of the
// other kinds stay as they were.
TEST(ApplyLink, TrojanAndVlessSwitchTheKindAndClearTheText) {
  Config config = default_config();
  config.proxy.port = 1080;
  std::string text = "  trojan://secret@vpn.example.net:8443?sni=cdn.example.net#Home \n";
  auto message = ui::apply_link(config, text);
  EXPECT_TRUE(message.ok);
  EXPECT_EQ(message.text, "Trojan, сервер vpn.example.net:8443. Нажмите «Сохранить и применить».");
  EXPECT_TRUE(text.empty());
  EXPECT_EQ(config.outbound, OutboundKind::trojan);
  EXPECT_EQ(config.trojan.password, "secret");
  EXPECT_EQ(config.proxy.port, 1080) << "the other kinds keep their settings";

  // A link with security=reality is reported as VLESS + Reality. The trojan server from the first
  // link remains after the switch.
  text =
      "vless://0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0@203.0.113.9:443?security=reality&type=tcp&sni=www.example.org"
      "&pbk=SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc&sid=6ba85179e30d4fc2&fp=chrome&flow=xtls-rprx-vision";
  message = ui::apply_link(config, text);
  ASSERT_TRUE(message.ok) << message.text;
  EXPECT_EQ(message.text, "VLESS + Reality, сервер 203.0.113.9:443. Нажмите «Сохранить и применить».");
  EXPECT_EQ(config.outbound, OutboundKind::vless);
  EXPECT_EQ(config.trojan.server, "vpn.example.net");
  EXPECT_EQ(ui::vless_summary(config.vless), "203.0.113.9:443  ·  маскировка под www.example.org");
}

// A link of a scheme apply_link refuses returns a non-empty message and leaves both the text and
// the whole Config equal to what they were.
TEST(ApplyLink, RefusalChangesNothing) {
  const Config before = default_config();
  Config config = before;
  std::string text = "ss://YWVzLTI1Ni1nY206cGFzcw@203.0.113.5:8388";
  const auto message = ui::apply_link(config, text);
  EXPECT_FALSE(message.ok);
  EXPECT_FALSE(message.text.empty());
  EXPECT_EQ(text, "ss://YWVzLTI1Ni1nY206cGFzcw@203.0.113.5:8388");
  EXPECT_EQ(config, before);
}

// The first argument is the configured port and the second the running one. Zero gets an
// explanation, and a different nonzero running port is named. Equal ports, or a running port of 0,
// give no note.
TEST(SettingsNotes, ProxyPortAndVlessServer) {
  EXPECT_EQ(ui::proxy_port_note(0, 10808), "0 — не привязываться, искать каждый раз");
  EXPECT_EQ(ui::proxy_port_note(1080, 10808), "сейчас работает 10808");
  EXPECT_EQ(ui::proxy_port_note(1080, 1080), std::nullopt);
  EXPECT_EQ(ui::proxy_port_note(1080, 0), std::nullopt);

  VlessCfg vless;
  vless.server = "203.0.113.9";
  vless.uuid = "u";
  vless.public_key = "k";
  // Without an SNI there is no summary. The port left at its default shows as 443.
  EXPECT_EQ(ui::vless_summary(vless), std::nullopt) << "no disguise name";
  vless.sni = "www.example.org";
  EXPECT_EQ(ui::vless_summary(vless), "203.0.113.9:443  ·  маскировка под www.example.org");
}

class AutostartSwitch : public ::testing::Test {
 protected:
  // The draft starts with autostart on. The fake calls flip task_ like a scheduler task, and
  // refuse_ makes both enable and disable fail with a fixed message.
  void SetUp() override {
    ui_ = ui::make_ui_state(SharedState::create(default_config()), std::nullopt, "config.json");
    ui_->draft.config.autostart = true;
    calls_.is_enabled = [this] { return task_; };
    calls_.enable = [this]() -> Result<void> {
      if (refuse_) return fail("Планировщик отказал: ОШИБКА: Отказано в доступе.");
      task_ = true;
      return {};
    };
    calls_.disable = [this]() -> Result<void> {
      if (refuse_) return fail("Планировщик отказал: ОШИБКА: Отказано в доступе.");
      task_ = false;
      return {};
    };
  }

  std::unique_ptr<ui::UiState> ui_;
  ui::AutostartCalls calls_;
  bool task_ = false;
  bool refuse_ = false;
};

TEST_F(AutostartSwitch, ActsAtOnceAndFollowsIntoTheWorkingCopy) {
  // change_autostart calls the scheduler at once and then sets the window's flag, the status and
  // draft.config.autostart to the new value.
  ui::change_autostart(*ui_, true, calls_);
  EXPECT_TRUE(task_);
  EXPECT_TRUE(ui_->autostart);
  EXPECT_EQ(ui_->status, "Автозапуск включён");
  ui::change_autostart(*ui_, false, calls_);
  EXPECT_FALSE(task_);
  EXPECT_FALSE(ui_->autostart);
  EXPECT_EQ(ui_->status, "Автозапуск выключен");
  EXPECT_FALSE(ui_->draft.config.autostart);
  // The running configuration (and so config.json) keeps its value until a save.
  EXPECT_TRUE(ui_->state->config_copy().autostart);
}

TEST_F(AutostartSwitch, RefusalShowsTheRealState) {
  task_ = true;
  ui_->autostart = true;
  refuse_ = true;
  ui::change_autostart(*ui_, false, calls_);
  EXPECT_EQ(ui_->status, "Не получилось: Планировщик отказал: ОШИБКА: Отказано в доступе.");
  EXPECT_TRUE(ui_->autostart) << "set back from a fresh look at the task";
  // On refusal the draft keeps its earlier value, and the status prefixes the scheduler's own
  // message.
  EXPECT_TRUE(ui_->draft.config.autostart);
}

// The scheduler can take seconds: the window's thread only starts the call
// and shows its outcome on a later frame.
TEST_F(AutostartSwitch, TheCallRunsOffTheWindowsThread) {
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  std::thread::id caller;
  // enable blocks on the condition variable until release is set, so start_autostart_change has to
  // return while the call is still running.
  calls_.enable = [&]() -> Result<void> {
    caller = std::this_thread::get_id();
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return release; });
    task_ = true;
    return {};
  };
  ASSERT_TRUE(ui::start_autostart_change(*ui_, true, calls_));  // returns while enable still waits
  EXPECT_FALSE(ui::start_autostart_change(*ui_, false, calls_)) << "one call at a time";
  // While the slot is busy, show_autostart_when_done changes neither the flag nor the status.
  ui::show_autostart_when_done(*ui_);
  EXPECT_FALSE(ui_->autostart);
  EXPECT_EQ(ui_->status, "");
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_all();
  // Polls for at most 1000 × 5 ms, about five seconds, for the worker to clear busy.
  for (int i = 0; i < 1000 && ui_->autostart_slot->busy.load(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_FALSE(ui_->autostart_slot->busy.load());
  EXPECT_NE(caller, std::this_thread::get_id());
  ui::show_autostart_when_done(*ui_);
  EXPECT_TRUE(ui_->autostart);
  EXPECT_EQ(ui_->status, "Автозапуск включён");
  EXPECT_TRUE(ui_->draft.config.autostart);

  // The read at the window's start shows the task without a message and
  // leaves the working copy alone.
  task_ = false;
  ui_->status.clear();
  // start_autostart_read only asks is_enabled. Its result updates the window's flag without a
  // status and without touching the draft, which stays true while the task is off.
  ASSERT_TRUE(ui::start_autostart_read(*ui_, calls_));
  for (int i = 0; i < 1000 && ui_->autostart_slot->busy.load(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ui::show_autostart_when_done(*ui_);
  EXPECT_FALSE(ui_->autostart);
  EXPECT_EQ(ui_->status, "");
  EXPECT_TRUE(ui_->draft.config.autostart);
}

}  // namespace
