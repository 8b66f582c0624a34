# The host session's input, MIDI, sound, DAW and file paths: the "kt-input-inject" thread with its
# reorder and filter, and the neighbours the worker calls for guests' MIDI, the DAW and files.
list(APPEND kt_session_sources
  ${CMAKE_CURRENT_SOURCE_DIR}/src/host/input_reorder.cpp)

kt_test(NAME kt_session_host_io_tests INTERNAL
  SOURCES tests/host/input_reorder_test.cpp
  DEPS kt::session)
