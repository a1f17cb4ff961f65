/*
 * Names the calling thread through SetThreadDescription, which is found once in kernel32 at run
 * time so that systems without it simply skip the naming.
 */
#include "platform/thread_name.h"

#include <windows.h>

#include <string>

namespace platform {

namespace {

using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);

// Found at run time: older Windows 10 builds lack the call.
SetThreadDescriptionFn set_thread_description() {
  // A function-local static: the lookup runs once, thread-safely, on first use.
  static const auto fn = [] {
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    return kernel ? reinterpret_cast<SetThreadDescriptionFn>(
                        reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")))
                  : nullptr;
  }();
  return fn;
}

}  // namespace

void name_current_thread(std::string_view name) {
  const auto fn = set_thread_description();
  if (!fn || name.empty()) return;
  // The first call measures the UTF-16 length, the second fills the buffer.
  const int n = MultiByteToWideChar(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), nullptr, 0);
  if (n <= 0) return;
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), wide.data(), n);
  fn(GetCurrentThread(), wide.c_str());
}

}  // namespace platform
