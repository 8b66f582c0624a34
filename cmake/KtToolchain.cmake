# Compiler launcher, warnings and sanitizers shared by every target of ours.
find_program(KT_CCACHE ccache)
if(KT_CCACHE)
  # The tests share a precompiled header (KtHelpers.cmake). ccache caches a compile that uses
  # one only when it may trust the macros and time macros it cannot see inside the .gch, and a
  # header made moments before (the .gch itself); the settings go with every compile, whoever
  # starts the build.
  set(KT_CCACHE_LAUNCHER ${CMAKE_COMMAND} -E env
    CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime ${KT_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${KT_CCACHE_LAUNCHER})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${KT_CCACHE_LAUNCHER})
endif()

set(KT_SANITIZE "" CACHE STRING "address (ASan+UBSan) or thread (TSan); empty for none")

# The sanitizer builds link some 150 test programs, most of them against the same engines: as
# static archives each program carried its own sanitized copy of them (150-200 MB a program,
# 7 GB a tree), more than a CI machine's disk holds. As shared libraries each engine is on disk
# once. The shipping builds keep static archives, so the program and the plug-in carry no
# libraries of ours beside them.
if(KT_SANITIZE STREQUAL "")
  set(_kt_shared_default OFF)
else()
  set(_kt_shared_default ON)
endif()
option(KT_SHARED_LIBS "build our libraries as shared objects" ${_kt_shared_default})

set(KT_WARNINGS -Wall -Wextra -Werror)
# Assembly handed to the assembler through a pipe: sanitized objects reach 100 MB of assembly,
# written to and read back from /tmp otherwise.
add_compile_options(-pipe)
# g++ 12, Debian 12's compiler, reports -Wrestrict and -Wstringop-overread inside libstdc++'s
# string and vector code once -O3 inlines it into ours: false positives (the copies it names
# cannot overlap or overread), which -Werror turned into a release build that did not finish.
# Only that compiler, and only the release build (the one at -O3), is told to keep quiet; the
# debug and sanitizer builds keep both checks.
# tests/toolchain shows the -Wrestrict one failing without these flags and passing with them.
# The same inlining makes it see std::variant's and std::vector's storage as "maybe uninitialized"
# when a variant is built in place inside a vector (kt-webrtc's RTCP parser), and report array
# bounds and overflows in libstdc++'s own copies: the release build stopped there too.
set(KT_GCC12_RELEASE_QUIET -Wno-restrict -Wno-stringop-overread -Wno-maybe-uninitialized
                           -Wno-array-bounds -Wno-stringop-overflow)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  set(KT_GCC12 ON)
  foreach(_flag IN LISTS KT_GCC12_RELEASE_QUIET)
    list(APPEND KT_WARNINGS $<$<CONFIG:Release>:${_flag}>)
  endforeach()
endif()

if(KT_SANITIZE STREQUAL "address")
  set(KT_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined
                   -fno-omit-frame-pointer)
  # Test programs keep both sanitizers but not UBSan's alignment and null checks: those
  # instrument every pointer access and were a third of a test file's compile time, the largest
  # share of a cold build. The engines the tests drive keep them, and a null access in a test's
  # own code still stops it with the address sanitizer's report.
  set(KT_TEST_SAN_FLAGS -fno-sanitize=alignment,null)
elseif(KT_SANITIZE STREQUAL "thread")
  set(KT_SAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
elseif(KT_SANITIZE STREQUAL "")
  set(KT_SAN_FLAGS "")
else()
  message(FATAL_ERROR "KT_SANITIZE must be empty, address or thread")
endif()

# The fuzz preset: every block of ours calls the edge counter in fuzz/afl_main.cpp. Not in the
# preset's compiler flags, where CMake's compiler check, which links no counter, would fail.
if(KT_FUZZ_ENGINE STREQUAL "afl")
  add_compile_options(-fsanitize-coverage=trace-pc)
endif()

if(NOT DEFINED KT_TEST_SAN_FLAGS)
  set(KT_TEST_SAN_FLAGS "")
endif()

if(KT_SAN_FLAGS)
  add_compile_options(${KT_SAN_FLAGS})
  add_link_options(${KT_SAN_FLAGS})
  # Line tables, functions and inlined frames: all that a sanitizer report symbolizes. The rest
  # of -g (locals and types, for a debugger; the debug preset keeps them) cost a quarter of the
  # optimised thread-sanitizer build's compile time.
  add_compile_options(-g1)
  # Compressed on disk: the line tables and names of heavily templated code (Beast, GoogleTest)
  # were most of an object's size.
  add_compile_options(-gz)
  add_link_options(-gz)
  # These builds link some 250 programs and libraries, each carrying the sanitizers' runtime
  # references and the line tables of everything it holds: GNU ld spent 4.5 CPU-seconds on a
  # typical test program, LLVM's linker 1.6. Without it (deps/test/build.apt) the default stays.
  find_program(KT_LLD ld.lld)
  if(KT_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()
