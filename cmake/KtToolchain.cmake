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

set(KT_WARNINGS -Wall -Wextra -Werror)
# g++ 12, Debian 12's compiler, reports -Wrestrict and -Wstringop-overread inside libstdc++'s
# string and vector code once -O3 inlines it into ours: false positives (the copies it names
# cannot overlap or overread), which -Werror turned into a release build that did not finish.
# Only that compiler, and only the release build (the one at -O3), is told to keep quiet; the
# debug and sanitizer builds keep both checks.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND KT_WARNINGS $<$<CONFIG:Release>:-Wno-restrict> $<$<CONFIG:Release>:-Wno-stringop-overread>)
endif()

if(KT_SANITIZE STREQUAL "address")
  set(KT_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined
                   -fno-omit-frame-pointer)
elseif(KT_SANITIZE STREQUAL "thread")
  set(KT_SAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
elseif(KT_SANITIZE STREQUAL "")
  set(KT_SAN_FLAGS "")
else()
  message(FATAL_ERROR "KT_SANITIZE must be empty, address or thread")
endif()

if(KT_SAN_FLAGS)
  add_compile_options(${KT_SAN_FLAGS})
  add_link_options(${KT_SAN_FLAGS})
  # Line tables, functions and inlined frames: all that a sanitizer report symbolizes. The rest
  # of -g (locals and types, for a debugger; the debug preset keeps them) cost a quarter of the
  # optimised thread-sanitizer build's compile time.
  add_compile_options(-g1)
endif()
