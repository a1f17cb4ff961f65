/*
 * Puts an icon with a tooltip and a popup menu into the Windows notification area and turns its
 * mouse messages into queued events that the caller polls. create_tray builds a ShellTray, whose
 * start registers a window class, creates a hidden window bound to the object through its user
 * data, builds the menu, turns the RGBA picture into an icon and adds it. Each poll first pumps
 * this window's messages; window_proc hands them to handle, which fills the menu and icon queues
 * and puts the icon back after the taskbar is recreated. The destructor removes the icon, then
 * destroys window, menu and icon.
 */
#include "platform/tray.h"

#include <windows.h>
#include <shellapi.h>

#include <cwchar>
#include <deque>
#include <string>

namespace platform {

namespace {

// Private message the shell posts for the icon; values from WM_APP up are free for the
// application's own use.
constexpr UINT kCallbackMessage = WM_APP + 1;
constexpr UINT kIconUid = 1;
constexpr const wchar_t* kClassName = L"QuillmeshTrayWindow";

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// Reads the thread's last error code, so it must run before any other call can overwrite that
// code.
std::string last_error_text(const char* what) {
  return std::string(what) + " (код " + std::to_string(GetLastError()) + ")";
}

// A 32-bit icon with alpha from RGBA pixels.
HICON make_icon(const TrayPicture& picture) {
  const int w = picture.width, h = picture.height;
  // Rejects empty sizes and pixel data shorter than width × height × 4 bytes; extra bytes are
  // ignored.
  if (w <= 0 || h <= 0 || picture.rgba.size() < static_cast<std::size_t>(w) * h * 4) return nullptr;
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof(header);
  header.bV5Width = w;
  header.bV5Height = -h;  // top-down rows
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  // With these masks each 32-bit pixel lies in memory as B, G, R, A, hence the swap below.
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC screen = GetDC(nullptr);
  HBITMAP color = CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS,
                                   &bits, nullptr, 0);
  ReleaseDC(nullptr, screen);
  if (!color || !bits) return nullptr;
  auto* out = static_cast<std::uint8_t*>(bits);
  // Swaps red and blue: an RGBA pixel 10,20,30,255 is written as 30,20,10,255.
  for (std::size_t i = 0; i < static_cast<std::size_t>(w) * h; ++i) {
    out[i * 4 + 0] = picture.rgba[i * 4 + 2];
    out[i * 4 + 1] = picture.rgba[i * 4 + 1];
    out[i * 4 + 2] = picture.rgba[i * 4 + 0];
    out[i * 4 + 3] = picture.rgba[i * 4 + 3];
  }
  // CreateIconIndirect needs a mask bitmap even though the colour bitmap carries alpha.
  HBITMAP mask = CreateBitmap(w, h, 1, 1, nullptr);
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmMask = mask;
  info.hbmColor = color;
  HICON icon = mask ? CreateIconIndirect(&info) : nullptr;
  // CreateIconIndirect copies both bitmaps, so they are freed here whether or not the icon was
  // made.
  DeleteObject(color);
  if (mask) DeleteObject(mask);
  return icon;
}

class ShellTray final : public Tray {
 public:
  // The icon is removed first, while the window it is registered with still exists.
  ~ShellTray() override {
    if (added_) {
      NOTIFYICONDATAW data = icon_data();
      Shell_NotifyIconW(NIM_DELETE, &data);
    }
    if (window_) DestroyWindow(window_);
    if (menu_) DestroyMenu(menu_);
    if (icon_) DestroyIcon(icon_);
  }

  Result<void> start(const std::string& tooltip, const TrayPicture& picture,
                     const std::vector<std::string>& items) {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW cls{};
    cls.cbSize = sizeof(cls);
    cls.lpfnWndProc = &ShellTray::window_proc;
    cls.hInstance = instance;
    cls.lpszClassName = kClassName;
    // A class already registered in this process is reused rather than treated as an error.
    if (!RegisterClassExW(&cls) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
      return fail(last_error_text("не удалось зарегистрировать окно значка"));
    // A hidden top-level window: it receives the icon's messages and owns the menu.
    window_ = CreateWindowExW(0, kClassName, L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                              instance, this);
    if (!window_) return fail(last_error_text("не удалось создать окно значка"));
    // The taskbar broadcasts this registered message when it is recreated; zero means registration
    // failed and restarts go unnoticed.
    taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
    // Explorer runs without elevation: to an elevated program its broadcast
    // after a restart is filtered out unless let through, and the icon
    // would be gone for good.
    if (taskbar_created_ != 0) ChangeWindowMessageFilterEx(window_, taskbar_created_, MSGFLT_ALLOW, nullptr);

    menu_ = CreatePopupMenu();
    if (!menu_) return fail(last_error_text("не удалось создать меню значка"));
    // Ids start at 1 because TrackPopupMenu with TPM_RETURNCMD returns 0 when nothing was chosen;
    // the third label gets id 3.
    std::uint32_t next_id = 1;
    for (const std::string& label : items) {
      const std::wstring text = widen(label);
      AppendMenuW(menu_, MF_STRING, next_id, text.c_str());
      ids_.push_back(next_id++);
    }

    icon_ = make_icon(picture);
    if (!icon_) return fail(last_error_text("не удалось создать значок"));
    tooltip_ = widen(tooltip);
    // Until add_icon succeeds added_ stays false, so the destructor sends no NIM_DELETE.
    if (!add_icon()) return fail("панель задач недоступна");
    return {};
  }

  const std::vector<std::uint32_t>& item_ids() const override { return ids_; }

  std::optional<std::uint32_t> next_menu_event() override {
    // Pumping first lets pending clicks reach the queues before one is taken; events come out
    // oldest first.
    pump();
    if (menu_events_.empty()) return std::nullopt;
    const std::uint32_t id = menu_events_.front();
    menu_events_.pop_front();
    return id;
  }

  std::optional<TrayIconEvent> next_icon_event() override {
    pump();
    if (icon_events_.empty()) return std::nullopt;
    const TrayIconEvent event = icon_events_.front();
    icon_events_.pop_front();
    return event;
  }

  bool notify(const std::string& title, const std::string& text) override {
    if (!added_) return false;
    NOTIFYICONDATAW data = icon_data();
    // Only NIF_INFO is set, so this update shows the balloon and leaves icon, tooltip and callback
    // as they are.
    data.uFlags = NIF_INFO;
    data.dwInfoFlags = NIIF_WARNING;
    copy_clipped(data.szInfoTitle, widen(title));
    copy_clipped(data.szInfo, widen(text));
    return Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
  }

 private:
  // Each shell call starts from a fresh record naming the icon by window and uid and carrying
  // image, tooltip and callback message.
  NOTIFYICONDATAW icon_data() const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof(data);
    data.hWnd = window_;
    data.uID = kIconUid;
    data.uFlags = NIF_ICON | NIF_MESSAGE | NIF_TIP;
    data.uCallbackMessage = kCallbackMessage;
    data.hIcon = icon_;
    copy_clipped(data.szTip, tooltip_);
    return data;
  }

  // Into a fixed field of the record, cut to fit with its closing zero.
  template <std::size_t N>
  static void copy_clipped(wchar_t (&field)[N], const std::wstring& text) {
    // wcsncpy may leave no terminator when the text fills N - 1 characters, so the last slot is
    // zeroed explicitly.
    std::wcsncpy(field, text.c_str(), N - 1);
    field[N - 1] = L'\0';
  }

  // True once the taskbar holds the icon: added now, or still there (the
  // taskbar may announce itself anew without having lost it).
  bool add_icon() {
    NOTIFYICONDATAW data = icon_data();
    // If NIM_ADD fails but the icon was added before, NIM_MODIFY tells whether it is still there;
    // a first add that fails stays false.
    added_ = Shell_NotifyIconW(NIM_ADD, &data) != FALSE || (added_ && Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE);
    return added_;
  }

  // Messages for this window only; the window's own loop may have taken them already.
  void pump() {
    MSG msg;
    // Filtered to window_, so other windows' messages stay for their own loops; it returns at once
    // when nothing is queued.
    while (window_ && PeekMessageW(&msg, window_, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    // A new taskbar that was not ready for the icon yet takes it now.
    if (window_ && lost_) lost_ = !add_icon();
  }

  // Opens the menu at the cursor and queues the chosen id; TrackPopupMenu blocks until the menu
  // closes.
  void show_menu() {
    POINT at{};
    GetCursorPos(&at);
    // Without this the menu stays open when the user clicks elsewhere.
    SetForegroundWindow(window_);
    const UINT chosen = static_cast<UINT>(TrackPopupMenu(
        menu_, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, at.x, at.y, 0, window_, nullptr));
    // Posting WM_NULL once the menu closes lets a later opening of the menu behave normally.
    PostMessageW(window_, WM_NULL, 0, 0);
    if (chosen != 0) menu_events_.push_back(chosen);
  }

  LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == kCallbackMessage) {
      switch (LOWORD(lparam)) {
        case WM_LBUTTONDBLCLK:
        case WM_RBUTTONDBLCLK:
        case WM_MBUTTONDBLCLK:
          icon_events_.push_back(TrayIconEvent::DoubleClick);
          break;
        case WM_RBUTTONUP:
        case WM_CONTEXTMENU:
          icon_events_.push_back(TrayIconEvent::Other);
          show_menu();
          break;
        // Moves, single clicks and every other notification are reported as Other.
        default:
          icon_events_.push_back(TrayIconEvent::Other);
          break;
      }
      return 0;
    }
    // Guarded against zero, which would otherwise match the WM_NULL that show_menu posts.
    if (taskbar_created_ != 0 && message == taskbar_created_) {
      // Explorer restarted: the icon has to be put back.
      lost_ = !add_icon();
      return 0;
    }
    return DefWindowProcW(window_, message, wparam, lparam);
  }

  static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    // Storing the ShellTray from CreateWindowExW in the window's user data binds all later
    // messages to the object.
    if (message == WM_NCCREATE) {
      const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
      auto* self = static_cast<ShellTray*>(create->lpCreateParams);
      SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
      self->window_ = window;
    }
    auto* self = reinterpret_cast<ShellTray*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    // Messages before WM_NCCREATE and the final WM_NCDESTROY get default handling and never reach
    // handle.
    if (!self || message == WM_NCDESTROY) return DefWindowProcW(window, message, wparam, lparam);
    return self->handle(message, wparam, lparam);
  }

  HWND window_ = nullptr;
  HMENU menu_ = nullptr;
  HICON icon_ = nullptr;
  UINT taskbar_created_ = 0;
  bool added_ = false;
  // Set when a re-add after a taskbar restart fails; each pump retries until it succeeds.
  bool lost_ = false;  // taken away with an old taskbar, not yet put back
  std::wstring tooltip_;
  std::vector<std::uint32_t> ids_;
  // Chosen menu ids, filled by show_menu and drained by next_menu_event.
  std::deque<std::uint32_t> menu_events_;
  std::deque<TrayIconEvent> icon_events_;
};

}  // namespace

// On a failed start the unique_ptr destroys the partly built ShellTray, whose destructor frees
// whatever start made.
Result<std::unique_ptr<Tray>> create_tray(const std::string& tooltip, const TrayPicture& icon,
                                          const std::vector<std::string>& items) {
  auto tray = std::make_unique<ShellTray>();
  if (auto started = tray->start(tooltip, icon, items); !started) return fail(started.error());
  return std::unique_ptr<Tray>(std::move(tray));
}

}  // namespace platform
