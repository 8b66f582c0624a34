/*
 * Checks the rules that decide which files may be offered and under what name they are stored.
 * Most tests are tables of input and expected result, run in a loop that prints the input when a
 * row fails. The small rules come first, such as extension groups, sanitizing and unique names,
 * and check_offer then combines type, policy, size, digest and name into either a clean name or a
 * FileError. The French texts are compared exactly, so a change of wording in the library has to
 * be repeated here.
 */
#include "helpers.hpp"
#include "kt_files/kinds.hpp"

#include <cstring>
#include <gtest/gtest.h>
#include <random>

namespace kt_files {
namespace {

using kt_files_test::TempDir;

TEST(FileKinds, ExtensionsBelongToTheirGroup) {
    struct Case {
        const char* ext;
        std::optional<FileGroup> group;
    };
    // The whole extension has to match, in either case: "wa" and "wavv" miss "wav" by one letter
    // and belong to no group. "part" belongs to none either, so an offer cannot pass itself off as
    // a part file.
    const Case cases[] = {
        {"wav", FileGroup::Audio},    {"WAV", FileGroup::Audio},
        {"rf64", FileGroup::Audio},   {"mid", FileGroup::Midi},
        {"smf", FileGroup::Midi},     {"vitalbank", FileGroup::Presets},
        {"SF2", FileGroup::Presets},  {"multisample", FileGroup::Bitwig},
        {"amxd", FileGroup::Ableton}, {"fst", FileGroup::Fl},
        {"part", std::nullopt},       {"txt", std::nullopt},
        {"", std::nullopt},           {"wa", std::nullopt},
        {"wavv", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(file_group(c.ext), c.group) << c.ext;
        EXPECT_EQ(is_allowed_extension(c.ext), c.group.has_value()) << c.ext;
    }
}

TEST(FileKinds, FortyTwoExtensionsInSixDisjointGroups) {
    const char* all[] = {"wav",      "wave",   "aif",       "aiff",        "aifc",    "flac",
                         "mp3",      "ogg",    "oga",       "opus",        "m4a",     "wv",
                         "caf",      "w64",    "rf64",      "mid",         "midi",    "smf",
                         "fxp",      "fxb",    "vstpreset", "nmsv",        "vital",   "vitalbank",
                         "h2p",      "syx",    "nki",       "nkm",         "sfz",     "sf2",
                         "bwpreset", "bwclip", "bwcurve",   "multisample", "bwscene", "adg",
                         "adv",      "alc",    "agr",       "ams",         "amxd",    "fst"};
    EXPECT_EQ(std::size(all), 42u);
    // Indexed by the numeric value of FileGroup, so the enum has to run from 0 to 5 in the order
    // of the expected counts. A further group would write past the end unless this array grows
    // with it.
    int per_group[6] = {};
    for (const char* ext : all) {
        // Has to be fatal, because the next line dereferences the optional.
        ASSERT_TRUE(file_group(ext)) << ext;
        ++per_group[static_cast<int>(*file_group(ext))];
    }
    EXPECT_EQ(std::vector<int>(per_group, per_group + 6), (std::vector<int>{15, 3, 12, 5, 6, 1}));
}

TEST(FileKinds, LowerExtensionFollowsTheUsualRule) {
    // The text after the last dot of the last component counts, and a leading dot starts a hidden
    // name and not an extension. "dir.x/" gives "x" although std::filesystem would see an empty
    // file name there: the trailing slash is ignored.
    const std::pair<const char*, const char*> cases[] = {
        {"Song.WAV", "wav"}, {"dir/a.b/Loop.Mid", "mid"},
        {".hidden", ""},     {".hidden.wav", "wav"},
        {"noext", ""},       {"..", ""},
        {"name.", ""},       {"a.wav.part", "part"},
        {"dir.x/", "x"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(lower_extension(in), out) << in;
    }
    // An extension that is not Unicode: a byte no UTF-8 sequence holds on Linux, a lone surrogate
    // on Windows, where names are UTF-16.
#ifdef _WIN32
    EXPECT_EQ(lower_extension(std::filesystem::path(L"a.w\xD800")), "");
    // A proper surrogate pair, by contrast, is converted: D83C DFB5 is U+1F3B5, which is F0 9F 8E
    // B5 in UTF-8.
    EXPECT_EQ(lower_extension(std::filesystem::path(L"a.\xD83C\xDFB5")), "\xF0\x9F\x8E\xB5");
#else
    // One bad byte empties the whole extension, it is not replaced or dropped, so the file counts
    // as having no type.
    EXPECT_EQ(lower_extension("a.w\xFF"), "");
#endif
}

TEST(FileKinds, PolicyRefusesOnlyExactGroupNames) {
    // Group names are compared exactly, so "Presets" disables nothing, while extensions ignore
    // case. An extension without a group is not refused here, as the "txt" row shows; whether a
    // type is known at all is a separate check.
    const struct {
        std::vector<std::string> disabled;
        const char* ext;
        bool refused;
    } cases[] = {
        {{"presets"}, "FXP", true},   {{"Presets"}, "fxp", false},    {{"presets"}, "wav", false},
        {{}, "wav", false},           {{"audio", "fl"}, "fst", true}, {{"midi"}, "txt", false},
        {{"nonsense"}, "wav", false},
    };
    for (const auto& c : cases) {
        // The outer parentheses are needed: without them the macro would take the comma inside the
        // braces as the start of another argument.
        EXPECT_EQ((FilePolicy{c.disabled, 1}.refuses(c.ext)), c.refused) << c.ext;
    }
}

TEST(FileKinds, SanitizedNames) {
    // A name of 120 characters passes whole; longer ones here keep their extension and have the
    // stem cut to 110. 196 + 5 characters therefore become 110 + 5.
    const std::string long_name = std::string(196, 'x') + ".flac";           // 201 characters
    const std::string exact = std::string(116, 'y') + ".wav";                // 120 characters
    const std::string long_accents = std::string(130, 'a') + "\xC3\xA9.wav"; // 135 characters
    // The last component after either kind of slash is taken, each forbidden or control character
    // and each malformed byte becomes one "_", and spaces and dots are trimmed at the end. A
    // device name gets a "_" in front; no value comes back when nothing is left. Some literals are
    // split in two because a hex escape would otherwise swallow a following letter such as the "c"
    // of "c1".
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"../../evil.wav", "evil.wav"},
        {"..\\..\\evil.wav", "evil.wav"},
        {"a<b>.mid", "a_b_.mid"},
        {"  song.wav. . ", "song.wav"},
        {"...", std::nullopt},
        {"   ", std::nullopt},
        {".", std::nullopt},
        {"..", std::nullopt},
        {"dir/", std::nullopt},
        {"NUL", "_NUL"},
        {"lpt9.syx", "_lpt9.syx"},
        {"con.wav", "_con.wav"},
        {"com10.wav", "com10.wav"},
        {"COM0.wav", "COM0.wav"},
        {".con.wav", ".con.wav"},
        {"a:b|c?d*e\"f.wav", "a_b_c_d_e_f.wav"},
        {"tab\there\x01.wav", "tab_here_.wav"},
        {"del\x7F"
         "c1\xC2\x85.wav",
         "del_c1_.wav"},
        // Overlong '/' (C0 AF) and a lone continuation byte never survive as raw bytes.
        {"a\xC0\xAF"
         "b.wav",
         "a__b.wav"},
        {"x\x80y.wav", "x_y.wav"},
        {"caf\xC3\xA9 \xE2\x80\x94 d\xC3\xA9mo.wav", "caf\xC3\xA9 \xE2\x80\x94 d\xC3\xA9mo.wav"},
        {"\xE2\x80\x83song.wav\xE2\x80\x83", "song.wav"},
        {long_name, std::string(110, 'x') + ".flac"},
        {exact, exact},
        {long_accents, std::string(110, 'a') + ".wav"},
        {std::string(125, 'z'), std::string(110, 'z')},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(sanitize_file_name(in), out) << in;
    }
}

// Win32 also takes for a device a name whose part before the first '.' is a device's name with
// trailing spaces, the console's buffers, and the ports numbered with the superscripts that the
// ANSI code pages fold to 1 to 3. Elsewhere these are plain names and stay as they are.
TEST(FileKinds, NamesThatOnlyWindowsReadsAsDevices) {
#ifdef _WIN32
    constexpr bool kWindows = true;
#else
    constexpr bool kWindows = false;
#endif
    // C2 B9 and C2 B3 are the superscripts one and three. The second column holds for Windows; the
    // spaces before the dot stay in the name and are just ignored when looking for a device.
    const std::pair<std::string, std::string> cases[] = {
        {"CON .wav", "_CON .wav"},
        {"nul  .mid", "_nul  .mid"},
        {"conin$.wav", "_conin$.wav"},
        {"CONOUT$", "_CONOUT$"},
        {"COM\xC2\xB9.wav", "_COM\xC2\xB9.wav"},
        {"lpt\xC2\xB3 .syx", "_lpt\xC2\xB3 .syx"},
    };
    for (const auto& [in, on_windows] : cases) {
        // Off Windows the input itself is the expected result, so both builds run the same rows.
        EXPECT_EQ(sanitize_file_name(in), kWindows ? on_windows : in) << in;
    }
    // Not devices anywhere.
    for (const std::string name :
         {"COM\xE2\x81\xB4.wav", "CONIN.wav", "con1.wav", "a CON.wav", "LPT\xC2\xB9\xC2\xB9.wav"}) {
        // Near misses: superscript four, a console name without its "$", a digit after "con", a
        // device name that is not at the start, and two digits where one is allowed.
        EXPECT_EQ(sanitize_file_name(name), name);
    }
}

// Names built at random from the pieces that make sanitizing hard: whatever comes in, what comes
// out is one well-formed component that no file system reads as a path, a device or a parent.
TEST(FileKinds, SanitizedNamesAreAlwaysSafe) {
    const char* pieces[] = {"/",
                            "\\",
                            ".",
                            "..",
                            " ",
                            ":",
                            "\xC0\xAF",
                            "\xE0\x80\xAF",
                            "\x80",
                            "a",
                            "\xC3\xA9",
                            "\x00",
                            "\x7F",
                            "\xC2\x85",
                            "con",
                            "LPT1",
                            ".wav",
                            "\xE2\x80\x83",
                            "\t",
                            "*",
                            "\xF0\x9F\x8E\xB5"};
    // The fixed seed makes a failing round repeatable. The engine's sequence is set by the
    // standard, and plain modulo is used because the library's distributions may give different
    // numbers elsewhere.
    std::mt19937 rng(5);
    for (int round = 0; round < 20'000; ++round) {
        std::string name;
        const int count = 1 + static_cast<int>(rng() % 40);
        for (int i = 0; i < count; ++i) {
            const char* piece = pieces[rng() % std::size(pieces)];
            // strlen gives 0 for the piece that is a single NUL, so that one is appended with an
            // explicit length of 1.
            name.append(piece, piece[0] == 0 ? 1 : std::strlen(piece));
        }
        const auto clean = sanitize_file_name(name);
        // Refusing a name outright is a valid answer; there is no result to examine then.
        if (!clean) {
            continue;
        }
        SCOPED_TRACE(::testing::PrintToString(name));
        // The conversion replaces malformed sequences, so text that comes back unchanged was
        // well-formed UTF-8.
        EXPECT_EQ(lossy_utf8(*clean), *clean);
        // The length of 10 keeps the closing NUL in the set; built from the bare literal, the
        // string would end before it.
        EXPECT_EQ(clean->find_first_of(std::string("/\\<>:\"|?*\0", 10)), std::string::npos);
        // Read as unsigned because bytes from 0x80 up, which are part of valid UTF-8, could
        // otherwise be negative and fail the lower bound.
        for (const unsigned char c : *clean) {
            EXPECT_TRUE(c >= 0x20 && c != 0x7F);
        }
        EXPECT_NE(*clean, ".");
        EXPECT_NE(*clean, "..");
        EXPECT_FALSE(clean->ends_with('.') || clean->ends_with(' '));
        auto folder = sanitize_folder_path(name);
        if (folder) {
            EXPECT_TRUE(folder->is_relative());
            for (const auto& part : *folder) {
                EXPECT_NE(part, "..");
            }
        }
    }
}

TEST(FileKinds, SanitizedFolderPaths) {
    std::string seventeen;
    // Seventeen components are one too many. Dropping the first "d/" with substr(2) leaves
    // sixteen, which pass.
    for (int i = 0; i < 17; ++i) {
        seventeen += "d/";
    }
    // A folder path is refused where a file name would be repaired: a leading slash, a drive or a
    // component of dots gives an error, not a shortened path. Doubled and trailing slashes are
    // tolerated, blank text means no folder at all, and device names still get their "_".
    const std::pair<std::string, std::optional<std::filesystem::path>> cases[] = {
        {"Kit/Drums", std::filesystem::path("Kit") / "Drums"},
        {"Kit//Drums/", std::filesystem::path("Kit") / "Drums"},
        {"Kit\\Drums", std::filesystem::path("Kit") / "Drums"},
        {"   ", std::filesystem::path()},
        {"", std::filesystem::path()},
        {"/Kit", std::nullopt},
        {"\\Kit", std::nullopt},
        {"C:Kit", std::nullopt},
        {"Kit/../x", std::nullopt},
        {"Kit/ .. /x", std::nullopt},
        {"Kit/./x", std::nullopt},
        {"Kit/.../x", std::nullopt},
        {seventeen, std::nullopt},
        {seventeen.substr(2), std::filesystem::path("d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d")},
        {"aux/Kit", std::filesystem::path("_aux") / "Kit"},
    };
    for (const auto& [in, out] : cases) {
        auto got = sanitize_folder_path(in);
        if (out) {
            ASSERT_TRUE(got) << in;
            EXPECT_EQ(*got, *out) << in;
        } else {
            ASSERT_FALSE(got) << in;
            EXPECT_EQ(got.error().display(), "Nom de fichier invalide.") << in;
        }
    }
}

TEST(FileKinds, UniqueNameSkipsTakenNames) {
    TempDir dir;
    // Counting starts at 2 and goes on to the first free number, so with "a.wav" and "a (2).wav"
    // taken the answer is "a (3).wav". ".hidden" has no extension, so its number goes at the very
    // end.
    for (const char* taken : {"a.wav", "a (2).wav", "notes", ".hidden"}) {
        kt_files_test::write_file(dir.path() / taken, {});
    }
    // A directory blocks a name just as a file does.
    std::filesystem::create_directory(dir.path() / "folder.mid");
    const std::pair<const char*, const char*> cases[] = {
        {"a.wav", "a (3).wav"}, {"notes", "notes (2)"},           {".hidden", ".hidden (2)"},
        {"new.wav", "new.wav"}, {"folder.mid", "folder (2).mid"},
    };
    for (const auto& [name, expected] : cases) {
        EXPECT_EQ(unique_name(dir.path(), name), dir.path() / expected) << name;
    }
}

TEST(FileKinds, OfferChecks) {
    const std::string digest(64, 'a');
    // The policy's cap is out of the way here, so a size error under this policy comes from the
    // fixed 16 GiB limit.
    const FilePolicy open{{}, std::numeric_limits<std::uint64_t>::max()};
    const FilePolicy no_presets{{"presets"}, 1u << 30};
    const struct {
        const char* name;
        std::uint64_t size;
        std::string digest;
        const FilePolicy* policy;
        const char* result; // the sanitized name, or the error's text
        bool ok;
    } cases[] = {
        {"Take.WAV", 10, digest, &open, "Take.WAV", true},
        {"take.wav.part", 10, digest, &open,
         "Type de fichier non autorisé (.part). Formats acceptés : audio, MIDI et presets.", false},
        {"readme", 10, digest, &open,
         "Type de fichier non autorisé (.). Formats acceptés : audio, MIDI et presets.", false},
        {"Lead.FXP", 10, digest, &no_presets, "L'hôte n'accepte pas les fichiers .fxp.", false},
        {"...", 10, digest, &open, "Nom de fichier invalide.", false},
        // 16 GiB + 1 fails whatever the policy; 16 GiB exactly passes.
        {"big.wav", 17'179'869'185ULL, digest, &open,
         "Fichier trop volumineux (16384 Mo, maximum 16384 Mo).", false},
        {"big.wav", 17'179'869'184ULL, digest, &open, "big.wav", true},
        // 1 GiB + 1 byte is still shown as 1024 Mo: truncated mebibytes.
        {"big.wav", (1ULL << 30) + 1, digest, &no_presets,
         "Fichier trop volumineux (1024 Mo, maximum 1024 Mo).", false},
        {"up.wav", 1, std::string(64, 'F'), &open, "up.wav", true},
        {"short.wav", 1, std::string(63, 'a'), &open, "Nom de fichier invalide.", false},
        {"bad.wav", 1, std::string(63, 'a') + "g", &open, "Nom de fichier invalide.", false},
    };
    for (const auto& c : cases) {
        const FileOffer offer{1, c.name, c.size, c.digest, ""};
        auto got = check_offer(offer, *c.policy);
        // Fatal, because the next line reads either the value or the error, and reading the one
        // that is not there is undefined.
        ASSERT_EQ(got.has_value(), c.ok) << c.name;
        EXPECT_EQ(c.ok ? *got : got.error().display(), c.result) << c.name;
    }
}

TEST(FileKinds, ErrorTexts) {
    using namespace file_error;
    const std::pair<FileError, const char*> cases[] = {
        {{TypeNotAllowed{"exe"}},
         "Type de fichier non autorisé (.exe). Formats acceptés : audio, MIDI et presets."},
        {{HostRefusesType{"fst"}}, "L'hôte n'accepte pas les fichiers .fst."},
        // 69,152 and 60,000 bytes are both below one mebibyte.
        {{TooLarge{69'152, 60'000}}, "Fichier trop volumineux (0 Mo, maximum 0 Mo)."},
        {{TooLarge{3ULL << 30, 2ULL << 30}}, "Fichier trop volumineux (3072 Mo, maximum 2048 Mo)."},
        {{InvalidName{}}, "Nom de fichier invalide."},
        {{Write{"disque plein"}}, "Erreur d'écriture : disque plein"},
        {{Corrupted{}}, "Fichier corrompu pendant le transfert."},
        {{Desynchronised{}}, "Transfert désynchronisé."},
        {{Unknown{}}, "Transfert inconnu."},
    };
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(error.display(), text);
        EXPECT_EQ(file_error_text(error), text);
    }
    // 28 and 13 are Linux error numbers; the text is the system's own message followed by the
    // number in brackets.
    EXPECT_EQ(FileError::from_errno(28).display(),
              "Erreur d'écriture : No space left on device (os error 28)");
    EXPECT_EQ(io_error_text(std::error_code(13, std::system_category())),
              "Permission denied (os error 13)");
}

TEST(FileKinds, LossyEquals) {
    EXPECT_TRUE(lossy_equals("caf\xC3\xA9.wav", "caf\xC3\xA9.wav"));
    // Both sides are compared after lossy conversion. The raw byte FF turns into U+FFFD, which is
    // EF BF BD, so a name read from disk still matches its already converted form. The sanitizer's
    // "_" is a different character and does not match.
    EXPECT_TRUE(lossy_equals("a\xFF.wav", "a\xEF\xBF\xBD.wav"));
    EXPECT_FALSE(lossy_equals("a\xFF.wav", "a_.wav"));
}

} // namespace
} // namespace kt_files
