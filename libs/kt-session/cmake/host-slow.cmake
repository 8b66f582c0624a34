# The host session's slow queries on "kt-host-slow": display refresh, the DAW's windows per
# display, the DAW-only report, and the feed relay for DAW scripts that speak only MIDI.
list(APPEND kt_session_sources
  ${CMAKE_CURRENT_SOURCE_DIR}/src/host/slow.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/linux/slow_queries.cpp)
list(APPEND kt_session_deps kt::daw kt::midi kt::video)

kt_test(NAME kt_session_host_slow_tests PROGRAM kt_session_thread_test_program TSAN INTERNAL
  SOURCES tests/host/slow_test.cpp
  DEPS kt::session kt::test_support)
# Apart in its program: its helpers share names (kPatience, bridge_on_free_port) with the DAW test.
set_source_files_properties(tests/host/slow_test.cpp
  TARGET_DIRECTORY kt_session_thread_test_program PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
