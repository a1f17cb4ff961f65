/*
 * Opens one GLFW window with an OpenGL 3.0 context and a Dear ImGui context, then runs the
 * program's frames over a UiState built from the shared state. Window::open builds an Impl step by
 * step and sets each of its flags or pointers as that part comes up, so ~Impl tears down only what
 * exists, in reverse order. Each run_frame makes this window's ImGui and GL contexts current,
 * waits for or polls events, tries the tray again, handles tray menu and icon events, and turns a
 * close into a hide unless a quit was asked for. It draws only while the window is visible. When
 * the window cannot be made, open_window can fall back to a tray-only loop, which it leaves once a
 * window opens.
 */
#include "ui/window.h"

#include <imgui.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <GLFW/glfw3.h>

#include <fmt/format.h>

#include <chrono>
#include <thread>
#include <variant>

#include "config.h"
#include "platform/tray.h"
#include "state.h"
#include "ui/fonts.h"
#include "ui/frame.h"
#include "ui/settings_edit.h"
#include "ui/theme.h"
#include "ui/tray_only.h"
#include "ui/widgets.h"
#include "version.h"

namespace ui {

namespace {

constexpr int kInnerWidth = 1080;
constexpr int kInnerHeight = 680;
constexpr int kMinWidth = 860;
constexpr int kMinHeight = 500;
constexpr double kRedrawPeriod = 0.5;            // counters and the journal, twice a second
constexpr double kQuickFramePeriod = 1.0 / 60;  // while something moves or just got input
constexpr const char* kGlslVersion = "#version 130";
constexpr auto kTrayOnlyPass = std::chrono::milliseconds(250);  // the tray's menu answers within it

// The last error GLFW reported through its callback. Window::open clears it first, so a reason
// from an earlier attempt is never reused.
struct GlfwError {
  int code = 0;
  std::string text;
};

// A function-local static, because the GLFW callback gets no user pointer and both it and
// window_failure must reach the same record.
GlfwError& last_glfw_error() {
  static GlfwError error;
  return error;
}

// GLFW may pass a null description. Storing "?" in its place keeps the text non-empty, so
// window_failure still prefers it over its own fallback.
void on_glfw_error(int code, const char* description) {
  last_glfw_error() = GlfwError{code, description ? description : "?"};
}

// "не удалось открыть окно: {}" with the toolkit's own reason when it gave
// one; a driver without OpenGL 3 is named as such, since that is what the
// user can do something about.
Failure window_failure(const char* what) {
  const GlfwError& error = last_glfw_error();
  const std::string reason = error.text.empty() ? what : error.text;
  // Either code means the OpenGL 3.0 context that open asks for could not be had.
  if (error.code == GLFW_VERSION_UNAVAILABLE || error.code == GLFW_API_UNAVAILABLE)
    return fail(fmt::format("не удалось открыть окно: видеодрайвер не даёт OpenGL 3.0 (так бывает в виртуальной "
                            "машине без 3D, с базовым видеодрайвером и в сеансе удалённого рабочего стола): {}",
                            reason));
  return fail(fmt::format("не удалось открыть окно: {}", reason));
}

// Turns decoded RGBA pixels into a linear-filtered texture in the current GL context, or gives
// nullopt when no texture name is handed out. The caller owns the texture, and Window's destructor
// deletes the logo's one.
std::optional<Picture> upload(const Pixels& pixels) {
  GLuint texture = 0;
  glGenTextures(1, &texture);
  if (texture == 0) return std::nullopt;
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, pixels.width, pixels.height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
               pixels.rgba.data());
  return Picture{texture, pixels.width, pixels.height};
}

// Any click, release, key or typed character in this frame: the result of
// what it did shows on the next frame, which should come at once.
bool had_input() {
  const ImGuiIO& io = ImGui::GetIO();
  // A held button counts as well as a click or a release, so dragging keeps frames quick.
  for (int i = 0; i < IM_ARRAYSIZE(io.MouseDown); ++i)
    if (io.MouseClicked[i] || io.MouseReleased[i] || io.MouseDown[i]) return true;
  if (io.InputQueueCharacters.Size > 0 || io.MouseWheel != 0.0f) return true;
  // An active item, such as a focused text field, counts even when this frame brought no new
  // events.
  return ImGui::IsAnyItemActive();
}

}  // namespace

// Each field is set only once its part is up, so the destructor undoes exactly what open got to,
// whatever step failed.
struct Window::Impl {
  bool glfw_ready = false;
  GLFWwindow* window = nullptr;
  ImGuiContext* imgui = nullptr;
  bool glfw_backend = false;
  bool gl_backend = false;
  std::optional<Pixels> icon_256;
  std::optional<Pixels> icon_64;
  // The logo is uploaded on the first run_frame only.
  bool first_frame = true;
  // Picks the next wait in run_frame: 1/60 s when set, 0.5 s otherwise.
  bool quick = false;

  ~Impl() {
    // The backend shutdowns act on the current ImGui context, so this window's context is made
    // current first.
    if (imgui) ImGui::SetCurrentContext(imgui);
    if (gl_backend) ImGui_ImplOpenGL3_Shutdown();
    if (glfw_backend) ImGui_ImplGlfw_Shutdown();
    if (imgui) ImGui::DestroyContext(imgui);
    if (window) glfwDestroyWindow(window);
    if (glfw_ready) glfwTerminate();
  }
};

Window::Window(std::unique_ptr<Impl> impl, std::unique_ptr<UiState> ui)
    : impl_(std::move(impl)), ui_(std::move(ui)) {}

Window::~Window() {
  if (impl_ && impl_->window) {
    // glDeleteTextures needs the GL context that made the logo to be current.
    glfwMakeContextCurrent(impl_->window);
    if (ui_ && ui_->logo) {
      const auto texture = static_cast<GLuint>(ui_->logo->texture);
      glDeleteTextures(1, &texture);
    }
  }
  ui_.reset();  // the tray goes before the toolkit
  impl_.reset();
}

Result<std::unique_ptr<Window>> Window::open(std::shared_ptr<SharedState> state, WindowOptions options) {
  auto impl = std::make_unique<Impl>();
  // Clears any earlier reason, so a failure here reports only its own.
  last_glfw_error() = GlfwError{};
  glfwSetErrorCallback(&on_glfw_error);
  if (!glfwInit()) return window_failure("GLFW не запустился");
  impl->glfw_ready = true;

  glfwWindowHint(GLFW_VISIBLE, options.start_hidden ? GLFW_FALSE : GLFW_TRUE);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  impl->window = glfwCreateWindow(kInnerWidth, kInnerHeight, kProductName, nullptr, nullptr);
  if (!impl->window) return window_failure("окно не создано");
  glfwSetWindowSizeLimits(impl->window, kMinWidth, kMinHeight, GLFW_DONT_CARE, GLFW_DONT_CARE);
  glfwMakeContextCurrent(impl->window);
  // Each buffer swap waits for the next screen refresh.
  glfwSwapInterval(1);

  impl->icon_256 = decode_png(icon_256_png());
  impl->icon_64 = decode_png(icon_64_png());
  if (impl->icon_256) {
    GLFWimage image{impl->icon_256->width, impl->icon_256->height, impl->icon_256->rgba.data()};
    glfwSetWindowIcon(impl->window, 1, &image);
  }

  IMGUI_CHECKVERSION();
  impl->imgui = ImGui::CreateContext();
  ImGui::SetCurrentContext(impl->imgui);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // nothing on disk between runs
  io.LogFilename = nullptr;
  load_fonts(io);
  apply_theme(ImGui::GetStyle());
  impl->glfw_backend = ImGui_ImplGlfw_InitForOpenGL(impl->window, true);
  // The GL backend is tried only after the GLFW backend came up. A failure in either ends open,
  // and the GLFW error text, when there is one, replaces the fallback reason.
  impl->gl_backend = impl->glfw_backend && ImGui_ImplOpenGL3_Init(kGlslVersion);
  if (!impl->gl_backend) return window_failure("OpenGL 3 недоступен");

  // Options the caller gave replace what make_ui_state set up, and empty ones leave it as it is.
  auto ui = make_ui_state(std::move(state), options.tab, std::move(options.config_file));
  if (options.run_checks) ui->run_checks = std::move(options.run_checks);
  if (options.update_settings) ui->update_settings = std::move(*options.update_settings);
  // Broken downloads and installers that have run are of no more use.
  updates::remove_leftovers(ui->update_settings);
  start_autostart_read(*ui, system_autostart());
  start_system_check(*ui);
  check_for_update_when_due(*ui, std::chrono::system_clock::now());
  // The constructor is private, so make_unique cannot reach it.
  return std::unique_ptr<Window>(new Window(std::move(impl), std::move(ui)));
}

bool Window::visible() const { return glfwGetWindowAttrib(impl_->window, GLFW_VISIBLE) == GLFW_TRUE; }

void Window::press_close() { glfwSetWindowShouldClose(impl_->window, GLFW_TRUE); }

bool Window::step(bool wait) { return run_frame(wait, nullptr); }

// Runs one frame without waiting. Pixels stays default-constructed while the window is hidden or
// the framebuffer has no area.
Pixels Window::capture() {
  Pixels pixels;
  run_frame(false, &pixels);
  return pixels;
}

bool Window::run_frame(bool wait, Pixels* capture) {
  Impl& w = *impl_;
  UiState& ui = *ui_;
  ImGui::SetCurrentContext(w.imgui);
  glfwMakeContextCurrent(w.window);
  if (wait)
    glfwWaitEventsTimeout(w.quick ? kQuickFramePeriod : kRedrawPeriod);
  else
    glfwPollEvents();

  // Shows the window, restores it from a minimised state and gives it focus.
  const auto show = [&] {
    glfwShowWindow(w.window);
    if (glfwGetWindowAttrib(w.window, GLFW_ICONIFIED) == GLFW_TRUE) glfwRestoreWindow(w.window);
    glfwFocusWindow(w.window);
  };

  // The tray, made again on every frame until it works.
  if (!ui.tray && w.icon_64) {
    auto tray = program_tray(*w.icon_64);
    if (tray) {
      ui.tray = std::move(*tray);
      const auto& ids = ui.tray->item_ids();
      // The first three item ids become the menu ids that are compared against below.
      ui.tray_items = TrayItems{ids[0], ids[1], ids[2]};
    }
  }

  if (w.first_frame) {
    // The texture is made in the GL context made current at the top of this frame.
    if (w.icon_256) ui.logo = upload(*w.icon_256);
    w.first_frame = false;
  }
  show_autostart_when_done(ui);

  // Reads queued menu events until none is left, and ignores ids it does not know.
  while (ui.tray) {
    const auto id = ui.tray->next_menu_event();
    if (!id) break;
    if (*id == ui.tray_items.show) {
      show();
    } else if (*id == ui.tray_items.pause) {
      ui.state->flip_interception();
    } else if (*id == ui.tray_items.quit) {
      // quit_requested makes this close stick, so it is not turned into a hide below.
      ui.quit_requested = true;
      glfwSetWindowShouldClose(w.window, GLFW_TRUE);
    }
  }
  while (ui.tray) {
    const auto event = ui.tray->next_icon_event();
    if (!event) break;
    if (*event == platform::TrayIconEvent::DoubleClick) show();
  }

  // A checked installer replaces the program while it is closed.
  if (start_installer_when_downloaded(ui)) {
    ui.quit_requested = true;
    glfwSetWindowShouldClose(w.window, GLFW_TRUE);
  }

  // Closing only hides; the router keeps working.
  if (!ui.quit_requested && glfwWindowShouldClose(w.window)) {
    glfwSetWindowShouldClose(w.window, GLFW_FALSE);
    glfwHideWindow(w.window);
  }

  // A hidden window is not drawn and quick frames stop, so the loop falls back to the 0.5 s wait.
  if (visible()) {
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    draw_frame(ui);
    ImGui::Render();
    int width = 0, height = 0;
    glfwGetFramebufferSize(w.window, &width, &height);
    glViewport(0, 0, width, height);
    const Rgb fill = theme().content_fill;
    glClearColor(fill.r / 255.0f, fill.g / 255.0f, fill.b / 255.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    // The back buffer is read before glfwSwapBuffers, while it still holds this frame.
    if (capture && width > 0 && height > 0) {
      capture->width = width;
      capture->height = height;
      capture->rgba.resize(static_cast<std::size_t>(width) * height * 4);
      glReadBuffer(GL_BACK);
      glPixelStorei(GL_PACK_ALIGNMENT, 1);
      glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, capture->rgba.data());
      // The first row read is the bottom one.
      const std::size_t stride = static_cast<std::size_t>(width) * 4;
      // Swaps each row y of the top half with row height-1-y. With height 5, rows 0 and 4 swap,
      // rows 1 and 3 swap, and row 2 stays.
      for (int y = 0; y < height / 2; ++y)
        std::swap_ranges(capture->rgba.begin() + static_cast<std::ptrdiff_t>(y * stride),
                         capture->rgba.begin() + static_cast<std::ptrdiff_t>((y + 1) * stride),
                         capture->rgba.begin() + static_cast<std::ptrdiff_t>((height - 1 - y) * stride));
    }
    glfwSwapBuffers(w.window);
    // Decides whether the next wait is short: something moving asked for it, or this frame had
    // input.
    w.quick = take_quick_frame_request() || had_input();
  } else {
    w.quick = false;
  }
  // Reports the end only when a quit was asked for and the window is still marked to close.
  return !(ui.quit_requested && glfwWindowShouldClose(w.window));
}

Result<void> open_window(std::shared_ptr<SharedState> state, bool start_hidden, std::optional<std::string> tab,
                         WithoutWindow without) {
  // Each attempt passes an empty check runner and no update settings, so the defaults from
  // make_ui_state stand. The tray-only reopener always asks for a visible window.
  const auto open = [&](bool hidden) {
    return Window::open(state, WindowOptions{hidden, tab, config_path(), {}, std::nullopt});
  };
  auto window = open(start_hidden);
  if (!window) {
    if (without == WithoutWindow::Fail) return fail(window.error());
    // Its tray goes before the window makes its own.
    auto tray_only = std::make_unique<TrayOnly>(state, window.error(), system_tray_only([&] { return open(false); }));
    // Steps the tray-only mode every 250 ms until it quits or manages to open a window.
    for (;;) {
      auto next = tray_only->step();
      if (std::holds_alternative<TrayOnly::Quit>(next)) return {};
      if (auto* opened = std::get_if<std::unique_ptr<Window>>(&next)) {
        window = std::move(*opened);
        break;
      }
      std::this_thread::sleep_for(kTrayOnlyPass);
    }
  }
  // The window's own loop runs until step reports a quit, and each step waits for events between
  // frames.
  while ((*window)->step(true)) {
  }
  return {};
}

}  // namespace ui
