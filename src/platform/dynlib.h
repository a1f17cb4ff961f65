#pragma once
// Libraries loaded at run time: load by full path, look up an exported
// function, read the error code a library call left behind.

#include <cstdint>
#include <filesystem>

namespace platform {

// A loaded library; null when loading failed.
using DynLib = void*;

// Loads the library file at `path` (made absolute first, so no search path is
// consulted). On failure answers null and puts the system's code in `error`
// (Windows: GetLastError; Linux: errno, ENOEXEC when the file is no library).
DynLib dynlib_load(const std::filesystem::path& path, std::uint32_t& error);

// Address of the exported function `name`, or null when the library has none.
void* dynlib_symbol(DynLib lib, const char* name);

// Unloads a library that dynlib_load answered.
void dynlib_free(DynLib lib);

// The calling thread's error code of the last failed library call. Windows:
// GetLastError. Linux: errno, in which libraries standing in for Windows ones
// leave the Windows error number.
std::uint32_t last_error();

}  // namespace platform
