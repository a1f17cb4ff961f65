/*
 * Shows a tray icon through AppIndicator on GTK. The picture is written as a PNG into a private
 * temp folder, from which the indicator loads it by name. Each menu item reports its id through a
 * slot into a queue. The caller polls that queue, and each poll first runs a bounded number of
 * pending GLib main-loop iterations. GTK is started on demand and kept from changing the C locale.
 * Notices go to notify-send when it is on PATH. Destruction hides the indicator, drops its
 * references, and removes the icon file and folder.
 */
#include "platform/tray.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <deque>
#include <list>
#include <string>

#include "platform/run.h"

namespace platform {

namespace {

// The indicator finds the picture by this name plus ".png" inside the icon folder, so it must
// match the file written in start.
constexpr const char* kIconName = "quillmesh-tray";
constexpr int kMaxMainLoopPasses = 64;  // a bounded drain, never a wait

// gtk_disable_setlocale only has effect before GTK is initialised, so it runs before the first
// init attempt.
bool gtk_ready() {
  static bool locale_kept = false;
  static bool ready = false;
  if (!locale_kept) {
    // The program formats its own numbers; GTK must not switch the C locale.
    gtk_disable_setlocale();
    locale_kept = true;
  }
  // A failed start (no display yet) is tried again on the next call.
  if (!ready) ready = gtk_init_check(nullptr, nullptr);
  return ready;
}

class AppIndicatorTray final : public Tray {
 public:
  ~AppIndicatorTray() override {
    if (indicator_) {
      app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(indicator_);
    }
    if (menu_) g_object_unref(menu_);
    if (!icon_file_.empty()) g_unlink(icon_file_.c_str());
    if (!icon_dir_.empty()) g_rmdir(icon_dir_.c_str());
  }

  Result<void> start(const std::string& tooltip, const TrayPicture& icon,
                     const std::vector<std::string>& items) {
    GError* error = nullptr;
    // The XXXXXX is replaced to give a fresh folder in the temp directory.
    gchar* dir = g_dir_make_tmp("quillmesh-XXXXXX", &error);
    if (!dir) return fail(take_message(error));
    icon_dir_ = dir;
    g_free(dir);
    const std::string file = icon_dir_ + "/" + kIconName + ".png";
    if (!g_file_set_contents(file.c_str(), reinterpret_cast<const gchar*>(icon.png.data()),
                             static_cast<gssize>(icon.png.size()), &error))
      return fail(take_message(error));
    icon_file_ = file;

    menu_ = GTK_MENU(gtk_menu_new());
    // Sinking the floating reference gives the destructor's unref a reference to drop.
    g_object_ref_sink(menu_);
    std::uint32_t next_id = 1;
    for (const std::string& label : items) {
      GtkWidget* item = gtk_menu_item_new_with_label(label.c_str());
      // Ids follow item order from 1, so three items get 1, 2 and 3. The list keeps each slot's
      // address fixed for the handler.
      auto& slot = slots_.emplace_back(Slot{this, next_id});
      ids_.push_back(next_id++);
      g_signal_connect(item, "activate", G_CALLBACK(&AppIndicatorTray::on_activate), &slot);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
      gtk_widget_show(item);
      if (!first_item_) first_item_ = item;
    }

    indicator_ = app_indicator_new_with_path("quillmesh", kIconName,
                                             APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                             icon_dir_.c_str());
    // If start fails, the destructor still removes the file and folder made so far.
    if (!indicator_) return fail("значок в трее не создан");
    app_indicator_set_title(indicator_, tooltip.c_str());
    app_indicator_set_menu(indicator_, menu_);
    // Indicators report no clicks on the icon; a middle click chooses the
    // first item, the nearest thing to a double click on the icon.
    if (first_item_) app_indicator_set_secondary_activate_target(indicator_, first_item_);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return {};
  }

  const std::vector<std::uint32_t>& item_ids() const override { return ids_; }

  // Clicks are queued only while pump runs, so a caller that never asks never sees them.
  std::optional<std::uint32_t> next_menu_event() override {
    pump();
    if (menu_events_.empty()) return std::nullopt;
    const std::uint32_t id = menu_events_.front();
    menu_events_.pop_front();
    return id;
  }

  // Indicators deliver no icon events, so this never has one.
  std::optional<TrayIconEvent> next_icon_event() override { return std::nullopt; }

  // Indicators carry no notices of their own; the desktop's notification
  // tool does, where it is installed.
  bool notify(const std::string& title, const std::string& text) override {
    const auto tool = system_tool("notify-send");
    // True means the tool was started, not that a notice appeared.
    return tool && start_detached(*tool, {"--icon=dialog-warning", "--", title, text}).ok();
  }

 private:
  struct Slot {
    AppIndicatorTray* tray;
    std::uint32_t id;
  };

  static void on_activate(GtkMenuItem*, gpointer data) {
    auto* slot = static_cast<Slot*>(data);
    // Runs inside pump, on the thread polling for events.
    slot->tray->menu_events_.push_back(slot->id);
  }

  // Frees the error, so the caller must not use it afterwards.
  static std::string take_message(GError* error) {
    std::string text = error ? error->message : "неизвестная ошибка";
    if (error) g_error_free(error);
    return text;
  }

  static void pump() {
    // Never blocks. It stops when nothing is pending or after 64 passes.
    for (int i = 0; i < kMaxMainLoopPasses && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
  }

  AppIndicator* indicator_ = nullptr;
  GtkMenu* menu_ = nullptr;
  GtkWidget* first_item_ = nullptr;
  std::list<Slot> slots_;  // stable addresses for the signal handlers
  std::vector<std::uint32_t> ids_;
  std::deque<std::uint32_t> menu_events_;
  std::string icon_dir_;
  std::string icon_file_;
};

}  // namespace

Result<std::unique_ptr<Tray>> create_tray(const std::string& tooltip, const TrayPicture& icon,
                                          const std::vector<std::string>& items) {
  // Fails while there is no display. A later call tries GTK again.
  if (!gtk_ready()) return fail("нет графической среды для значка в трее");
  auto tray = std::make_unique<AppIndicatorTray>();
  if (auto started = tray->start(tooltip, icon, items); !started) return fail(started.error());
  return std::unique_ptr<Tray>(std::move(tray));
}

}  // namespace platform
