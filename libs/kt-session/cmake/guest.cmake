# The guest session engine: its session thread, the host's control messages, video receive and
# decoding, stream windows and the audio output's recovery.
list(APPEND kt_session_sources
  ${CMAKE_CURRENT_LIST_DIR}/../src/guest/audio.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/guest/commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/guest/control.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/guest/decoder_thread.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/guest/handle.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/guest/loop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/guest/pointers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/guest/screens.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/guest/ticks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/guest/transport_events.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/guest/video_receive.cpp)
list(APPEND kt_session_deps kt::transport kt::proto kt::video kt::rt)

kt_test(NAME kt_session_guest_tests INTERNAL
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../tests/guest/commands_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../tests/guest/control_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../tests/guest/media_test.cpp
  DEPS kt::session kt::test_support)

# A host that follows a script over a real transport, started by the test as a second process.
add_executable(kt_session_scripted_host ${CMAKE_CURRENT_LIST_DIR}/../tests/guest/scripted_host_main.cpp)
target_link_libraries(kt_session_scripted_host PRIVATE kt::transport kt::proto kt::core fmt::fmt)
kt_warnings(kt_session_scripted_host)

kt_test(NAME kt_session_guest_session_tests TSAN
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../tests/guest/session_test.cpp
  DEPS kt::session kt::test_support
  LABELS integration TIMEOUT 180)
target_include_directories(kt_session_guest_session_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../src)
target_compile_definitions(kt_session_guest_session_tests PRIVATE
  KT_SCRIPTED_HOST_PATH="$<TARGET_FILE:kt_session_scripted_host>")
add_dependencies(kt_session_guest_session_tests kt_session_scripted_host)
