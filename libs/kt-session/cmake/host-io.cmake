# The host session's input paths: the "kt-input-inject" thread with its reorder, filter and sinks,
# the worker's share that keeps the filter's layout current, and direct drops of received files
# into the DAW.
list(APPEND kt_session_sources
  ${CMAKE_CURRENT_SOURCE_DIR}/src/host/input_reorder.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/host/input_sink.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/host/input_filter.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/host/input_thread.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/host/input_sync.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/host/input_lane.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/host/display_crop.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/host/input_service.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/host/input_cursor.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/host/files_drop.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/host/daw_guest.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/host/daw.cpp)
list(APPEND kt_session_deps kt::input)

kt_test(NAME kt_session_host_io_tests PROGRAM kt_session_test_program INTERNAL
  SOURCES tests/host/input_reorder_test.cpp tests/host/input_filter_test.cpp
    tests/host/daw_guest_test.cpp tests/host/cursor_test.cpp tests/host/input_lane_test.cpp
    tests/host/display_crop_test.cpp
  DEPS kt::session kt::test_support)

kt_test(NAME kt_session_host_input_thread_tests PROGRAM kt_session_thread_test_program TSAN INTERNAL
  SOURCES tests/host/input_thread_test.cpp tests/host/input_engine_test.cpp
    tests/host/files_drop_test.cpp
  DEPS kt::session kt::test_support)

# Injection through XTest into a private Xvfb. Not under TSAN: Xlib's own locking is not
# instrumented.
find_package(X11 REQUIRED)
kt_test(NAME kt_session_host_input_x11_tests PROGRAM kt_session_test_program INTERNAL
  SOURCES tests/host/input_inject_test.cpp
  DEPS kt::session kt::test_support X11::X11
  LABELS integration TIMEOUT 120)

# The DAW in the session: a test DAW script on a real bridge, drops on their own thread.
kt_test(NAME kt_session_host_daw_tests PROGRAM kt_session_thread_test_program TSAN INTERNAL
  SOURCES tests/host/daw_session_test.cpp
  DEPS kt::session kt::test_support)
# Apart in their program: their fixtures share names (Outbox, DropFixture) with its other files'.
set_source_files_properties(tests/host/files_drop_test.cpp tests/host/daw_session_test.cpp
  TARGET_DIRECTORY kt_session_thread_test_program PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)

# A guest engine's file received by the host engine over a real peer connection, then inserted
# by a test DAW script on the real bridge and dropped through the XDND source onto a window of a
# private Xvfb.
kt_test(NAME kt_session_host_daw_engine_tests TSAN INTERNAL
  SOURCES tests/host/daw_engine_test.cpp
  DEPS kt::session kt::test_support X11::X11
  LABELS integration TIMEOUT 240)
