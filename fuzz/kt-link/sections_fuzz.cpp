// Whatever a crashed or hostile writer leaves in the two sections, the program's reader and the
// MIDI plug-in's reader must stay inside them and never trip a sanitizer. The input is laid over
// the Vido header and the MIDI section's header and first slots, then both readers, which keep
// their state from one input to the next as they would in a long session, run a few rounds.

#include "kt_link_shm/clock.hpp"
#include "kt_link_shm/link_reader.hpp"
#include "midi_reader.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace kt_link_shm;

const std::string kLinkName = "KtFuzzLink." + std::to_string(getpid());
const std::string kMidiName = "KtFuzzMidi." + std::to_string(getpid());

void unlink_sections() {
    shm_unlink(section_object_name(kLinkName).c_str());
    shm_unlink(section_object_name(kMidiName).c_str());
}

struct Sections {
    LinkRing link = LinkRing::open(kLinkName).value();
    MidiRing midi = MidiRing::open(kMidiName).value();
    LinkReader reader{LinkRing::open(kLinkName).value()};
    kt_link::MidiState midi_state;

    Sections() {
        std::atexit(unlink_sections);
        midi_state.reader.emplace(kt_link::MidiReader::open(MidiRing::open(kMidiName).value()));
    }
};

Sections& sections() {
    static Sections s;
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Sections& s = sections();
    const size_t header = std::min(size, kLinkHeaderSize);
    std::memcpy(&s.link.header(), data, header);
    data += header;
    size -= header;
    std::memcpy(&s.midi.header(), data, std::min(size, kMidiSectionSize));

    std::vector<float> out;
    for (int round = 0; round < 3; ++round) {
        out.clear();
        s.reader.read(out, 4096);
        if (out.size() > 2 * 4096) {
            __builtin_trap();
        }
        LinkHeader& h = s.link.header();
        store_shared(h.frames_written, load_shared(h.frames_written) + 7);
    }
    (void)read_status(s.reader.ring()).live(now_ns());

    // Any rate a broken host might report, taken from the input.
    std::memcpy(&s.midi_state.block_rate, s.link.header().reserved1, sizeof(double));
    kt_link::BlockEvents block;
    for (int round = 0; round < 3; ++round) {
        kt_link::collect_block(s.midi_state, 512, block);
        for (size_t i = 0; i < block.count; ++i) {
            const kt_link::OwnEvent& e = block.events[i];
            if (e.offset >= 512 || e.length < 1 || e.length > 3) {
                __builtin_trap();
            }
        }
    }
    return 0;
}
