# Guests' pointers with guest cursors on: the lists guests see of each other, the overlay on the
# host screen and the relative-mouse detector.
list(APPEND kt_session_sources
  ${CMAKE_CURRENT_SOURCE_DIR}/src/host/pointers.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/host/relative_mouse.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/linux/pointer_overlay.cpp)

kt_test(NAME kt_session_host_pointer_tests PROGRAM kt_session_test_program INTERNAL
  SOURCES tests/host/gesture_test.cpp tests/host/pointers_test.cpp
    tests/host/relative_mouse_test.cpp
  DEPS kt::session kt::test_support)

# The same on the worker with its "kt-input-inject" thread and a recording sink.
kt_test(NAME kt_session_host_gesture_engine_tests PROGRAM kt_session_thread_test_program
  TSAN INTERNAL
  SOURCES tests/host/gesture_engine_test.cpp
  DEPS kt::session kt::test_support)
