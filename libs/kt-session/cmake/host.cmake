# The host session engine and the parts both engines share (control arbiter, key guard, real-time
# lane helpers, link statistics).
list(APPEND kt_session_sources
  src/shared/control_arbiter.cpp
  src/shared/link_stats.cpp
  src/shared/rt_lane.cpp)
list(APPEND kt_session_deps kt::proto)

kt_test(NAME kt_session_shared_tests PROGRAM kt_session_test_program
  SOURCES
    tests/shared/control_arbiter_test.cpp
    tests/shared/link_stats_test.cpp
    tests/shared/rt_lane_test.cpp
  DEPS kt::session)

# The host session engine.
list(APPEND kt_session_sources
  src/host/handle.cpp
  src/host/loop.cpp
  src/host/state.cpp
  src/host/commands.cpp
  src/host/peers.cpp
  src/host/rt.cpp
  src/host/control.cpp
  src/host/real_transport.cpp
  src/host/video_streams.cpp)
list(APPEND kt_session_deps kt::transport kt::rt)

kt_test(NAME kt_session_host_tests PROGRAM kt_session_test_program INTERNAL
  SOURCES
    tests/host/worker_test.cpp
    tests/host/rt_test.cpp
  DEPS kt::session kt::test_support)

# The session on its own thread; its limits (10 s reply, 3 s stop) are real time.
kt_test(NAME kt_session_host_thread_tests PROGRAM kt_session_thread_test_program TSAN INTERNAL
  SOURCES tests/host/session_test.cpp
  DEPS kt::session kt::test_support)

# A scripted guest on kt-transport for the two-process tests.
add_executable(kt_session_scripted_guest tests/host/scripted_guest.cpp)
target_link_libraries(kt_session_scripted_guest PRIVATE kt::transport kt::proto kt::rt kt::video
  kt::test_support)
kt_warnings(kt_session_scripted_guest)

# Three sessions with guest processes: under busy loops on every core they ran past three
# minutes while still progressing; the limit only ends a hang.
kt_test(NAME kt_session_host_link_tests PROGRAM kt_session_thread_test_program TSAN INTERNAL
  SOURCES tests/host/real_links_test.cpp
  DEPS kt::session kt::test_support
  LABELS integration TIMEOUT 600)
target_compile_definitions(kt_session_thread_test_program
  PRIVATE KT_SCRIPTED_GUEST="$<TARGET_FILE:kt_session_scripted_guest>")
add_dependencies(kt_session_thread_test_program kt_session_scripted_guest)

# The engine streaming a display of a private Xvfb to scripted guests. Not under TSAN: Xlib's own
# locking is not instrumented, which it reports as misuse.
# Alone: two guests' video is counted over a fixed time, which a busy machine cut short.
kt_test(NAME kt_session_host_engine_video_tests PROGRAM kt_session_test_program INTERNAL SERIAL
  SOURCES tests/host/engine_video_test.cpp
  DEPS kt::session kt::test_support
  LABELS integration TIMEOUT 180)
target_compile_definitions(kt_session_test_program
  PRIVATE KT_SCRIPTED_GUEST="$<TARGET_FILE:kt_session_scripted_guest>")
add_dependencies(kt_session_test_program kt_session_scripted_guest)

# A token-bucket cap on one of two guests' links, in network namespaces (root): that guest moves to
# the second encoding tier. Alone, like the other video test: it encodes a busy display twice.
find_package(X11 REQUIRED)
kt_test(NAME kt_session_host_tier_tests PROGRAM kt_session_test_program INTERNAL SERIAL
  SOURCES tests/host/tier_test.cpp
  DEPS kt::session kt::test_support X11::X11
  LABELS integration TIMEOUT 300)
target_compile_definitions(kt_session_test_program
  PRIVATE KT_SCRIPTED_GUEST="$<TARGET_FILE:kt_session_scripted_guest>")
add_dependencies(kt_session_test_program kt_session_scripted_guest)
