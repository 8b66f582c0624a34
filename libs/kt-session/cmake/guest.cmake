# The guest session engine: its session thread, the host's control messages, video receive and
# decoding, stream windows and the audio output's recovery.
list(APPEND kt_session_sources
  ${CMAKE_CURRENT_LIST_DIR}/../src/guest/audio.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/guest/audio_device.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/guest/click_latency.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/guest/commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/guest/control.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/guest/decoder_thread.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/guest/files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/guest/handle.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/guest/input.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/guest/loop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/guest/midi.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/guest/pointers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/guest/render_window.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/guest/screens.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/guest/system_services.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/guest/ticks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/guest/transport_events.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/guest/video_receive.cpp)
list(APPEND kt_session_deps kt::transport kt::proto kt::video kt::rt kt::render kt::audio kt::midi kt::files)

kt_test(NAME kt_session_guest_tests PROGRAM kt_session_test_program INTERNAL
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../tests/guest/click_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../tests/guest/commands_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../tests/guest/control_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../tests/guest/crop_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../tests/guest/decoder_loop_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../tests/guest/files_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../tests/guest/input_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../tests/guest/media_test.cpp
  DEPS kt::session kt::test_support
  # 35 s on a quiet machine; under busy loops on every core planning a folder of six thousand
  # files alone took almost four minutes. The limit only ends a hang.
  TIMEOUT 900)

# A host that follows a script over a real transport, started by the test as a second process.
add_executable(kt_session_scripted_host ${CMAKE_CURRENT_LIST_DIR}/../tests/guest/scripted_host_main.cpp)
target_link_libraries(kt_session_scripted_host PRIVATE kt::transport kt::proto kt::core fmt::fmt)
kt_warnings(kt_session_scripted_host)

# Alone: the window's last picture is judged within a deadline, which a machine busy with the
# other tests made it miss (a 320x240 H.264 picture still shown when the HEVC one was due).
kt_test(NAME kt_session_guest_session_tests PROGRAM kt_session_thread_test_program TSAN SERIAL
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../tests/guest/session_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../tests/guest/send_files_test.cpp
  DEPS kt::session kt::test_support
  LABELS integration TIMEOUT 180)
target_include_directories(kt_session_thread_test_program PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../src)
target_compile_definitions(kt_session_thread_test_program PRIVATE
  KT_SCRIPTED_HOST_PATH="$<TARGET_FILE:kt_session_scripted_host>")
add_dependencies(kt_session_thread_test_program kt_session_scripted_host)

# The real window and audio output behind the engine's seams, on a private Xvfb and PulseAudio.
kt_test(NAME kt_session_guest_system_tests PROGRAM kt_session_test_program
  LABELS integration TIMEOUT 120
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../tests/guest/system_services_test.cpp
  DEPS kt::session kt::test_support PkgConfig::KT_RENDER_X11)
target_include_directories(kt_session_test_program PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../src)
target_compile_definitions(kt_session_test_program PRIVATE
  KT_SCRIPTED_HOST_PATH="$<TARGET_FILE:kt_session_scripted_host>")
add_dependencies(kt_session_test_program kt_session_scripted_host)
# Mesa's driver leaves allocations LeakSanitizer cannot attribute once it is unloaded (as in
# kt-render's window tests); the engine's own code is leak-checked by the tests above.
set_property(TEST kt_session_guest_system_tests APPEND PROPERTY ENVIRONMENT
  "ASAN_OPTIONS=detect_leaks=0")
