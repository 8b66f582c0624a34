# The platform the tree is built for. Every OS service sits behind an interface whose
# implementation lives in a library's src/linux/ or src/windows/; kt_library keeps the sources of
# this platform's folder and drops the other's, so a library's source list names both.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(KT_PLATFORM linux)
elseif(CMAKE_SYSTEM_NAME STREQUAL "Windows")
  set(KT_PLATFORM windows)
else()
  message(FATAL_ERROR "no platform layer for ${CMAKE_SYSTEM_NAME}: Linux or Windows")
endif()

# Units of several files (KtHelpers.cmake) everywhere but in the Windows build: a COFF object
# names each template instance's section in one string table whose offsets stop at ten million
# bytes, and one unit of kt-proto's files already needs more.
if(KT_PLATFORM STREQUAL "windows")
  set(KT_UNITY_BUILD OFF)
else()
  set(KT_UNITY_BUILD ON)
endif()

# The Windows build has no OS layers yet: it builds the libraries that use none, with their unit
# tests. Everything else (the other libraries, the programs, the cross-component tests and their
# POSIX helpers, the fuzzers and benchmarks) is left out here, in one place, and joins this list
# as its Windows layer arrives.
set(KT_WINDOWS_COMPONENTS libs/kt-core libs/kt-json libs/kt-proto)
list(APPEND KT_WINDOWS_COMPONENTS libs/kt-webrtc)
list(APPEND KT_WINDOWS_COMPONENTS libs/kt-rt)
list(APPEND KT_WINDOWS_COMPONENTS libs/kt-link-shm)
list(APPEND KT_WINDOWS_COMPONENTS libs/kt-audio)
list(APPEND KT_WINDOWS_COMPONENTS libs/kt-files)
list(APPEND KT_WINDOWS_COMPONENTS libs/kt-trust)
list(APPEND KT_WINDOWS_COMPONENTS libs/kt-transport)
list(APPEND KT_WINDOWS_COMPONENTS tests/support)

# True when the component in `dir` (relative to the top of the tree) is built for this platform.
function(kt_platform_builds out dir)
  if(KT_PLATFORM STREQUAL "windows" AND NOT dir IN_LIST KT_WINDOWS_COMPONENTS)
    set(${out} OFF PARENT_SCOPE)
  else()
    set(${out} ON PARENT_SCOPE)
  endif()
endfunction()

# The sources of `ARGN` that belong to this platform: everything outside a src/linux/ or
# src/windows/ folder, and that platform's own folder.
function(kt_platform_sources out)
  set(_kept "")
  foreach(_source IN LISTS ARGN)
    if(_source MATCHES "(^|/)src/(linux|windows)/" AND NOT CMAKE_MATCH_2 STREQUAL KT_PLATFORM)
      continue()
    endif()
    list(APPEND _kept ${_source})
  endforeach()
  set(${out} ${_kept} PARENT_SCOPE)
endfunction()
