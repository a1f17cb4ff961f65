#pragma once
// UTF-8 and the system's UTF-16, for the Windows sources only.

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

namespace platform::wide {

inline std::wstring from_utf8(std::string_view s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(n > 0 ? static_cast<std::size_t>(n) : 0, L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// Nothing when the text is not well-formed UTF-16.
inline std::optional<std::string> to_utf8(std::wstring_view s) {
  if (s.empty()) return std::string();
  const int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), nullptr,
                                    0, nullptr, nullptr);
  if (n <= 0) return std::nullopt;
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

// The system's text for an error code, in UTF-8, without the closing full
// stop and line break; "код N" when the system has none.
inline std::string system_error_text(DWORD code) {
  std::string text;
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (n > 0 && buffer != nullptr) {
    std::wstring_view w(buffer, n);
    while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r' || w.back() == L' ' || w.back() == L'.'))
      w.remove_suffix(1);
    text = to_utf8(w).value_or("");
  }
  if (buffer != nullptr) LocalFree(buffer);
  if (text.empty()) text = "код " + std::to_string(code);
  return text;
}

}  // namespace platform::wide
