# kt_library(NAME kt_core [SHARED] SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
#   Public headers live in include/, sources and private headers in src/.
#   Adds the alias kt::<name without the kt_ prefix>.
# kt_test(NAME ... SOURCES ... [DEPS ...] [LABELS unit|integration|interop|e2e] [TSAN] [SERIAL]
#         [INTERNAL] [TIMEOUT s])
#   A GoogleTest executable registered with CTest. TSAN marks it for the thread-sanitizer run,
#   which builds and runs only such tests. SERIAL runs it alone: for tests that check what
#   happens within a deadline, which a machine busy with the other tests would make miss it.
#   INTERNAL lets the test include the private headers of the library it sits beside (src/):
#   said once here, so that reaching inside a library is visible in its CMake file.
#   PROGRAM puts the sources into the executable of that name, shared with the library's other
#   tests that name it, and registers NAME as that executable run on the suites its own sources
#   define: each keeps its labels, timeout and SERIAL, while the engine code they all instantiate
#   is compiled once (see kt_test_suites below).
#   Every test reuses one precompiled header (GoogleTest and common standard headers, see
#   kt_test_pch below). A test given other compile options than the tree's (say -O2) must set
#   DISABLE_PRECOMPILE_HEADERS on itself: g++ refuses a header precompiled with other settings.
# kt_bench(NAME ... SOURCES ... [DEPS ...])
#   A Google Benchmark executable; never registered as a test.
# kt_fuzz(NAME ... SOURCES ... [DEPS ...] [CORPUS dir])
#   A fuzz target exposing LLVMFuzzerTestOneInput, linked with our bounded mutation driver and
#   run briefly as a CTest test labelled fuzz.

set(KT_TSAN_TEST_TARGETS "" CACHE INTERNAL "")
set(KT_FUZZ_TARGETS "" CACHE INTERNAL "")

macro(kt_add_components dir)
  if(EXISTS ${CMAKE_SOURCE_DIR}/${dir})
    file(GLOB _kt_children LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*)
    list(SORT _kt_children)
    foreach(_kt_child IN LISTS _kt_children)
      file(RELATIVE_PATH _kt_child_dir ${CMAKE_SOURCE_DIR} ${_kt_child})
      kt_platform_builds(_kt_child_built ${_kt_child_dir})
      if(_kt_child_built AND EXISTS ${_kt_child}/CMakeLists.txt)
        add_subdirectory(${_kt_child})
      endif()
    endforeach()
  endif()
endmacro()

function(kt_warnings target)
  target_compile_options(${target} PRIVATE ${KT_WARNINGS})
endfunction()

function(kt_library)
  cmake_parse_arguments(A "SHARED;INTERFACE" "NAME" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  kt_platform_sources(A_SOURCES ${A_SOURCES})
  if(A_INTERFACE)
    add_library(${A_NAME} INTERFACE)
    target_include_directories(${A_NAME} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${A_NAME} INTERFACE ${A_DEPS})
  else()
    if(A_SHARED OR KT_SHARED_LIBS)
      add_library(${A_NAME} SHARED ${A_SOURCES})
    else()
      add_library(${A_NAME} STATIC ${A_SOURCES})
    endif()
    target_include_directories(${A_NAME}
      PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
      PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${A_NAME} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
    kt_warnings(${A_NAME})
    kt_unity_library(${A_NAME})
  endif()
  string(REGEX REPLACE "^kt_" "" _short ${A_NAME})
  add_library(kt::${_short} ALIAS ${A_NAME})
endfunction()

# A library's files are compiled many to a unit (CMake's unity build): most of a file's cost is
# our headers' templates (channels, variants, select loops) instantiated again in every file, and a
# unit pays for them once (eight kt-session files: 131 CPU-seconds apart, 59 together under ASan;
# the whole library: 421 CPU-seconds in units of eight, 341 in units of sixteen).
# Files of one library may not define the same name in their anonymous namespaces, with one
# exception: every file may name its log target `kTarget`, which each file of a unit sees under
# a name of its own. A file that sees X11's headers, directly or through a private header of its
# library, compiles alone: their macros (None, Bool, Status, ...) would rewrite the next file's names.
function(kt_unity_library target)
  get_target_property(_sources ${target} SOURCES)
  list(LENGTH _sources _count)
  if(_count LESS 2)
    return()
  endif()
  set(_x11_pattern "#include <X11/")
  file(GLOB_RECURSE _private_headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.hpp)
  foreach(_header IN LISTS _private_headers)
    file(STRINGS ${_header} _x11 REGEX "^#include <X11/")
    if(_x11)
      get_filename_component(_name ${_header} NAME)
      string(APPEND _x11_pattern "|#include \"(.*/)?${_name}\"")
    endif()
  endforeach()
  foreach(_source IN LISTS _sources)
    get_filename_component(_path ${_source} ABSOLUTE)
    set(_alone OFF)
    string(FIND "${_path}" "${CMAKE_CURRENT_SOURCE_DIR}/" _at)
    if(NOT _at EQUAL 0)
      # Generated tables (not there yet when CMake runs) and sources from outside the tree.
      set(_alone ON)
    elseif(_path MATCHES "\\.cpp$")
      file(STRINGS ${_path} _x11 REGEX "${_x11_pattern}")
      if(_x11)
        set(_alone ON)
      endif()
    endif()
    if(_alone)
      set_source_files_properties(${_source} TARGET_DIRECTORY ${target} PROPERTIES
        SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY KT_UNITY_TARGETS ${target})
  set_target_properties(${target} PROPERTIES
    UNITY_BUILD ${KT_UNITY_BUILD}
    UNITY_BUILD_UNIQUE_ID KT_UNITY_ID
    UNITY_BUILD_CODE_BEFORE_INCLUDE
      "#define KT_UNITY_NAME2(a, b) a##_##b\n#define KT_UNITY_NAME(a, b) KT_UNITY_NAME2(a, b)\n#define kTarget KT_UNITY_NAME(kTarget, KT_UNITY_ID)"
    UNITY_BUILD_CODE_AFTER_INCLUDE "#undef kTarget")
  # g++ takes a file included into a unit for a header, and warns when a class of it holds a
  # type of its anonymous namespace, as two files including that header would break the one-
  # definition rule; a unit's files are each included once, into that unit only.
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
endfunction()

# GoogleTest and the standard headers most tests include, parsed once per build tree rather than
# once per test file: the executable kt_test_pch precompiles them with the flags every test has
# (an executable, as the tests are: g++ keeps apart a header precompiled for -fPIC and one for
# -fPIE), and each kt_test reuses its result. Only headers whose content no option of ours
# changes belong here; fmt does not (FMT_SHARED comes with its link).
set(KT_TEST_PCH_HEADERS
  <gtest/gtest.h>
  <algorithm> <array> <atomic> <chrono> <cmath> <cstdint> <cstring> <expected> <filesystem>
  <fstream> <functional> <map> <memory> <optional> <span> <sstream> <string> <string_view>
  <thread> <variant> <vector>)

function(kt_test_pch)
  if(TARGET kt_test_pch)
    return()
  endif()
  add_executable(kt_test_pch EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/cmake/kt_test_pch.cpp)
  target_link_libraries(kt_test_pch PRIVATE GTest::gtest GTest::gtest_main)
  target_precompile_headers(kt_test_pch PRIVATE ${KT_TEST_PCH_HEADERS})
  target_compile_options(kt_test_pch PRIVATE ${KT_TEST_SAN_FLAGS})
  kt_warnings(kt_test_pch)
endfunction()

# A test program's files are compiled many to a unit (CMake's unity build): under the sanitizers
# most of a test file's cost is the code generated for GoogleTest and our headers' inline and
# template functions, which one unit emits once instead of once per file (four kt-core test
# files: 74 CPU-seconds apart, 42 together). So the files of one test program do not define the
# same names in their anonymous namespaces. A file that cannot share a unit (one whose
# file-scope using-directives would make a later file's names ambiguous) is set apart with the
# source property SKIP_UNITY_BUILD_INCLUSION where its program is defined.

# The GoogleTest filter that runs exactly the suites a test's sources define: plain suites,
# value-parametrised ones (Prefix/Suite.Name/N) and typed ones (Suite/N.Name). The sources are
# configure dependencies, so a suite added later reaches the filter; two tests of one program
# that define the same suite would each run the other's cases, and are refused.
function(kt_test_suites out program)
  get_property(_claimed GLOBAL PROPERTY KT_TEST_SUITES_${program})
  set(_suites "")
  foreach(_source IN LISTS ARGN)
    get_filename_component(_path ${_source} ABSOLUTE)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_path})
    file(STRINGS ${_path} _lines REGEX "^(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\\(")
    foreach(_line IN LISTS _lines)
      string(REGEX REPLACE "^[A-Z_]+\\(([A-Za-z0-9_]*),.*" "\\1" _suite "${_line}")
      if(NOT _suite MATCHES "^[A-Za-z0-9_]+$")
        message(FATAL_ERROR "${_path}: no suite name on the line of ${_line}")
      endif()
      list(APPEND _suites ${_suite})
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES _suites)
  if(NOT _suites)
    message(FATAL_ERROR "${program}: no test suite in ${ARGN}")
  endif()
  set(_filter "")
  foreach(_suite IN LISTS _suites)
    if(_suite IN_LIST _claimed)
      message(FATAL_ERROR "${program}: suite ${_suite} is defined by two of its tests")
    endif()
    list(APPEND _filter "${_suite}.*" "*/${_suite}.*" "${_suite}/*")
  endforeach()
  set_property(GLOBAL APPEND PROPERTY KT_TEST_SUITES_${program} ${_suites})
  list(JOIN _filter ":" _filter)
  set(${out} ${_filter} PARENT_SCOPE)
endfunction()

function(kt_test)
  cmake_parse_arguments(A "TSAN;SERIAL;INTERNAL" "NAME;TIMEOUT;PROGRAM" "SOURCES;DEPS;LABELS"
                        ${ARGN})
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set(_program ${A_NAME})
  set(_args --gtest_color=no)
  if(A_PROGRAM)
    set(_program ${A_PROGRAM})
    kt_test_suites(_filter ${_program} ${A_SOURCES})
    list(APPEND _args --gtest_filter=${_filter})
  endif()
  if(NOT TARGET ${_program})
    add_executable(${_program} ${A_SOURCES})
    target_link_libraries(${_program} PRIVATE GTest::gmock GTest::gtest GTest::gtest_main)
    kt_test_pch()
    target_precompile_headers(${_program} REUSE_FROM kt_test_pch)
    target_include_directories(${_program} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
    target_compile_options(${_program} PRIVATE ${KT_TEST_SAN_FLAGS})
    kt_warnings(${_program})
  else()
    target_sources(${_program} PRIVATE ${A_SOURCES})
  endif()
  target_link_libraries(${_program} PRIVATE ${A_DEPS})
  # The thread-sanitizer build builds and runs only the TSAN tests. A program they share with
  # tests that start no threads of their own would compile those files under TSan as well, for
  # nothing: there they stay in the program (its settings still apply to it) but are not
  # compiled.
  if(A_PROGRAM AND KT_SANITIZE STREQUAL "thread" AND NOT A_TSAN)
    set_source_files_properties(${A_SOURCES} TARGET_DIRECTORY ${_program} PROPERTIES
      HEADER_FILE_ONLY ON)
  endif()
  # A file that includes X11's headers compiles alone: their macros (None, Bool, Status, ...)
  # would rewrite the names of the next file in its unit.
  foreach(_source IN LISTS A_SOURCES)
    get_filename_component(_path ${_source} ABSOLUTE)
    file(STRINGS ${_path} _x11 REGEX "^#include <X11/")
    if(_x11)
      set_source_files_properties(${_source} TARGET_DIRECTORY ${_program} PROPERTIES
        SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
  # One file gains nothing, and included from a unity file its anonymous-namespace fixtures draw
  # g++'s -Wsubobject-linkage.
  get_target_property(_sources ${_program} SOURCES)
  list(LENGTH _sources _count)
  if(_count GREATER 1)
    set_target_properties(${_program} PROPERTIES UNITY_BUILD ${KT_UNITY_BUILD})
    set_property(GLOBAL APPEND PROPERTY KT_UNITY_TARGETS ${_program})
  endif()
  if(A_INTERNAL)
    target_include_directories(${_program} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  endif()
  set(_labels ${A_LABELS})
  if(A_TSAN)
    list(APPEND _labels tsan)
    if(NOT _program IN_LIST KT_TSAN_TEST_TARGETS)
      set(KT_TSAN_TEST_TARGETS ${KT_TSAN_TEST_TARGETS} ${_program} CACHE INTERNAL "")
    endif()
  endif()
  add_test(NAME ${A_NAME} COMMAND ${_program} ${_args}
           WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  set(_environment "KT_SOURCE_DIR=${CMAKE_SOURCE_DIR};KT_BINARY_DIR=${CMAKE_BINARY_DIR}")
  if(KT_TEST_PLATFORM_ENVIRONMENT)
    list(APPEND _environment ${KT_TEST_PLATFORM_ENVIRONMENT})
  endif()
  set_tests_properties(${A_NAME} PROPERTIES LABELS "${_labels}" TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "${_environment}")
  if(KT_TEST_PLATFORM_FIXTURE)
    set_tests_properties(${A_NAME} PROPERTIES FIXTURES_REQUIRED ${KT_TEST_PLATFORM_FIXTURE})
  endif()
  if(A_SERIAL)
    set_tests_properties(${A_NAME} PROPERTIES RUN_SERIAL TRUE)
  endif()
endfunction()

function(kt_bench)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${A_NAME} ${A_SOURCES})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} benchmark::benchmark benchmark::benchmark_main)
  kt_warnings(${A_NAME})
  set_target_properties(${A_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# The fuzz preset sets "afl": the targets then link a plain main for AFL++'s fork server instead
# of our replay driver, run under scripts/fuzz rather than as tests, and leave the path of their
# seed corpus in fuzz/<target>.seeds beside them.
set(KT_FUZZ_ENGINE "replay" CACHE STRING "replay (bounded driver, run as tests) or afl (scripts/fuzz)")

function(kt_fuzz)
  cmake_parse_arguments(A "" "NAME;CORPUS;SECONDS" "SOURCES;DEPS" ${ARGN})
  if(NOT A_SECONDS)
    set(A_SECONDS 20)
  endif()
  add_executable(${A_NAME} ${A_SOURCES})
  if(KT_FUZZ_ENGINE STREQUAL "afl")
    target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} kt_afl_main)
  else()
    target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} kt_fuzz_driver)
  endif()
  kt_warnings(${A_NAME})
  set_target_properties(${A_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  set(KT_FUZZ_TARGETS ${KT_FUZZ_TARGETS} ${A_NAME} CACHE INTERNAL "")
  if(KT_FUZZ_ENGINE STREQUAL "afl")
    file(WRITE ${CMAKE_BINARY_DIR}/fuzz/${A_NAME}.seeds "${A_CORPUS}\n")
    return()
  endif()
  set(_args --seconds=${A_SECONDS})
  if(A_CORPUS)
    list(APPEND _args ${A_CORPUS})
  endif()
  add_test(NAME ${A_NAME} COMMAND ${A_NAME} ${_args})
  set_tests_properties(${A_NAME} PROPERTIES LABELS fuzz TIMEOUT 600)
endfunction()

# The size of each unity target's units, once every file has joined it (a library's CMake file and
# its parts add sources after kt_library, a test program gains them test by test): at most 24 files
# a unit, and a target's units of about the same size. A fixed sixteen cut kt-transport's 24 files
# in two units that each paid for the same headers, and left kt-session a unit of seven beside
# three of sixteen: at -O1, kt-transport took 66 CPU-seconds in two units and 52 in one, kt-session
# 248 in units of 16, 16, 16 and 7 and 214 in units of 19, 19 and 17.
function(kt_size_unity_units)
  get_property(_targets GLOBAL PROPERTY KT_UNITY_TARGETS)
  list(REMOVE_DUPLICATES _targets)
  foreach(_target IN LISTS _targets)
    get_target_property(_sources ${_target} SOURCES)
    get_target_property(_dir ${_target} SOURCE_DIR)
    set(_shared 0)
    foreach(_source IN LISTS _sources)
      if(NOT _source MATCHES "\\.(c|cc|cpp|cxx)$")
        continue()
      endif()
      # Looked up from the top directory, a relative name would name another file.
      get_filename_component(_source ${_source} ABSOLUTE BASE_DIR ${_dir})
      # CMake also compiles alone a file with options of its own.
      set(_alone OFF)
      foreach(_property IN ITEMS SKIP_UNITY_BUILD_INCLUSION HEADER_FILE_ONLY COMPILE_OPTIONS
                                 COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES)
        get_source_file_property(_value ${_source} TARGET_DIRECTORY ${_target} ${_property})
        if(_value)
          set(_alone ON)
        endif()
      endforeach()
      if(NOT _alone)
        math(EXPR _shared "${_shared} + 1")
      endif()
    endforeach()
    math(EXPR _units "(${_shared} + 23) / 24")
    if(_units LESS 1)
      set(_units 1)
    endif()
    math(EXPR _size "(${_shared} + ${_units} - 1) / ${_units}")
    set_target_properties(${_target} PROPERTIES UNITY_BUILD_BATCH_SIZE ${_size})
  endforeach()
endfunction()

function(kt_finish_aggregate_targets)
  kt_size_unity_units()
  add_custom_target(kt_tsan_tests)
  if(KT_TSAN_TEST_TARGETS)
    add_dependencies(kt_tsan_tests ${KT_TSAN_TEST_TARGETS})
  endif()
  add_custom_target(kt_fuzzers)
  if(KT_FUZZ_TARGETS)
    add_dependencies(kt_fuzzers ${KT_FUZZ_TARGETS})
  endif()
endfunction()
