// What a sample library's files hand the reader: MIDI files, names, and the records of the
// metadata cache. The first byte picks the reader; none may crash, and the MIDI reader's answer
// must stay within its limits whatever the bytes.

#include "kt_samples/listing.hpp"
#include "kt_samples/meta.hpp"
#include "kt_samples/midi.hpp"
#include "kt_samples/names.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
    switch (data[0] % 3) {
    case 0: {
        const auto preview = kt_samples::parse_midi_file(rest);
        if (preview) {
            if (preview->notes.size() > kt_samples::kMaxMidiNotes ||
                std::isnan(preview->lengthBeats) || preview->lengthBeats < 0) {
                std::abort();
            }
            for (const auto& n : preview->notes) {
                if (!(n.len > 0) || n.start < 0 || n.start + n.len > preview->lengthBeats) {
                    std::abort();
                }
            }
        }
        break;
    }
    case 1: {
        const auto info = kt_samples::analyze_name(text);
        if (info.bpm && (*info.bpm < 60 || *info.bpm > 200)) {
            std::abort();
        }
        const auto half = text.size() / 2;
        const auto ab = kt_samples::natural_cmp(text.substr(0, half), text.substr(half));
        const auto ba = kt_samples::natural_cmp(text.substr(half), text.substr(0, half));
        if ((ab < 0) != (ba > 0)) {
            std::abort();
        }
        break;
    }
    default: {
        const auto record = kt_samples::parse_cached_record(text);
        if (record && *record) {
            // A record read back writes out to one that reads back the same.
            const auto again =
                kt_samples::parse_cached_record(kt_samples::cached_record_json(*record));
            if (!again || !(*again == *record)) {
                std::abort();
            }
        }
        break;
    }
    }
    return 0;
}
