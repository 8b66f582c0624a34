/*
 * Parses the bytes of a Standard MIDI File into a sorted note list with a length and a tempo.
 * parse_midi_file checks the header, walks the chunks and passes each MTrk body to read_track,
 * which adds its findings to one FileState shared by all tracks. Positions are counted in ticks
 * and divided by the header's division, so starts and lengths come out in quarter notes.
 */
#include "kt_samples/midi.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace kt_samples {
namespace {

constexpr const char* kInvalid = "fichier MIDI invalide";
constexpr const char* kSmpte = "MIDI en timecode SMPTE non pris en charge";

// The caller must have checked that four bytes exist at this offset. Widening before the shift
// keeps a high first byte out of the sign bit of an int.
std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
           (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

// Reads one variable-length quantity of at most four bytes; none when the track ends inside it
// or its fourth byte still announces more.
std::optional<std::uint32_t> read_vlq(std::span<const std::uint8_t> track, std::size_t& pos) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        if (pos >= track.size()) {
            return std::nullopt;
        }
        const std::uint8_t byte = track[pos++];
        // Each byte adds seven bits, highest first: 0x81 0x48 gives 1, then 1 * 128 + 72 = 200.
        value = (value << 7) | (byte & 0x7F);
        if ((byte & 0x80) == 0) {
            return value;
        }
    }
    return std::nullopt;
}

// Because it outlives each track, the note limit applies to the whole file and bpm keeps the first
// usable tempo in track order.
struct FileState {
    std::uint16_t division = 1;
    std::vector<MidiNote> notes;
    std::optional<float> bpm;
    bool truncated = false;
    std::uint64_t longest_tick = 0;
};

float round2(float v) {
    // Half away from zero at two decimals, in 32-bit floats.
    return std::round(v * 100.0F) / 100.0F;
}

// Reads one track; false when its structure cannot be followed.
bool read_track(std::span<const std::uint8_t> track, FileState& file) {
    std::uint64_t tick = 0;
    std::optional<std::uint8_t> running;
    // Notes that have started but not ended, keyed by channel and pitch, with their start tick and
    // velocity. The map belongs to one track, so a note-off in another track does not close them,
    // and those still open at the end are dropped.
    std::unordered_map<std::uint16_t, std::pair<std::uint64_t, std::uint8_t>> pending;
    std::size_t pos = 0;
    const auto division = static_cast<float>(file.division);
    while (pos < track.size()) {
        const auto delta = read_vlq(track, pos);
        if (!delta || pos >= track.size()) {
            return false;
        }
        tick += *delta;
        std::uint8_t status = 0;
        if (track[pos] & 0x80) {
            status = track[pos++];
            // Only channel messages become the running status; meta and system exclusive events
            // leave the earlier one in force for the data bytes that follow.
            if (status < 0xF0) {
                running = status;
            }
        } else if (running) {
            status = *running;
        } else {
            return false;
        }
        if (status == 0xF0 || status == 0xF7) {
            const auto len = read_vlq(track, pos);
            if (!len) {
                return false;
            }
            // Written as a subtraction because pos never exceeds the track size here, while adding
            // a large length to pos could wrap where size_t is 32 bits.
            if (*len > track.size() - pos) {
                break; // skipped data past the end: the track ends there
            }
            pos += *len;
            continue;
        }
        if (status == 0xFF) {
            if (pos >= track.size()) {
                return false;
            }
            const std::uint8_t type = track[pos++];
            const auto len = read_vlq(track, pos);
            if (!len) {
                return false;
            }
            // End of track: later bytes are ignored, but the break still reaches the longest_tick
            // update below.
            if (type == 0x2F) {
                break;
            }
            if (type == 0x51 && *len == 3 && !file.bpm) {
                if (track.size() - pos < 3) {
                    return false;
                }
                const std::uint32_t t = (std::uint32_t{track[pos]} << 16) |
                                        (std::uint32_t{track[pos + 1]} << 8) | track[pos + 2];
                // The value is microseconds per quarter note, so 500000 gives 120 bpm. Zero would
                // divide by zero; it is passed over and a later tempo event can still set bpm.
                if (t != 0) {
                    file.bpm = round2(60000000.0F / static_cast<float>(t));
                }
            }
            if (*len > track.size() - pos) {
                break;
            }
            pos += *len;
            continue;
        }
        // Program change and channel pressure carry one data byte, the other channel messages two.
        // A wrong count here would misread everything after it.
        const std::size_t data_len = (status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0 ? 1 : 2;
        if (track.size() - pos < data_len) {
            return false;
        }
        const std::uint8_t note = track[pos];
        const std::uint8_t vel = data_len == 2 ? track[pos + 1] : 0;
        pos += data_len;
        const std::uint8_t kind = status & 0xF0;
        const auto slot = static_cast<std::uint16_t>(((status & 0x0F) << 8) | note);
        // A second note-on for the same slot replaces the first, which then produces no note.
        // Velocity 0 fails this test and is handled as a note-off below.
        if (kind == 0x90 && vel > 0) {
            pending[slot] = {tick, vel};
        } else if (kind == 0x80 || kind == 0x90) {
            const auto it = pending.find(slot);
            if (it == pending.end()) {
                continue;
            }
            const auto [on_tick, on_vel] = it->second;
            pending.erase(it);
            // Once the list is full, notes are discarded but reading goes on, so longest_tick
            // still covers the rest of the track.
            if (file.notes.size() >= kMaxMidiNotes) {
                file.truncated = true;
                continue;
            }
            // A note that ends on its own start tick still gets one tick of length. With division
            // 480, a note from tick 480 to 720 has start 1.0 and length 0.5.
            const std::uint64_t ticks = std::max<std::uint64_t>(tick - on_tick, 1);
            file.notes.push_back({static_cast<float>(on_tick) / division,
                                  static_cast<float>(ticks) / division, note, on_vel});
        }
    }
    file.longest_tick = std::max(file.longest_tick, tick);
    return true;
}

} // namespace

std::expected<MidiPreview, std::string> parse_midi_file(std::span<const std::uint8_t> bytes) {
    // Fourteen bytes cover the chunk name, its length and three 16-bit fields, which keeps the
    // fixed header offsets read below in range.
    if (bytes.size() < 14 || bytes[0] != 'M' || bytes[1] != 'T' || bytes[2] != 'h' ||
        bytes[3] != 'd') {
        return std::unexpected(kInvalid);
    }
    // SMPTE timing sets the top bit, which makes the signed value negative. Zero is refused with
    // it, since division is a divisor later.
    const auto division = static_cast<std::int16_t>(be16(bytes, 12));
    if (division <= 0) {
        return std::unexpected(kSmpte);
    }
    FileState file;
    file.division = static_cast<std::uint16_t>(division);
    const std::uint16_t tracks = be16(bytes, 10);
    // The first chunk starts where the header says it ends: a length of 6 gives 14. The 64-bit
    // position holds any 32-bit length without wrapping.
    std::uint64_t pos = 8 + std::uint64_t{be32(bytes, 4)};
    for (std::uint32_t visited = 0; visited < tracks; ++visited) {
        if (pos > bytes.size() || bytes.size() - pos < 8) {
            break;
        }
        const auto at = static_cast<std::size_t>(pos);
        const std::uint64_t length = be32(bytes, at + 4);
        const std::size_t body = at + 8;
        // A chunk that claims more bytes than remain is read up to the end of the file. pos still
        // moves by the claimed length, so the check at the top then ends the loop.
        const std::size_t end =
            static_cast<std::size_t>(std::min<std::uint64_t>(body + length, bytes.size()));
        const bool is_track = bytes[at] == 'M' && bytes[at + 1] == 'T' && bytes[at + 2] == 'r' &&
                              bytes[at + 3] == 'k';
        if (is_track && !read_track(bytes.subspan(body, end - body), file)) {
            return std::unexpected(kInvalid);
        }
        pos = body + length;
    }
    // Notes were stored in the order they ended, track by track. Stability keeps that order for
    // equal start and pitch.
    std::stable_sort(file.notes.begin(), file.notes.end(),
                     [](const MidiNote& a, const MidiNote& b) {
                         if (a.start != b.start) {
                             return a.start < b.start;
                         }
                         return a.pitch < b.pitch;
                     });
    float length = static_cast<float>(file.longest_tick) / static_cast<float>(division);
    // A note can outlast the last event, for example one stretched to a single tick at the very
    // end.
    for (const auto& n : file.notes) {
        length = std::max(length, n.start + n.len);
    }
    return MidiPreview{tracks, std::max(length, 0.0F), file.bpm, std::move(file.notes),
                       file.truncated};
}

} // namespace kt_samples
