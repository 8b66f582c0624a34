# Host display streaming: the encode threads, the fan-out to viewers and the worker's side of it.
list(APPEND kt_session_sources
  ${CMAKE_CURRENT_SOURCE_DIR}/src/host/video/fan_out.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/host/video/encode_thread.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/host/video/desktop_pipeline.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/host/video/host_video.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/host/encoding.cpp)
list(APPEND kt_session_deps kt::video kt::transport kt::proto)

kt_test(NAME kt_session_host_video_tests PROGRAM kt_session_thread_test_program TSAN
  SOURCES tests/host/video/fan_out_test.cpp tests/host/video/host_video_test.cpp
    tests/host/video/video_streams_test.cpp
  DEPS kt::session)

# The encoding decisions on a hand-moved clock.
kt_test(NAME kt_session_host_encoding_tests PROGRAM kt_session_test_program INTERNAL
  SOURCES tests/host/encoding_test.cpp
  DEPS kt::session)

kt_test(NAME kt_session_host_encode_tests PROGRAM kt_session_thread_test_program TSAN
  SOURCES tests/host/video/encode_thread_test.cpp
  DEPS kt::session)

kt_test(NAME kt_session_host_streaming_tests PROGRAM kt_session_test_program LABELS integration
  SOURCES tests/host/video/streaming_test.cpp
  DEPS kt::session kt::test_support PkgConfig::KT_VIDEO_X11)

# The session's DAW region masking a real capture of a private Xvfb.
kt_test(NAME kt_session_host_daw_mask_tests LABELS integration
  SOURCES tests/host/video/daw_mask_test.cpp
  DEPS kt::session kt::test_support PkgConfig::KT_VIDEO_X11)

# The engine ending encode threads: a display nobody watches any more, and the session's end.
kt_test(NAME kt_session_host_encode_end_tests PROGRAM kt_session_thread_test_program TSAN INTERNAL
  SOURCES tests/host/encode_end_test.cpp
  DEPS kt::session kt::test_support)
