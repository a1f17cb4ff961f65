// The window where the display driver offers only OpenGL 1.1 (ctest holds
// Mesa there for this program): the window cannot be made, and the program
// goes on with its tray alone, telling the user why at the icon.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "config.h"
#include "state.h"
#include "ui/tray_only.h"
#include "ui/window.h"

namespace {

// The real tray, with what its notices answered written down.
class RecordingTray final : public platform::Tray {
 public:
  RecordingTray(std::unique_ptr<platform::Tray> tray, std::vector<bool>& shown) : tray_(std::move(tray)), shown_(shown) {}
  const std::vector<std::uint32_t>& item_ids() const override { return tray_->item_ids(); }
  std::optional<std::uint32_t> next_menu_event() override { return tray_->next_menu_event(); }
  std::optional<platform::TrayIconEvent> next_icon_event() override { return tray_->next_icon_event(); }
  bool notify(const std::string& title, const std::string& text) override {
    const bool ok = tray_->notify(title, text);
    shown_.push_back(ok);
    return ok;
  }

 private:
  std::unique_ptr<platform::Tray> tray_;
  std::vector<bool>& shown_;
};

TEST(WindowWithoutOpenGl3, TheTrayCarriesOnAndSaysWhy) {
  auto state = SharedState::create(default_config());
  auto window = ui::Window::open(state, ui::WindowOptions{false, std::nullopt, "config.json", {}, std::nullopt});
  ASSERT_FALSE(window.ok()) << "the window opened: is Mesa still offering OpenGL 3?";
  EXPECT_NE(window.error().find("не удалось открыть окно: видеодрайвер не даёт OpenGL 3.0"), std::string::npos)
      << window.error();

  std::vector<bool> shown;
  ui::TrayOnlyCalls calls = ui::system_tray_only([] {
    return Result<std::unique_ptr<ui::Window>>(fail("не удалось открыть окно: по-прежнему"));
  });
  calls.create_tray = [make = calls.create_tray, &shown]() -> Result<std::unique_ptr<platform::Tray>> {
    auto tray = make();
    if (!tray) return fail(tray.error());
    return std::unique_ptr<platform::Tray>(std::make_unique<RecordingTray>(std::move(*tray), shown));
  };
  ui::TrayOnly tray(state, window.error(), std::move(calls));
  for (int i = 0; i < 100 && !tray.has_tray(); ++i) {
    EXPECT_TRUE(std::holds_alternative<ui::TrayOnly::Stay>(tray.step()));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(tray.has_tray());
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_TRUE(shown[0]) << "the balloon was refused";
  EXPECT_TRUE(state->interception_enabled());
}

}  // namespace
