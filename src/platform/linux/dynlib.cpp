#include "platform/dynlib.h"

#include <dlfcn.h>

#include <cerrno>
#include <system_error>

namespace platform {

DynLib dynlib_load(const std::filesystem::path& path, std::uint32_t& error) {
  std::error_code ec;
  auto full = std::filesystem::absolute(path, ec);
  if (ec) full = path;
  errno = 0;
  void* lib = dlopen(full.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    // dlopen leaves errno alone when the file opened but is no library.
    error = errno != 0 ? static_cast<std::uint32_t>(errno) : ENOEXEC;
    dlerror();  // clear the pending message
  }
  return lib;
}

void* dynlib_symbol(DynLib lib, const char* name) { return dlsym(lib, name); }

void dynlib_free(DynLib lib) { dlclose(lib); }

std::uint32_t last_error() { return static_cast<std::uint32_t>(errno); }

}  // namespace platform
