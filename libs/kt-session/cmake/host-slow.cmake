# The host session's slow queries on "kt-host-slow": display refresh, the DAW's windows per
# display, the DAW-only report, and the feed relay for DAW scripts that speak only MIDI.
list(APPEND kt_session_sources
  ${CMAKE_CURRENT_SOURCE_DIR}/src/host/slow.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/linux/slow_queries.cpp)
list(APPEND kt_session_deps kt::daw kt::midi kt::video)

kt_test(NAME kt_session_host_slow_tests TSAN INTERNAL
  SOURCES tests/host/slow_test.cpp
  DEPS kt::session kt::test_support)
