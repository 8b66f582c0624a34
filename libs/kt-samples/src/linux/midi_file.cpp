/*
 * Loads a whole MIDI file into memory and hands the bytes to parse_midi_file, turning each failure
 * along the way into an error string.
 */
#include "file_source.hpp"
#include "kt_core/os_error.hpp"
#include "kt_samples/midi.hpp"

#include <vector>

namespace kt_samples {

std::expected<MidiPreview, std::string> read_midi_file(const std::string& path) {
    auto file = FileSource::open(path);
    if (!file) {
        return std::unexpected(file.error());
    }
    const std::int64_t size = file->size();
    // A negative size carries an error number, and this test must come before the unsigned cast
    // below, which would turn it into a huge length.
    if (size < 0) {
        return std::unexpected(kt_core::OsError{static_cast<int>(-size)}.display());
    }
    if (static_cast<std::uint64_t>(size) > kMaxMidiFileBytes) {
        return std::unexpected("fichier MIDI trop volumineux");
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    std::size_t got = 0;
    while (got < bytes.size()) {
        // A read may return fewer bytes than asked, so the loop goes on from got until the buffer
        // is full.
        const std::int64_t n = file->read(bytes.data() + got, bytes.size() - got);
        if (n < 0) {
            return std::unexpected(kt_core::OsError{static_cast<int>(-n)}.display());
        }
        if (n == 0) {
            bytes.resize(got); // the file shrank meanwhile: what is there is read
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    return parse_midi_file(bytes);
}

} // namespace kt_samples
