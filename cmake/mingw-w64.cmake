# Cross-compiling for 64-bit Windows with Debian's MinGW-w64, posix-thread variant
# (g++-mingw-w64-x86-64-posix): the win32-thread variant has no std::thread or std::mutex.
#   cmake --preset windows-mingw          (the whole launcher, against scripts/windows-deps' cache)
#   cmake -S <dir> -B <build> -DCMAKE_TOOLCHAIN_FILE=<absolute path of this file>
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_PREFIX}-windres)

# Qt and the C libraries cross-built by scripts/windows-deps, when that cache exists.
if(DEFINED ENV{WINDOWS_DEPS_CACHE})
  set(WINDOWS_DEPS_CACHE $ENV{WINDOWS_DEPS_CACHE})
else()
  set(WINDOWS_DEPS_CACHE $ENV{HOME}/.cache/drovan-launcher/mingw)
endif()
set(ENV{PKG_CONFIG_LIBDIR} ${WINDOWS_DEPS_CACHE}/prefix/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Libraries and headers come only from the MinGW sysroot and that cache; build tools from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_PREFIX} ${WINDOWS_DEPS_CACHE}/qt ${WINDOWS_DEPS_CACHE}/prefix)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
