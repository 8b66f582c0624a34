# The Windows build's libraries that need no cross-building: GoogleTest compiled from Debian's
# sources, fmt and nlohmann's JSON used header-only from Debian's headers. The build machine's
# /usr/include is never put on the cross compiler's path (its glibc headers would shadow
# mingw's): each header folder is reached through a link in the build tree.
set(_kt_windows_deps ${CMAKE_BINARY_DIR}/_deps)
set(_kt_windows_include ${_kt_windows_deps}/include)

function(kt_windows_header_dir name from)
  if(NOT EXISTS ${from})
    message(FATAL_ERROR "${from} not found: the Windows build uses the build machine's headers "
                        "of ${name} (deps/*.apt)")
  endif()
  file(MAKE_DIRECTORY ${_kt_windows_include})
  file(CREATE_LINK ${from} ${_kt_windows_include}/${name} SYMBOLIC)
endfunction()

# find_package() in the tree and in the libraries' CMake files stays as it is: a package
# already provided here answers it from CMake's redirect folder, which it reads before
# searching anywhere (and before re-rooting into the sysroot). CMake's own find modules (GTest)
# would search first: packages are looked up as configs first.
set(CMAKE_FIND_PACKAGE_PREFER_CONFIG ON)
function(kt_windows_provided package)
  string(TOLOWER ${package} _name)
  file(WRITE ${CMAKE_FIND_PACKAGE_REDIRECTS_DIR}/${_name}-config.cmake
       "# provided by cmake/KtWindowsDeps.cmake\n")
  file(WRITE ${CMAKE_FIND_PACKAGE_REDIRECTS_DIR}/${_name}-config-version.cmake
       "set(PACKAGE_VERSION_COMPATIBLE TRUE)\nset(PACKAGE_VERSION_EXACT FALSE)\n")
endfunction()

# The compiler's runtime stays in its DLLs (libstdc++, libgcc, winpthread), which the tests find
# through WINEPATH: linked statically, g++ 12's C++23 headers define std::type_info's operator==
# inline where libstdc++.a defines it too, and the link fails on the duplicate.
set(_kt_runtime_dir ${_kt_windows_deps}/runtime)
file(MAKE_DIRECTORY ${_kt_runtime_dir})
foreach(_dll IN ITEMS libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${_dll}
                  OUTPUT_VARIABLE _path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${_path}" OR NOT EXISTS "${_path}")
    message(FATAL_ERROR "${_dll} not found beside ${CMAKE_CXX_COMPILER}")
  endif()
  file(CREATE_LINK ${_path} ${_kt_runtime_dir}/${_dll} SYMBOLIC)
endforeach()
# One test file's template instances can pass COFF's default limit of 32767 sections.
add_compile_options(-Wa,-mbig-obj)

# GoogleTest.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
if(NOT EXISTS /usr/src/googletest/CMakeLists.txt)
  message(FATAL_ERROR "/usr/src/googletest not found: install googletest (deps/*.apt)")
endif()
add_subdirectory(/usr/src/googletest ${_kt_windows_deps}/googletest EXCLUDE_FROM_ALL)
kt_windows_provided(GTest)

# fmt, header-only: Debian's libfmt is built for Linux.
kt_windows_header_dir(fmt /usr/include/fmt)
add_library(fmt::fmt INTERFACE IMPORTED GLOBAL)
set_target_properties(fmt::fmt PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${_kt_windows_include}
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${_kt_windows_include}
  INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)
kt_windows_provided(fmt)

# nlohmann's JSON is header-only everywhere.
kt_windows_header_dir(nlohmann /usr/include/nlohmann)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${_kt_windows_include}
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${_kt_windows_include})
kt_windows_provided(nlohmann_json)

# The C libraries cross-built from Debian's sources into the sysroot (scripts/windows-sysroot),
# as imported targets under the names the Linux build's finders give them. The sysroot's name
# changes with the source versions: one named in the environment replaces the one this tree was
# configured with.
if(DEFINED ENV{KT_WINDOWS_SYSROOT} AND NOT "$ENV{KT_WINDOWS_SYSROOT}" STREQUAL "${KT_WINDOWS_SYSROOT}")
  list(REMOVE_ITEM CMAKE_FIND_ROOT_PATH "${KT_WINDOWS_SYSROOT}")
  set(KT_WINDOWS_SYSROOT $ENV{KT_WINDOWS_SYSROOT} CACHE PATH "cross-built libraries" FORCE)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${KT_WINDOWS_SYSROOT})
endif()
function(kt_windows_sysroot_library target name header)
  find_path(_kt_${name}_include ${header} PATH_SUFFIXES ${name} NO_CACHE)
  find_library(_kt_${name}_library ${name} NO_CACHE)
  if(NOT _kt_${name}_include OR NOT _kt_${name}_library)
    message(FATAL_ERROR "${name} not found in the Windows sysroot '${KT_WINDOWS_SYSROOT}': "
                        "scripts/windows-sysroot builds it and prints its path for "
                        "KT_WINDOWS_SYSROOT")
  endif()
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    IMPORTED_LOCATION ${_kt_${name}_library}
    INTERFACE_INCLUDE_DIRECTORIES ${_kt_${name}_include})
endfunction()
kt_windows_sysroot_library(PkgConfig::OPUS opus opus.h)
# Opus's release is built with _FORTIFY_SOURCE, whose checked copies mingw keeps in libssp: linked
# statically, so that no further DLL has to travel with the programs.
set_property(TARGET PkgConfig::OPUS APPEND PROPERTY INTERFACE_LINK_LIBRARIES -l:libssp.a)

# The test programs run under wine, in a prefix of the build tree's own (never the user's
# ~/.wine), without a display and without wine's diagnostics on their output. The prefix is made
# once, by a test every other one requires, rather than by whichever test program starts first.
set(KT_WINE_PREFIX ${CMAKE_BINARY_DIR}/wineprefix)
set(KT_TEST_PLATFORM_ENVIRONMENT
  "WINEPREFIX=${KT_WINE_PREFIX};WINEDEBUG=-all;WINEDLLOVERRIDES=mscoree,mshtml=;DISPLAY="
  "WINEPATH=${_kt_runtime_dir}")
if(KT_WINE)
  add_test(NAME kt_wine_prefix COMMAND ${KT_WINE} wineboot --init)
  set_tests_properties(kt_wine_prefix PROPERTIES LABELS unit FIXTURES_SETUP kt_wine_prefix
    ENVIRONMENT "${KT_TEST_PLATFORM_ENVIRONMENT}")
  set(KT_TEST_PLATFORM_FIXTURE kt_wine_prefix)
else()
  message(WARNING "wine64 not found: the Windows test programs build but ctest cannot run them")
endif()

# kt-webrtc's C libraries, static archives in the cross-built sysroot (scripts/windows-sysroot).
# OpenSSL's finder adds what a static OpenSSL needs from Windows (ws2_32, crypt32) only when told
# the archives are static. libsrtp2 installs a CMake package of its own, which names OpenSSL.
if(NOT KT_WINDOWS_SYSROOT)
  message(FATAL_ERROR "KT_WINDOWS_SYSROOT is not set: scripts/windows-sysroot builds the "
                      "cross-built libraries and prints the path to give it")
endif()
set(OPENSSL_USE_STATIC_LIBS TRUE)
# usrsctp has only a pkg-config file. Its header declares the fixed-width integers as macros
# unless it is told where they are; it includes Winsock's headers, whose windows.h would
# otherwise define min and max as macros; and its sockets and interface list need Winsock and
# the IP helper.
find_path(KT_USRSCTP_INCLUDE_DIR usrsctp.h REQUIRED)
find_library(KT_USRSCTP_LIBRARY usrsctp REQUIRED)
add_library(usrsctp::usrsctp STATIC IMPORTED GLOBAL)
set_target_properties(usrsctp::usrsctp PROPERTIES
  IMPORTED_LOCATION ${KT_USRSCTP_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${KT_USRSCTP_INCLUDE_DIR}
  INTERFACE_COMPILE_DEFINITIONS "SCTP_STDINT_INCLUDE=<stdint.h>;NOMINMAX;WIN32_LEAN_AND_MEAN"
  INTERFACE_LINK_LIBRARIES "ws2_32;iphlpapi")
