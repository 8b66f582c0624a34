/*
 * Sorts file names into kinds by extension and puts listings in an order where numbers count by
 * value. natural_cmp walks two names in step, one Cursor each, comparing digit runs with
 * compare_numbers and other characters by their folded form. sort_entries uses it as the second
 * criterion, after placing folders ahead of files.
 */
#include "kt_core/text.hpp"
#include "kt_files/kinds.hpp"
#include "listing_internal.hpp"
#include "unicode.hpp"

#include <algorithm>
#include <array>

namespace kt_samples {
namespace {

constexpr std::array<std::string_view, 15> kAudio = {"wav",  "wave", "aif", "aiff", "aifc",
                                                     "flac", "mp3",  "ogg", "oga",  "opus",
                                                     "m4a",  "wv",   "caf", "w64",  "rf64"};
constexpr std::array<std::string_view, 3> kMidi = {"mid", "midi", "smf"};
constexpr std::array<std::string_view, 24> kPresets = {
    "fxp",     "fxb", "vstpreset", "nmsv", "vital",    "vitalbank", "h2p",     "syx",
    "nki",     "nkm", "sfz",       "sf2",  "bwpreset", "bwclip",    "bwcurve", "multisample",
    "bwscene", "adg", "adv",       "alc",  "agr",      "ams",       "amxd",    "fst"};

// The match is exact, so ext has to arrive in lower case and without its dot, as the table entries
// are written.
template <std::size_t N>
bool listed(const std::array<std::string_view, N>& table, std::string_view ext) {
    return std::find(table.begin(), table.end(), ext) != table.end();
}

// One compared unit of a name: the character's lower-case form (one or more characters).
std::u32string folded(char32_t c) {
    if (c < 0x80) {
        return std::u32string(1, c >= 'A' && c <= 'Z' ? c + 32 : c);
    }
    if (c < 0xC0) {
        return std::u32string(1, c);
    }
    std::string utf8;
    unicode::append_lower(utf8, c);
    std::u32string out;
    for (std::size_t i = 0; i < utf8.size();) {
        char32_t d = 0;
        const std::size_t len = kt_core::decode_utf8(utf8, i, d);
        out.push_back(d);
        // A failed decode gives a length of 0; stepping by 1 then keeps the loop from standing
        // still.
        i += len == 0 ? 1 : len;
    }
    return out;
}

struct Cursor {
    std::string_view s;
    std::size_t i = 0;

    bool done() const { return i >= s.size(); }
    bool at_digit() const { return !done() && s[i] >= '0' && s[i] <= '9'; }
    // Must not be called once done() is true. A byte that does not decode is consumed alone and
    // compared as U+FFFD, so malformed names still move forward.
    char32_t next() {
        char32_t c = 0;
        std::size_t len = kt_core::decode_utf8(s, i, c);
        if (len == 0) {
            c = 0xFFFD;
            len = 1;
        }
        i += len;
        return c;
    }
    std::string_view digit_run() {
        const std::size_t start = i;
        while (at_digit()) {
            ++i;
        }
        return s.substr(start, i - start);
    }
};

// Compares digit runs of any length without converting them, so nothing can overflow. With leading
// zeros gone, the longer run is the larger number, and runs of equal length compare digit by
// digit: "007" against "12" becomes "7" against "12", and 1 digit is less than 2. A run of zeros
// becomes empty, so "0" equals "00".
std::strong_ordering compare_numbers(std::string_view a, std::string_view b) {
    const auto strip = [](std::string_view r) {
        const auto first = r.find_first_not_of('0');
        return first == std::string_view::npos ? std::string_view{} : r.substr(first);
    };
    a = strip(a);
    b = strip(b);
    if (a.size() != b.size()) {
        return a.size() <=> b.size();
    }
    return a.compare(b) <=> 0;
}

} // namespace

std::string_view kind_name(SampleKind kind) {
    switch (kind) {
    case SampleKind::Folder:
        return "folder";
    case SampleKind::Audio:
        return "audio";
    case SampleKind::Midi:
        return "midi";
    case SampleKind::Preset:
        return "preset";
    // Leaves the switch instead of returning, so a value outside the enumerators also ends up as
    // "other".
    case SampleKind::Other:
        break;
    }
    return "other";
}

SampleKind classify_extension(std::string_view file_name) {
    const std::string ext = kt_files::lower_extension_of_name(file_name);
    if (listed(kAudio, ext)) {
        return SampleKind::Audio;
    }
    if (listed(kMidi, ext)) {
        return SampleKind::Midi;
    }
    if (listed(kPresets, ext)) {
        return SampleKind::Preset;
    }
    return SampleKind::Other;
}

std::strong_ordering natural_cmp(std::string_view a, std::string_view b) {
    Cursor x{a};
    Cursor y{b};
    while (!x.done() && !y.done()) {
        if (x.at_digit() && y.at_digit()) {
            const auto order = compare_numbers(x.digit_run(), y.digit_run());
            if (order != 0) {
                return order;
            }
            // Both runs are already consumed here, even when their lengths differ, as with "01"
            // and "1".
            continue;
        }
        const std::u32string fa = folded(x.next());
        const std::u32string fb = folded(y.next());
        if (fa != fb) {
            return fa.compare(fb) < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
        }
    }
    if (!x.done() || !y.done()) {
        // The name that ends first sorts first, so "kick" comes before "kick 2".
        return x.done() ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    // Names that differ just by case or leading zeros reach this point. The byte comparison gives
    // them a fixed order, "Kick" before "kick", and leaves equality to identical names.
    return a.compare(b) <=> 0;
}

void sort_entries(std::vector<SampleEntry>& entries) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const SampleEntry& l, const SampleEntry& r) {
                         const bool lf = l.kind == SampleKind::Folder;
                         const bool rf = r.kind == SampleKind::Folder;
                         if (lf != rf) {
                             return lf;
                         }
                         return natural_cmp(l.name, r.name) < 0;
                     });
}

} // namespace kt_samples
