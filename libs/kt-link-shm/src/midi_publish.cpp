#include "kt_link_shm/midi_publish.hpp"

#include "kt_link_shm/clock.hpp"

namespace kt_link_shm {

bool publish_midi(MidiRing& ring, uint64_t time_ns, std::span<const uint8_t> message) noexcept {
    if (message.empty() || message.size() > 3) {
        return false;
    }
    const auto length = static_cast<uint8_t>(message.size());
    const uint8_t data1 = length >= 2 ? message[1] : 0;
    const uint8_t data2 = length >= 3 ? message[2] : 0;

    MidiRingHeader& h = ring.header();
    const uint64_t i = load_shared(h.write_count);
    MidiSlot& slot = ring.slot(i);
    // seq 0 first marks the slot as being written; a reader that sees i + 1 on both sides of its
    // copy therefore saw a complete publication i.
    store_shared(slot.seq, uint64_t{0});
    store_shared(slot.time_ns, time_ns);
    store_shared(slot.packed, pack_midi(length, message[0], data1, data2));
    store_shared(slot.seq, i + 1);
    store_shared(h.write_count, i + 1);
    store_shared(h.last_write_ns, now_ns());
    return true;
}

} // namespace kt_link_shm
