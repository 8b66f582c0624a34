# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (the posix thread model, which
# std::thread and std::mutex need). Test programs run under wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_kt_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_kt_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_kt_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_kt_triple}-windres)
set(CMAKE_AR ${_kt_triple}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${_kt_triple}-gcc-ranlib-posix CACHE FILEPATH "")

# Libraries cross-built from Debian's sources (scripts/windows-sysroot) come before the
# compiler's own; nothing is taken from the build machine's /usr.
if(DEFINED ENV{KT_WINDOWS_SYSROOT})
  set(KT_WINDOWS_SYSROOT $ENV{KT_WINDOWS_SYSROOT} CACHE PATH "cross-built libraries")
endif()
set(CMAKE_FIND_ROOT_PATH ${KT_WINDOWS_SYSROOT} /usr/${_kt_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(KT_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(KT_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KT_WINE})
endif()
