/*
 * Carries MIDI from guests to the host through a shared-memory ring, an output port served by a
 * thread of its own, or both. A message is checked, timed by its guest's clock, tracked in that
 * guest's held notes and passed to emit(), which feeds both ways out. From the held notes
 * repair_stuck_notes() and remove_guest() later make releases, sent through the same emit().
 * Releases the output lost come back on a queue, which these paths empty before they read or
 * change the held notes.
 */
#include "kt_midi/hub.hpp"

#include "kt_core/log.hpp"
#include "kt_link_shm/midi_publish.hpp"
#include "kt_rt/clock.hpp"

namespace kt_midi {
namespace {

constexpr const char* kTarget = "kt_midi";

struct Chosen {
    std::unique_ptr<MidiOutPort> port;
    bool is_virtual = false;
};

// A port that cannot be opened ends as null with a warning, so the hub still opens, only without
// this output.
std::unique_ptr<MidiOutPort> open_listed(MidiBackend& backend, const MidiPort& port) {
    auto opened = backend.open_output(port);
    if (!opened) {
        KT_LOG_WARN(kTarget, "midiOutOpen({}) = {}", port.name, opened.error());
        return nullptr;
    }
    return std::move(*opened);
}

Chosen choose_automatic(MidiBackend& backend, std::optional<std::string>& note) {
    auto virtual_port = backend.open_virtual_port();
    if (virtual_port) {
        return {std::move(*virtual_port), true};
    }
    KT_LOG_INFO(kTarget, "virtual MIDI device unavailable: {}", virtual_port.error());
    // The reason is kept for port_status() even when a listed port then takes over.
    note = virtual_port.error();
    const auto outputs = backend.list_outputs();
    const MidiPort* fallback = choose_output_port(outputs);
    return {fallback ? open_listed(backend, *fallback) : nullptr, false};
}

} // namespace

MidiHub MidiHub::open(MidiBackend* backend, MidiHubOptions options) {
    MidiHub hub;
    hub.default_delay_us_ = options.default_delay_us;
    if (auto ring = kt_link_shm::MidiRing::open(options.ring_name)) {
        hub.ring_.emplace(std::move(*ring));
    }
    Chosen chosen;
    // No choice means automatic, an empty one means no port at all, and a name that is not in the
    // list falls back to automatic. A listed name that fails to open does not fall back: the hub
    // is then left without a port.
    const bool off = options.port_choice && options.port_choice->empty();
    if (backend != nullptr && !off) {
        const MidiPort* named = nullptr;
        // Declared outside the inner block because named points into it and is used after that
        // block ends.
        std::vector<MidiPort> outputs;
        if (options.port_choice) {
            outputs = backend->list_outputs();
            named = find_port_by_name(outputs, *options.port_choice);
        }
        chosen = named ? Chosen{open_listed(*backend, *named), false}
                       : choose_automatic(*backend, hub.note_);
    }
    if (chosen.port) {
        // The name is read before the port moves into the thread.
        hub.port_name_ = chosen.is_virtual ? std::string(kVirtualPortName) : chosen.port->name();
        auto link = start_output_thread(std::move(chosen.port), options.limits);
        if (link) {
            hub.output_.emplace(std::move(*link));
            // Set only once the thread runs: after a failed start the ring, if it opened, stays as
            // the way out.
            hub.virtual_ = chosen.is_virtual;
        } else {
            KT_LOG_WARN(kTarget, "spawn kt-midi-out: {}", link.error());
        }
    }
    // The DAW hears the virtual port already; the section as well would double every note.
    if (hub.virtual_) {
        hub.ring_.reset();
    }
    return hub;
}

bool MidiHub::send_guest_midi(uint32_t guest, uint64_t guest_us, std::span<const uint8_t> message,
                              uint64_t host_us) {
    const MidiVerdict verdict = check_guest_midi(message);
    // Rejected before any guest state is made or any clock moves, so a bad message leaves nothing
    // but a count.
    if (verdict != MidiVerdict::Accepted) {
        counters_.rejected[static_cast<size_t>(verdict)] += 1;
        return false;
    }
    take_back_lost_releases();
    GuestMidi& state = guest_state(guest);
    const uint64_t out_us = state.clock.schedule(guest_us, host_us);
    const bool needed = track_message(state.held, state.repair, guest_us, message);
    // A guest goes along only with a needed message, and take_back_lost_releases() relies on every
    // lost one having it. The clock gives microseconds and emit() takes nanoseconds: 1'500 becomes
    // 1'500'000.
    emit(out_us * 1000, message, needed, needed ? std::optional(guest) : std::nullopt, guest_us);
    return true;
}

bool MidiHub::send_guest_midi_now(uint32_t guest, uint64_t guest_us,
                                  std::span<const uint8_t> message) {
    return send_guest_midi(guest, guest_us, message, kt_rt::now_us());
}

void MidiHub::emit(uint64_t time_ns, std::span<const uint8_t> message, bool needed,
                   std::optional<uint32_t> guest, uint64_t guest_us) {
    // A longer message, such as a System Exclusive, can reach the port but not the ring.
    if (ring_ && message.size() <= 3) {
        kt_link_shm::publish_midi(*ring_, time_ns, message);
    }
    if (!output_ || !output_->budget->admit(message.size(), needed)) {
        return;
    }
    TimedMidi timed{time_ns, std::vector<uint8_t>(message.begin(), message.end()), guest, guest_us};
    // The settled size comes from the span, since the bytes in timed have been moved from.
    if (!output_->sender.send(std::move(timed))) {
        // The thread has ended: nothing will ever settle this.
        output_->budget->settle(message.size());
    }
}

GuestMidi& MidiHub::guest_state(uint32_t guest) {
    auto& slot = guests_[guest];
    if (!slot) {
        slot = std::make_unique<GuestMidi>(default_delay_us_);
        // The mode may have been set before the guest's first message; without one it is 1.
        const auto mode = timing_modes_.find(guest);
        slot->clock.set_timing_mode(mode == timing_modes_.end() ? 1 : mode->second);
    }
    return *slot;
}

std::optional<MidiTimingStats> MidiHub::timing_stats(uint32_t guest) const {
    const auto it = guests_.find(guest);
    if (it == guests_.end()) {
        return std::nullopt;
    }
    return it->second->clock.stats();
}

void MidiHub::take_back_lost_releases() {
    if (!output_) {
        return;
    }
    // A release that never got out leaves its note sounding, so it goes back among the held notes,
    // where a later probe can find it.
    while (auto lost = output_->lost.try_recv()) {
        const auto it = guests_.find(*lost->guest);
        if (it != guests_.end()) {
            hold_again(it->second->held, it->second->repair, lost->guest_us, lost->bytes);
            continue;
        }
        // The guest has gone and no probe of its will come: one more try, not taken back again.
        emit(kt_rt::now_ns(), lost->bytes, true);
    }
}

// A release never comes before a message of the same guest that is already scheduled.
uint64_t MidiHub::release_time_ns(const GuestMidi& guest) const {
    // The later of the two wins: at 5'000'000 ns, with the last output scheduled for 5'200 us, the
    // release goes at 5'200'000 ns.
    return std::max(kt_rt::now_ns(), guest.clock.previous_output_us() * 1000);
}

size_t MidiHub::repair_stuck_notes(uint32_t guest, const HeldProbe& probe) {
    take_back_lost_releases();
    const auto it = guests_.find(guest);
    if (it == guests_.end()) {
        return 0;
    }
    GuestMidi& state = *it->second;
    const auto releases = diff_probe(state.repair, probe, state.held);
    if (releases.empty()) {
        return 0;
    }
    KT_LOG_INFO(kTarget, "guest {}: releasing {} stuck note(s) (lost note-off)", guest,
                releases.size());
    // The guest did not send these releases, so their tracking goes into a throwaway repair state
    // and the real one stays as the guest's own messages left it.
    RepairState scratch;
    for (const auto& m : releases) {
        track_message(state.held, scratch, 0, m);
    }
    const uint64_t t = release_time_ns(state);
    for (const auto& m : releases) {
        emit(t, m, true, guest, probe.t_us);
    }
    return releases.size();
}

void MidiHub::remove_guest(uint32_t guest) {
    take_back_lost_releases();
    const auto it = guests_.find(guest);
    if (it == guests_.end()) {
        return;
    }
    // Moved out so that it outlives the erase: the release time and the held notes are still read
    // from it. With the guest gone from the map, a release lost after this gets the single further
    // try.
    const std::unique_ptr<GuestMidi> state = std::move(it->second);
    guests_.erase(it);
    const uint64_t t = release_time_ns(*state);
    for (const auto& m : state->held.release_all()) {
        emit(t, m, true, guest);
    }
}

void MidiHub::forget_guest(uint32_t guest) {
    remove_guest(guest);
    timing_modes_.erase(guest);
}

void MidiHub::set_timing_mode(uint32_t guest, uint8_t mode) {
    // Kept apart from the guest's state, so it survives remove_guest() and applies again if the
    // guest returns; forget_guest() drops it.
    timing_modes_[guest] = mode;
    if (const auto it = guests_.find(guest); it != guests_.end()) {
        it->second->clock.set_timing_mode(mode);
    }
}

MidiPortStatus MidiHub::port_status() const {
    return MidiPortStatus{port_name_, note_, ring_.has_value(), virtual_};
}

std::shared_ptr<const std::atomic<bool>> MidiHub::output_finished() const {
    // Null when there is no output thread, so the caller must check before reading the flag.
    return output_ ? output_->finished : nullptr;
}

MidiHubCounters MidiHub::counters() const {
    MidiHubCounters out = counters_;
    if (output_) {
        out.shed_messages = output_->budget->dropped_messages();
        out.shed_bytes = output_->budget->dropped_bytes();
    }
    return out;
}

} // namespace kt_midi
