# Guests' files received into the host's inbox: offers, chunks, the file worker's results fed
# back to the session thread, and what the DAW insertion finds of them.
list(APPEND kt_session_sources ${CMAKE_CURRENT_SOURCE_DIR}/src/host/files_layer.cpp)
list(APPEND kt_session_deps kt::files)

# A real inbox in a temporary folder; the file worker is a real thread.
kt_test(NAME kt_session_host_files_tests PROGRAM kt_session_thread_test_program TSAN INTERNAL
  SOURCES tests/host/files_layer_test.cpp
  DEPS kt::session kt::test_support)
