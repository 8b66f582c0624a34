# The host session engine and the parts both engines share (control arbiter, key guard, real-time
# lane helpers, link statistics).
list(APPEND kt_session_sources
  src/shared/control_arbiter.cpp
  src/shared/link_stats.cpp
  src/shared/rt_lane.cpp)
list(APPEND kt_session_deps kt::proto)

kt_test(NAME kt_session_shared_tests
  SOURCES
    tests/shared/control_arbiter_test.cpp
    tests/shared/link_stats_test.cpp
    tests/shared/rt_lane_test.cpp
  DEPS kt::session)
