# MIDI from guests into the host's MIDI hub: the section the DAW's plug-ins read and the output
# port.
list(APPEND kt_session_sources ${CMAKE_CURRENT_SOURCE_DIR}/src/host/midi.cpp)
list(APPEND kt_session_deps kt::midi)

# A private `jackd -d dummy` per test, as kt-midi's own port tests do.
kt_test(NAME kt_session_host_midi_tests PROGRAM kt_session_test_program INTERNAL SERIAL
  SOURCES tests/host/midi_test.cpp
  DEPS kt::session kt::test_support
  LABELS integration TIMEOUT 120)
