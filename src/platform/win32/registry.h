#pragma once
// Registry values for the Windows sources only.

#include <windows.h>

#include <cwchar>
#include <optional>
#include <string>

namespace platform::registry {

// The REG_SZ value `name` of `root`\`key`, read whole: a value longer than
// the first buffer (ERROR_MORE_DATA) is read again into the size the system
// names. Nothing when it is missing or of another type.
inline std::optional<std::wstring> text_value(HKEY root, const wchar_t* key, const wchar_t* name) {
  constexpr DWORD kFirstBytes = 4096;
  constexpr int kMostReads = 4;  // the value may grow between two reads
  DWORD bytes = kFirstBytes;
  for (int read = 0; read < kMostReads; ++read) {
    std::wstring buffer(bytes / sizeof(wchar_t) + 1, L'\0');
    bytes = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
    const LSTATUS status = RegGetValueW(root, key, name, RRF_RT_REG_SZ, nullptr, buffer.data(), &bytes);
    if (status == ERROR_MORE_DATA) continue;  // `bytes` now holds the size needed
    if (status != ERROR_SUCCESS) return std::nullopt;
    buffer.resize(wcsnlen(buffer.c_str(), bytes / sizeof(wchar_t)));
    return buffer;
  }
  return std::nullopt;
}

}  // namespace platform::registry
