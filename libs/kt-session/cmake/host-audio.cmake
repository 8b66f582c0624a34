# The host session's sound: the capture thread's sink, the per-guest routes and the worker's
# reports of them.
list(APPEND kt_session_sources ${CMAKE_CURRENT_SOURCE_DIR}/src/host/audio.cpp)
list(APPEND kt_session_deps kt::audio kt::daw)

kt_test(NAME kt_session_host_audio_tests PROGRAM kt_session_test_program INTERNAL
  SOURCES tests/host/audio_test.cpp
  DEPS kt::session kt::test_support)

# The real capture thread reading a link ring that the test writes as the plug-in does.
kt_test(NAME kt_session_host_audio_capture_tests PROGRAM kt_session_thread_test_program
  TSAN INTERNAL
  SOURCES tests/host/audio_capture_test.cpp
  DEPS kt::session kt::link_shm kt::test_support)
target_include_directories(kt_session_thread_test_program
  PRIVATE ${CMAKE_SOURCE_DIR}/libs/kt-audio/tests)
