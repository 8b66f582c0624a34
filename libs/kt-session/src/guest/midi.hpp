#pragma once
// The guest's MIDI keyboard played into the host: each message on the real-time lane while it is
// live, with snapshots of the held notes every 250 ms (and three empty ones after the last
// release) so that the host can repair a lost note-off; otherwise on the ordered "midi" lane.
// Pure over the session state, except the opening of the input port.

#include "kt_midi/held_notes.hpp"
#include "kt_midi/port.hpp"
#include "kt_proto/rt.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kt_session::guest {

struct GuestState;

// One message from the keyboard, stamped by the port's thread on the shared clock.
struct MidiInput {
    std::uint64_t t_us = 0;
    std::vector<std::uint8_t> bytes;
};

struct GuestMidi {
    static constexpr std::uint64_t kProbeIntervalUs = 250'000;
    static constexpr std::uint8_t kEmptyProbes = 3;

    kt_midi::HeldNotes held;
    bool probe_planned = false;
    std::uint64_t probe_at_us = 0;
    std::uint8_t countdown = 0;
    // The system's MIDI outlives the port opened on it.
    std::unique_ptr<kt_midi::MidiBackend> system;
    std::unique_ptr<kt_midi::MidiIn> input;
    // Where every port opened during the session delivers: the loop's queue.
    kt_midi::MidiSink sink;
};

// Applies a message of at least 3 bytes to the held notes and pedals; shorter ones change
// nothing.
void track_held(kt_midi::HeldNotes& held, const std::vector<std::uint8_t>& bytes);

// The snapshot of what is held: one entry per channel holding a note, pedals as bits.
kt_proto::rt_message::MidiState midi_state(const kt_midi::HeldNotes& held, std::uint64_t t_us);

// The "midi" lane's message: the time stamp, then the bytes as a byte string.
std::vector<std::uint8_t> encode_midi_lane_message(std::uint64_t t_us,
                                                   const std::vector<std::uint8_t>& bytes);

// A message from the keyboard; dropped unless the link is up and the host granted MIDI.
void on_midi_input(GuestState& s, MidiInput input, std::uint64_t now_us);

// The probe's step, on the session's fast tick: a due snapshot joins the lane's pending list.
void midi_probe_tick(GuestState& s, std::uint64_t now_us);

// Whether the probe has a snapshot planned (the fast tick runs for it).
bool midi_probe_planned(const GuestState& s);

// A new MIDI input setting: the port in use closes, whatever it held is reported released by the
// next probes, and the named port opens; reported as MidiInputState.
void change_midi_input(GuestState& s, const std::string& setting, std::uint64_t now_us);

// Opens the keyboard the setting names ("off": none; "", "auto": the first that is not a
// loopback or ours) on the system's MIDI, its messages sent into `sink`. The port's name, or
// nothing when none is open.
std::optional<std::string> open_guest_midi_input(GuestMidi& midi, const std::string& setting,
                                                 kt_midi::MidiSink sink);

} // namespace kt_session::guest
