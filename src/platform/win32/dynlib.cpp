/*
 * Loads a DLL, looks up its exported symbols, and unloads it, with DynLib carrying the HMODULE.
 */
#include "platform/dynlib.h"

#include <windows.h>

#include <system_error>

namespace platform {

DynLib dynlib_load(const std::filesystem::path& path, std::uint32_t& error) {
  std::error_code ec;
  // A relative path is made absolute so LoadLibraryW does not search its own folders for it. When
  // that fails, the path is used as given.
  auto full = std::filesystem::absolute(path, ec);
  if (ec) full = path;
  HMODULE lib = LoadLibraryW(full.wstring().c_str());
  // `error` is written only on failure and is left as it was on success.
  if (!lib) error = GetLastError();
  return reinterpret_cast<DynLib>(lib);
}

void* dynlib_symbol(DynLib lib, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(lib), name));
}

void dynlib_free(DynLib lib) { FreeLibrary(static_cast<HMODULE>(lib)); }

std::uint32_t last_error() { return GetLastError(); }

}  // namespace platform
