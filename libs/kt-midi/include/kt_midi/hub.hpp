#pragma once
// The host's delivery point for the MIDI that guests play. Each message is checked, mapped to a
// host output time through its guest's clock, tracked for stuck-note repair and emitted into the
// MIDI section (which the DAW's MIDI plug-ins poll) and into the output port through the timed
// output thread. Created once per host session and used only from the host session thread; it
// takes no locks. Dropping it lets the output thread send what it holds and end.

#include "kt_link_shm/section.hpp"
#include "kt_midi/guest_clock.hpp"
#include "kt_midi/held_notes.hpp"
#include "kt_midi/message.hpp"
#include "kt_midi/output.hpp"
#include "kt_midi/port.hpp"

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

namespace kt_midi {

struct GuestMidi {
    explicit GuestMidi(uint64_t default_delay_us) : clock(default_delay_us) {}
    GuestClock clock;
    HeldNotes held;
    RepairState repair;
};

struct MidiPortStatus {
    std::optional<std::string> port;
    std::optional<std::string> note;
    bool plugin = false;
    bool virtual_port = false;
    bool operator==(const MidiPortStatus&) const = default;
};

struct MidiHubCounters {
    // Refused guest messages, by reason (index: MidiVerdict).
    std::array<uint64_t, kMidiVerdicts> rejected{};
    // Messages the output queue shed because it was full.
    uint64_t shed_messages = 0;
    uint64_t shed_bytes = 0;
};

struct MidiHubOptions {
    // Absent: automatic (the virtual port, else the fallback rules); empty: no output port;
    // otherwise the name of the wanted output, ignoring ASCII case.
    std::optional<std::string> port_choice;
    uint64_t default_delay_us = 4'000;
    std::string ring_name = kt_link_shm::kMidiSectionName;
    OutputLimits limits;
};

class MidiHub {
public:
    // Never fails; what could not be had is reported by port_status(). `backend` may be null (no
    // MIDI system at all) and must outlive the call only.
    static MidiHub open(MidiBackend* backend, MidiHubOptions options);

    MidiHub(MidiHub&&) noexcept = default;
    MidiHub& operator=(MidiHub&&) noexcept = default;
    ~MidiHub() = default;

    bool send_guest_midi(uint32_t guest, uint64_t guest_us, std::span<const uint8_t> message,
                         uint64_t host_us);
    bool send_guest_midi_now(uint32_t guest, uint64_t guest_us, std::span<const uint8_t> message);
    // `needed`: the message ends a held sound and must not be shed. `guest`: whose sound it ends;
    // should the port refuse it, that guest's note is held again for the repair.
    void emit(uint64_t time_ns, std::span<const uint8_t> message, bool needed = false,
              std::optional<uint32_t> guest = std::nullopt, uint64_t guest_us = 0);

    GuestMidi& guest_state(uint32_t guest);
    std::optional<MidiTimingStats> timing_stats(uint32_t guest) const;
    size_t repair_stuck_notes(uint32_t guest, const HeldProbe& probe);
    void remove_guest(uint32_t guest);
    void forget_guest(uint32_t guest);
    void set_timing_mode(uint32_t guest, uint8_t mode);

    MidiPortStatus port_status() const;
    // Set once the output thread has closed its port after this hub was dropped; null without
    // an output port.
    std::shared_ptr<const std::atomic<bool>> output_finished() const;
    MidiHubCounters counters() const;

private:
    MidiHub() = default;
    uint64_t release_time_ns(const GuestMidi& guest) const;
    void take_back_lost_releases();

    std::optional<kt_link_shm::MidiRing> ring_;
    std::optional<OutputLink> output_;
    std::optional<std::string> port_name_;
    std::optional<std::string> note_;
    std::unordered_map<uint32_t, std::unique_ptr<GuestMidi>> guests_;
    std::unordered_map<uint32_t, uint8_t> timing_modes_;
    uint64_t default_delay_us_ = 0;
    bool virtual_ = false;
    MidiHubCounters counters_;
};

} // namespace kt_midi
