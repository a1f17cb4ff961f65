# Cross build for 64-bit Windows with Debian's MinGW-w64 (posix thread model).
#
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#         -DQM_WIN_PREFIX=$(scripts/windows-deps)
#
# QM_WIN_PREFIX is where scripts/windows-deps installed the Windows libraries;
# packages are looked up there and in the toolchain's own root only, never in
# the build machine's /usr. Programs link the C and C++ runtimes statically,
# so the executable needs no MinGW DLL beside it.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QM_WIN_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${QM_WIN_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QM_WIN_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QM_WIN_TRIPLE}-windres)
set(CMAKE_AR /usr/bin/${QM_WIN_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB /usr/bin/${QM_WIN_TRIPLE}-ranlib CACHE FILEPATH "")

# try_compile projects see the prefix too.
set(QM_WIN_PREFIX "$ENV{QM_WIN_PREFIX}" CACHE PATH "Prefix holding the Windows libraries (scripts/windows-deps)")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QM_WIN_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${QM_WIN_TRIPLE})
if(QM_WIN_PREFIX)
  list(APPEND CMAKE_FIND_ROOT_PATH ${QM_WIN_PREFIX})
  # Header-only libraries (Asio) come without a package file.
  set(CMAKE_C_STANDARD_INCLUDE_DIRECTORIES ${QM_WIN_PREFIX}/include)
  set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${QM_WIN_PREFIX}/include)
  # pkg-config reads the prefix's files and nothing of the build machine.
  set(ENV{PKG_CONFIG_LIBDIR} "${QM_WIN_PREFIX}/lib/pkgconfig:${QM_WIN_PREFIX}/share/pkgconfig")
endif()
set(ENV{PKG_CONFIG_PATH} "")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(OPENSSL_USE_STATIC_LIBS TRUE)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Test programs run under Wine (WINEPREFIX and WINEDEBUG come from the caller).
# The library builds turn this off: their configure checks must not start Wine.
if(NOT QM_WIN_NO_EMULATOR)
  find_program(QM_WINE NAMES wine wine64)
  if(QM_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${QM_WINE})
  endif()
endif()
