# Cross-compiling for 64-bit Windows with Debian's MinGW-w64.
#
# The compilers of the "posix" thread model: with GCC 12 only they have
# std::thread, std::mutex and std::condition_variable (parallel deflate),
# which libstdc++ builds on the winpthreads library over Win32 threads.
# Every program links statically (-static in CMakeLists.txt), so that
# library is inside the .exe with the C++ runtime, and nothing but system
# DLLs (KERNEL32, msvcrt, SHELL32) is imported.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# pkg-config sees the MinGW-w64 packages only (zlib's, from
# libz-mingw-w64-dev), never the Linux ones of the same name.
set(ENV{PKG_CONFIG_LIBDIR} /usr/x86_64-w64-mingw32/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
# zlib's static library, not its import library (zlib1.dll).
set(ZLIB_USE_STATIC_LIBS ON)
