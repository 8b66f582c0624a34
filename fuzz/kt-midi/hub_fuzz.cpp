// A guest's MIDI stream is whatever its peer sends: any bytes, any stamps, probes at any time,
// guests leaving and coming back. The hub must never trip a sanitizer, never hand out an output
// time that goes back for a guest, and leave nothing held once every guest is gone.

#include "kt_link_shm/section.hpp"
#include "kt_midi/hub.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string kRingName = "KtFuzzHub." + std::to_string(getpid());

void unlink_ring() {
    shm_unlink(kt_link_shm::section_object_name(kRingName).c_str());
}

struct Reader {
    const uint8_t* p;
    size_t left;
    template <class T>
    T take() {
        T v{};
        const size_t n = std::min(sizeof v, left);
        std::memcpy(&v, p, n);
        p += n;
        left -= n;
        return v;
    }
};

kt_midi::MidiHub& hub() {
    static kt_midi::MidiHub* h = [] {
        std::atexit(unlink_ring);
        kt_midi::MidiHubOptions options;
        options.port_choice = ""; // the ring only: no thread, deterministic
        options.ring_name = kRingName;
        return new kt_midi::MidiHub(kt_midi::MidiHub::open(nullptr, options));
    }();
    return *h;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kt_midi::MidiHub& h = hub();
    Reader in{data, size};
    std::map<uint32_t, uint64_t> last_out;
    uint64_t host = 1'000'000'000;
    while (in.left > 0) {
        const auto op = in.take<uint8_t>();
        const uint32_t guest = in.take<uint8_t>() % 4;
        switch (op % 5) {
        case 0:
        case 1: {
            const auto guest_us = in.take<uint64_t>();
            host += in.take<uint16_t>();
            const size_t n = std::min<size_t>(in.take<uint8_t>() % 8, in.left);
            std::vector<uint8_t> bytes(in.p, in.p + n);
            in.p += n;
            in.left -= n;
            if (h.send_guest_midi(guest, guest_us, bytes, host)) {
                const uint64_t out = h.guest_state(guest).clock.previous_output_us();
                if (last_out.contains(guest) && out < last_out[guest]) {
                    std::abort();
                }
                last_out[guest] = out;
            }
            break;
        }
        case 2: {
            kt_midi::HeldProbe probe;
            probe.t_us = in.take<uint64_t>();
            probe.sustain = in.take<uint16_t>();
            probe.notes[in.take<uint8_t>() % 16].set(in.take<uint8_t>() % 128);
            h.repair_stuck_notes(guest, probe);
            break;
        }
        case 3:
            h.set_timing_mode(guest, in.take<uint8_t>());
            break;
        case 4:
            h.remove_guest(guest);
            last_out.erase(guest);
            break;
        }
    }
    for (uint32_t g = 0; g < 4; ++g) {
        h.remove_guest(g);
        if (h.timing_stats(g)) {
            std::abort();
        }
    }
    return 0;
}
