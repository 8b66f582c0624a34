/*
 * Guesses a musical key and a tempo from a sample's file name. analyze_name drops the extension,
 * splits the rest into words and keeps two lists with matching indexes: the words as written,
 * because "M" and "m" mean different modes, and an ASCII lower-case copy for mode words, loop
 * words and "bpm". The key is searched first, since a number without "bpm" is believed only beside
 * a key or a loop word.
 */
#include "kt_samples/names.hpp"

#include "kt_core/text.hpp"
#include "unicode.hpp"

#include <cstddef>

namespace kt_samples {
namespace {

constexpr char32_t kFlatSign = 0x266D;
constexpr char32_t kSharpSign = 0x266F;

// Cuts at the last dot, so "a.b.wav" gives "a.b". A name whose only dot comes first, such as
// ".wav", is kept whole.
std::string_view stem_of(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) {
        return name;
    }
    return name.substr(0, dot);
}

std::string ascii_lower(std::string_view word) {
    std::string out(word);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c + 32);
        }
    }
    return out;
}

// Only a is lowered, so b must already be in lower case.
bool iequals(std::string_view a, std::string_view b) {
    return ascii_lower(a) == b;
}

enum class Mode { None, Major, Minor };

// The mode a word's text after the letter and accidental names; None when it names none.
Mode mode_of(std::string_view rest) {
    // The one-letter forms are compared with case intact and must not go through iequals, which
    // would make "M" and "m" the same.
    if (rest == "M") {
        return Mode::Major;
    }
    if (rest == "m" || rest == "mi") {
        return Mode::Minor;
    }
    if (iequals(rest, "maj") || iequals(rest, "major")) {
        return Mode::Major;
    }
    if (iequals(rest, "min") || iequals(rest, "minor")) {
        return Mode::Minor;
    }
    return Mode::None;
}

struct WordKey {
    std::string text; // letter, accidental and "m" for minor
    bool bare = false;
};

// What one word says about the key: a key, a bare letter that needs a mode word, or nothing.
std::optional<WordKey> key_of_word(std::string_view raw) {
    std::string word;
    for (std::size_t i = 0; i < raw.size();) {
        char32_t c = 0;
        std::size_t len = kt_core::decode_utf8(raw, i, c);
        if (len == 0) {
            word.push_back(raw[i]);
            ++i;
            continue;
        }
        // Musical signs become '#' and 'b' here, so the parsing below deals with one spelling of
        // each accidental.
        if (c == kSharpSign) {
            word.push_back('#');
        } else if (c == kFlatSign) {
            word.push_back('b');
        } else {
            word.append(raw.substr(i, len));
        }
        i += len;
    }
    char letter = word[0];
    // The letter's case says nothing about the mode: "am" and "Am" both give "Am".
    if (letter >= 'a' && letter <= 'z') {
        letter = static_cast<char>(letter - 32);
    }
    if (letter < 'A' || letter > 'G') {
        return std::nullopt;
    }
    std::string_view rest = std::string_view(word).substr(1);
    WordKey key{std::string(1, letter), false};
    if (rest.empty()) {
        key.bare = true;
        return key;
    }
    if (rest[0] == '#') {
        key.text.push_back('#');
        rest.remove_prefix(1);
    } else if (rest[0] == 'b') {
        // A 'b' is a flat unless a lower-case letter other than 'm' follows. "Abmin" reads as A
        // flat plus "min" and gives "Abm", while in "abc" the 'b' stays in the rest, which names
        // no mode, so the word is refused.
        const bool letter_follows =
            rest.size() > 1 && rest[1] >= 'a' && rest[1] <= 'z' && rest[1] != 'm';
        if (!letter_follows) {
            key.text.push_back('b');
            rest.remove_prefix(1);
        }
    }
    if (rest.empty()) {
        return key.text.size() > 1 ? std::optional<WordKey>(key) : std::nullopt;
    }
    switch (mode_of(rest)) {
    case Mode::None:
        // Leftover text that is not a mode rules out ordinary words: "Bass" leaves "ass" and is no
        // key.
        return std::nullopt;
    case Mode::Minor:
        key.text.push_back('m');
        break;
    case Mode::Major:
        break;
    }
    return key;
}

std::optional<std::string> find_key(const std::vector<std::string>& words,
                                    const std::vector<std::string>& lowered) {
    for (std::size_t i = 0; i < words.size(); ++i) {
        auto key = key_of_word(words[i]);
        if (!key) {
            continue;
        }
        Mode next = Mode::None;
        if (i + 1 < lowered.size()) {
            const std::string& w = lowered[i + 1];
            if (w == "min" || w == "moll" || w == "minor") {
                next = Mode::Minor;
            } else if (w == "maj" || w == "dur" || w == "major") {
                next = Mode::Major;
            }
        }
        // A mode word that follows overrides the word's own mode, so the old "m" goes before a new
        // one is added: "Am" then "maj" gives "A", and "C" then "minor" gives "Cm".
        if (next != Mode::None) {
            while (!key->text.empty() && key->text.back() == 'm') {
                key->text.pop_back();
            }
            if (next == Mode::Minor) {
                key->text.push_back('m');
            }
            return key->text;
        }
        // A lone letter without a mode word is passed over and the search goes on: "A", "Kick",
        // "F#m" gives "F#m".
        if (!key->bare) {
            return key->text;
        }
    }
    return std::nullopt;
}

// Expects lower case. "loop" also counts inside a longer word, as in "drumloop", but "beat" and
// "groove" must be the whole word.
bool is_loop_word(std::string_view w) {
    if (w.size() == 4) {
        return w == "loop" || w == "beat";
    }
    if (w.size() == 6 && w == "groove") {
        return true;
    }
    return w.size() >= 5 && w.find("loop") != std::string_view::npos;
}

// Accepts 60 to 200 written without a leading zero, so "808" and "090" are refused. The limit of
// three digits also keeps value from overflowing.
std::optional<std::uint16_t> tempo_digits(std::string_view digits) {
    if (digits.empty() || digits.size() > 3 || digits[0] == '0') {
        return std::nullopt;
    }
    unsigned value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value < 60 || value > 200) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

} // namespace

std::vector<std::string> split_name_words(std::string_view stem) {
    std::vector<std::string> words;
    std::string current;
    for (std::size_t i = 0; i < stem.size();) {
        char32_t c = 0;
        std::size_t len = kt_core::decode_utf8(stem, i, c);
        // '#' and the musical signs count as part of a word so that keys stay whole:
        // "Loop_F#m-120" splits into "Loop", "F#m" and "120". A byte that does not decode acts as
        // a separator.
        const bool part = len != 0 && (c == '#' || c == kFlatSign || c == kSharpSign ||
                                       unicode::is_alphanumeric(c));
        if (len == 0) {
            len = 1;
        }
        if (part) {
            current.append(stem.substr(i, len));
        } else if (!current.empty()) {
            words.push_back(std::move(current));
            // A moved-from string has an unspecified value, so it is cleared before the next word
            // is built.
            current.clear();
        }
        i += len;
    }
    if (!current.empty()) {
        words.push_back(std::move(current));
    }
    return words;
}

NameInfo analyze_name(std::string_view file_name) {
    const auto words = split_name_words(stem_of(file_name));
    std::vector<std::string> lowered;
    lowered.reserve(words.size());
    bool loop = false;
    for (const auto& w : words) {
        lowered.push_back(ascii_lower(w));
        loop = loop || is_loop_word(lowered.back());
    }
    NameInfo info;
    info.key = find_key(words, lowered);

    std::optional<std::uint16_t> bare;
    for (std::size_t i = 0; i < lowered.size(); ++i) {
        std::string_view w = lowered[i];
        bool explicit_bpm = false;
        // Handles "120bpm" and "bpm120". The word "bpm" alone leaves an empty string, which
        // tempo_digits refuses.
        if (w.ends_with("bpm")) {
            w.remove_suffix(3);
            explicit_bpm = true;
        } else if (w.starts_with("bpm")) {
            w.remove_prefix(3);
            explicit_bpm = true;
        }
        const auto value = tempo_digits(w);
        if (!value) {
            continue;
        }
        // A number tied to "bpm" wins at once, even over an earlier plain one: "120_kick_95bpm"
        // gives 95. The key is already stored, so returning here loses nothing.
        if (explicit_bpm || (i + 1 < lowered.size() && lowered[i + 1] == "bpm")) {
            info.bpm = value;
            return info;
        }
        if (!bare) {
            bare = value;
        }
    }
    // "Loop 100" gives 100, while "Kick 100" gives no tempo, as the number could be anything.
    if (bare && (info.key || loop)) {
        info.bpm = bare;
    }
    return info;
}

} // namespace kt_samples
