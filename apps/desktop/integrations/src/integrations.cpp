/*
 * Reports which parts of the product are installed into the user's audio programs, and copies them
 * there on request. integration_targets turns an Environment into a table of source and
 * destination files; status compares each pair byte for byte, while install_integration performs
 * one target's copies and then asks status again, so the row it returns describes the disk and not
 * the intention. install_all_users takes another path: it hands the copying to a callback, such as
 * pkexec, that runs a command with more rights. Nothing is cached between calls, so each one reads
 * the folders and files anew.
 */
#include "kt_desktop/integrations/integrations.hpp"

#include "kt_core/file.hpp"
#include "kt_core/text.hpp"
#include "kt_json/writer.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

extern char** environ;

namespace kt_desktop::integrations {

namespace fs = std::filesystem;

namespace {

// One shared library serves both plug-in formats: integration_targets copies files.plugin to the
// CLAP name and, as the binary, into the VST3 bundle. kClapName is also the name looked for in the
// plug-in's build folder.
constexpr std::string_view kClapName = "Kestrune Vido.clap";
constexpr std::string_view kVst3Bundle = "Kestrune Vido.vst3";
constexpr std::string_view kVst3Binary = "Kestrune Vido.so";

// A missing path or a failed query gives false as well: with an error code, symlink_status returns
// another file type instead of throwing.
bool is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() == fs::file_type::directory;
}

// A link counts as neither a file nor a folder: its target may be anything.
bool is_regular(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() == fs::file_type::regular;
}

// The type is checked first, so a link, a folder or a missing path yields nullopt and is never
// opened.
std::optional<std::string> read_whole(const fs::path& p) {
    if (!is_regular(p)) {
        return std::nullopt;
    }
    return kt_core::read_whole_file(p);
}

// Only an absolute value is accepted. An unset, empty or relative variable gives the fallback, so
// the result never depends on the folder the program was started from.
fs::path env_dir(const char* name, const fs::path& fallback) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] == '/') {
        return value;
    }
    return fallback;
}

// Decodes by hand, two bytes at a time, low byte first. The bytes 3D D8 00 DE give the units
// 0xD83D and 0xDE00, and so 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
std::string utf16le_to_utf8(std::string_view bytes) {
    std::string out;
    // Rounds down to an even count: an odd last byte is dropped, and bytes[i + 1] stays in range.
    const std::size_t n = bytes.size() / 2 * 2;
    for (std::size_t i = 0; i < n; i += 2) {
        // The cast through unsigned char matters where char is signed: a byte such as 0xE9 would
        // otherwise be widened as a negative number and fill the high bits.
        char32_t unit = static_cast<unsigned char>(bytes[i]) |
                        (static_cast<char32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8);
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < n) {
            char32_t low = static_cast<unsigned char>(bytes[i + 2]) |
                           (static_cast<char32_t>(static_cast<unsigned char>(bytes[i + 3])) << 8);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                kt_core::append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                // With the loop's own step this consumes the four bytes of the pair.
                i += 2;
                continue;
            }
        }
        // A surrogate without its partner becomes the replacement character; the unit after it is
        // then decoded on its own.
        kt_core::append_utf8(out, (unit >= 0xD800 && unit <= 0xDFFF) ? U'\uFFFD' : unit);
    }
    return out;
}

// The search resumes after the inserted text, so a replacement that contains the searched text, as
// "&" for "&amp;" nearly does, is not scanned again. `from` must not be empty, since an empty
// string is found at every position.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// The User Library that Live's preferences name, newest preferences first.
std::optional<fs::path> ableton_user_library(const fs::path& app_data) {
    std::error_code ec;
    fs::directory_iterator it(app_data / "Ableton", ec);
    if (ec) {
        return std::nullopt;
    }
    std::optional<fs::path> newest;
    fs::file_time_type newest_time;
    for (const fs::directory_entry& entry : it) {
        const fs::path cfg = entry.path() / "Preferences" / "Library.cfg";
        std::error_code time_ec;
        const auto time = fs::last_write_time(cfg, time_ec);
        // Folders without a readable Library.cfg are passed over, so other entries beside the
        // preferences do no harm.
        if (time_ec) {
            continue;
        }
        // newest_time is compared only once a first file has set it. On equal times the file met
        // first stays.
        if (!newest || time > newest_time) {
            newest = cfg;
            newest_time = time;
        }
    }
    if (!newest) {
        return std::nullopt;
    }
    // Only the newest file is tried: when it is a link or cannot be read, no older preferences are
    // used and the caller takes its default.
    auto bytes = read_whole(*newest);
    if (!bytes) {
        return std::nullopt;
    }
    // Text that begins with an ASCII character has a zero second byte in UTF-16LE, '<' being 3C
    // 00. Anything else is taken as it stands.
    std::string text =
        bytes->size() >= 2 && (*bytes)[1] == '\0' ? utf16le_to_utf8(*bytes) : std::string(*bytes);
    const std::size_t start = text.find("<UserLibrary>");
    if (start == std::string::npos) {
        return std::nullopt;
    }
    const std::size_t end = text.find("</UserLibrary>", start);
    // Searching inside this block alone keeps a ProjectPath that belongs to another element from
    // being picked up. Without a closing tag the block runs to the end of the text.
    const std::string block = text.substr(start, end == std::string::npos ? end : end - start);
    constexpr std::string_view kTag = "<ProjectPath Value=\"";
    const std::size_t tag = block.find(kTag);
    if (tag == std::string::npos) {
        return std::nullopt;
    }
    const std::size_t close = block.find('"', tag + kTag.size());
    if (close == std::string::npos) {
        return std::nullopt;
    }
    std::string value = block.substr(tag + kTag.size(), close - tag - kTag.size());
    replace_all(value, "&amp;", "&");
    replace_all(value, "&apos;", "'");
    replace_all(value, "&quot;", "\"");
    // A value of blanks only counts as no value, so the default library is used instead of a path
    // made of spaces.
    const std::string_view trimmed = kt_core::trim_white_space(value);
    if (trimmed.empty()) {
        return std::nullopt;
    }
    return fs::path(std::string(trimmed));
}

// Asks for the MIDI ports each time the targets are built, so the hint follows a port that was
// just created. An Environment without a midi_outputs function is treated like a machine without
// ports.
std::string fl_hint(const Environment& env) {
    const std::vector<std::string> ports =
        env.midi_outputs ? env.midi_outputs() : std::vector<std::string>{};
    for (const std::string& port : ports) {
        std::string lower = port;
        for (char& c : lower) {
            // Lowers ASCII letters only, whatever the locale, so "KESTRUNE 1" matches and the
            // bytes of accented characters stay as they are.
            c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        }
        if (lower.find("kestrune") != std::string::npos) {
            return "Options > MIDI : port « Kestrune » en entrée ET sortie, même numéro de port, "
                   "type « Kestrune ».";
        }
    }
    return "Créez d'abord un port MIDI virtuel « Kestrune » (loopMIDI), puis Options > MIDI : ce "
           "port en entrée et sortie, type « Kestrune ».";
}

// The shipped files are checked first: one missing source makes the target "unavailable" even when
// good copies are already in place. Otherwise "installed" needs every copy equal, "missing" means
// that no pair could be read, and anything between is "outdated". With the CLAP copy current and
// the VST3 copy absent, some_found is true and all_equal false: "outdated".
std::string target_status(const IntegrationTarget& target) {
    for (const FileCopy& copy : target.copies) {
        if (!is_regular(copy.source)) {
            return "unavailable";
        }
    }
    bool all_equal = true;
    bool some_found = false;
    for (const FileCopy& copy : target.copies) {
        auto source = read_whole(copy.source);
        auto destination = read_whole(copy.destination);
        // read_whole refuses links and folders, so one standing at the destination counts as an
        // absent copy, even if a link points to the right bytes.
        if (!source || !destination) {
            all_equal = false;
            continue;
        }
        some_found = true;
        all_equal = all_equal && *source == *destination;
    }
    if (all_equal) {
        return "installed";
    }
    return some_found ? "outdated" : "missing";
}

// Every folder from `base` down to the destination's parent that exists is a real folder, not
// a link that could lead the copy elsewhere; and the destination lies below `base`.
bool inside(const fs::path& base, const fs::path& destination) {
    // Works on the path text alone, without the disk. From base /home/a, the destination
    // /home/a/.clap/x gives .clap/x, while /home/b/x gives ../b/x and is refused.
    const fs::path relative = destination.lexically_relative(base);
    if (relative.empty() || *relative.begin() == ".." || relative.is_absolute()) {
        return false;
    }
    // A ".." can also stand further in: /home/a/x/../../b relative to /home/a keeps its dots after
    // x. A destination equal to the base gives "." and is refused too.
    for (const fs::path& part : relative) {
        if (part == ".." || part == ".") {
            return false;
        }
    }
    fs::path walk = base;
    for (auto it = relative.begin(); it != relative.end(); ++it) {
        // The last part is the file itself and is not examined here: the rename in copy_one
        // replaces a link of that name and does not follow it. The base is not examined either.
        if (std::next(it) == relative.end()) {
            break;
        }
        walk /= *it;
        std::error_code ec;
        const fs::file_type type = fs::symlink_status(walk, ec).type();
        // Below a folder that does not exist nothing else can exist, so the walk ends with
        // success. A query that fails for another reason has a type other than directory and is
        // refused.
        if (type == fs::file_type::not_found) {
            break;
        }
        if (type != fs::file_type::directory) {
            return false;
        }
    }
    return true;
}

// The temporary file sits in the destination's own folder, as rename cannot move a file between
// file systems. "Kestrune Vido.clap" becomes "Kestrune Vido.kt-tmp".
fs::path temporary_path(const fs::path& destination) {
    fs::path temp = destination;
    temp.replace_extension("kt-tmp");
    return temp;
}

// Reads the whole source, writes it to a temporary file and renames that over the destination.
// Until the rename the old file is untouched, so a failed write leaves no half-written plug-in or
// script under the final name.
std::expected<void, std::string> copy_one(const FileCopy& copy, const fs::path& base) {
    auto bytes = read_whole(copy.source);
    if (!bytes) {
        return std::unexpected(fmt::format("Fichier manquant dans l'installation ({}) : {}",
                                           copy.source.string(), std::strerror(ENOENT)));
    }
    // Checked before create_directories, so that a refused destination does not leave new folders
    // outside the base.
    if (!copy.destination.has_parent_path() || !inside(base, copy.destination)) {
        return std::unexpected(std::string("chemin invalide"));
    }
    const fs::path folder = copy.destination.parent_path();
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        return std::unexpected(
            fmt::format("Impossible de créer {} : {}", folder.string(), ec.message()));
    }
    // Checked again now that the folders exist: one of them may have been a link made meanwhile.
    if (!inside(base, copy.destination)) {
        return std::unexpected(std::string("chemin invalide"));
    }
    const fs::path temp = temporary_path(copy.destination);
    // Removes what an interrupted copy may have left, since O_EXCL refuses an existing name. The
    // result is ignored because open reports whatever is still in the way.
    fs::remove(temp, ec);
    // O_EXCL with O_CREAT guarantees a new file and never writes through a link put at this name.
    // O_CLOEXEC keeps the descriptor out of programs started meanwhile.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    bool written = fd >= 0;
    // errno is saved at once, because the close and remove calls further down may change it before
    // the message is built.
    int error = written ? 0 : errno;
    // write may accept only part of the data, so each turn continues at `done`. An empty source
    // skips the loop and produces an empty file.
    for (std::size_t done = 0; written && done < bytes->size();) {
        const ssize_t n = ::write(fd, bytes->data() + done, bytes->size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            written = false;
            error = errno;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // The descriptor is closed on every path once it was opened. A failure of close counts only if
    // the writes succeeded, so the first error is the one reported.
    if (fd >= 0 && ::close(fd) != 0 && written) {
        written = false;
        error = errno;
    }
    if (!written) {
        fs::remove(temp, ec);
        return std::unexpected(
            fmt::format("Écriture impossible ({}) : {}", temp.string(), std::strerror(error)));
    }
    // The name switches to the new file in one step. A program that has the old library loaded
    // keeps the old file's contents, which truncating and rewriting in place would change under
    // it.
    if (::rename(temp.c_str(), copy.destination.c_str()) != 0) {
        error = errno;
        fs::remove(temp, ec);
        // These codes are answered with the advice to close the DAW. Others show the system's
        // text: a folder at the destination gives EISDIR and so "Is a directory".
        if (error == EACCES || error == EPERM || error == ETXTBSY || error == EBUSY) {
            return std::unexpected(fmt::format("{} est utilisé : fermez le DAW puis réessayez.",
                                               copy.destination.string()));
        }
        return std::unexpected(fmt::format("Installation impossible ({}) : {}",
                                           copy.destination.string(), std::strerror(error)));
    }
    return {};
}

// Shared by row_json and rows_json, so one row and a list have the same shape. The tests compare
// the exact text, including the order of the keys.
void write_row(kt_json::Writer& w, const IntegrationRow& row) {
    w.begin_object();
    w.key("id");
    w.string(row.id);
    w.key("name");
    w.string(row.name);
    w.key("detected");
    w.boolean(row.detected);
    w.key("status");
    w.string(row.status);
    w.key("path");
    w.string(row.path);
    w.key("hint");
    w.string(row.hint);
    w.key("system");
    w.boolean(row.system);
    w.end_object();
}

} // namespace

std::expected<Folders, std::string> folders_of_this_user() {
    const char* home_env = std::getenv("HOME");
    // An empty HOME is refused by the same test, since its first character is the terminator.
    if (home_env == nullptr || home_env[0] != '/') {
        return std::unexpected(
            std::string("Dossier personnel introuvable : HOME n'est pas un chemin absolu."));
    }
    const fs::path home(home_env);
    return Folders{
        .home = home,
        .documents = env_dir("XDG_DOCUMENTS_DIR", home / "Documents"),
        .app_data = env_dir("XDG_CONFIG_HOME", home / ".config"),
        .system = "/usr/lib",
    };
}

namespace {

// The folder the program is built into also holds this library's own build folder, named
// "integrations" like the installed layout's: a program started from there would look for
// installed files that no build makes, and show every integration as unavailable.
bool is_program_build_folder(const fs::path& folder) {
    std::error_code ec;
    // Resolves links and dots in the part of the path that exists, so two spellings of one folder
    // compare equal.
    const fs::path build = fs::weakly_canonical(KT_PROGRAM_BUILD_OUT, ec);
    if (ec) {
        return false;
    }
    // ec is looked at after the call has filled it. When resolving fails, the folder counts as an
    // ordinary one.
    return fs::weakly_canonical(folder, ec) == build && !ec;
}

} // namespace

// Chooses between the installed layout and the paths fixed at build time. No file is checked here:
// one that is absent shows up later as the status "unavailable" or as an error from copy_one.
IntegrationFiles integration_files(const std::optional<fs::path>& resources) {
    if (resources && !is_program_build_folder(*resources) && is_dir(*resources / "integrations")) {
        const fs::path root = *resources / "integrations";
        return IntegrationFiles{root / "kestrune_link.so", root / "Kestrune.bwextension",
                                root / "ableton" / "Kestrune",
                                root / "fl-studio" / "device_Kestrune.py"};
    }
    const fs::path checkout = KT_SOURCE_ROOT;
    return IntegrationFiles{fs::path(KT_LINK_BUILD_OUT) / kClapName,
                            checkout / "daw-integrations" / "bitwig" / "dist" /
                                "Kestrune.bwextension",
                            checkout / "daw-integrations" / "ableton" / "Kestrune",
                            checkout / "daw-integrations" / "fl-studio" / "device_Kestrune.py"};
}

// The order is part of the contract: callers use index 0 for the VST3 binary and index 1 for the
// CLAP file. With base /home/a and hidden folders, index 1 is /home/a/.clap/Kestrune Vido.clap;
// with /usr/lib and plain ones, /usr/lib/clap/Kestrune Vido.clap.
std::vector<fs::path> plugin_targets(const fs::path& base, bool hidden_folders) {
    const std::string vst3 = hidden_folders ? ".vst3" : "vst3";
    const std::string clap = hidden_folders ? ".clap" : "clap";
    return {base / vst3 / kVst3Bundle / "Contents" / "x86_64-linux" / kVst3Binary,
            base / clap / kClapName};
}

// Builds the table that status and install_integration both work from, so what is checked and what
// is copied cannot drift apart. It looks at the disk for preferences and DAW folders but writes
// nothing.
std::vector<IntegrationTarget> integration_targets(const Environment& env) {
    const Folders& f = env.folders;
    const IntegrationFiles& files = env.files;
    const auto user_plugin = plugin_targets(f.home, true);
    const fs::path user_library =
        ableton_user_library(f.app_data).value_or(f.documents / "Ableton" / "User Library");
    const fs::path scripts = user_library / "Remote Scripts" / "Kestrune";
    const fs::path fl_folder =
        f.documents / "Image-Line" / "FL Studio" / "Settings" / "Hardware" / "Kestrune";
    // Each base is the folder below which copy_one may create and replace things. A User Library
    // can lie anywhere, so its base is its own parent: for /mnt/x/Live that is /mnt/x, which puts
    // the library folder itself under the link check. The plug-in row is always marked detected,
    // as it depends on no particular DAW.
    return {
        IntegrationTarget{
            .copies = {{files.plugin, user_plugin[1]}, {files.plugin, user_plugin[0]}},
            .hint = "Rescannez les plugins, puis placez « Kestrune Vido » sur le master (et "
                    "« Kestrune MIDI » avant un instrument).",
            .path = f.home / ".vst3",
            .id = "plugin",
            .name = "Plugins Kestrune Vido & MIDI",
            .detected = true,
            .base = f.home,
        },
        IntegrationTarget{
            .copies = {{files.bitwig,
                        f.documents / "Bitwig Studio" / "Extensions" / "Kestrune.bwextension"}},
            .hint = "Réglages > Contrôleurs > Ajouter > Kestrune > Kestrune Bridge.",
            .path = f.documents / "Bitwig Studio" / "Extensions",
            .id = "bitwig",
            .name = "Bitwig Studio",
            .detected = is_dir(f.documents / "Bitwig Studio"),
            .base = f.documents,
        },
        IntegrationTarget{
            .copies = {{files.ableton / "__init__.py", scripts / "__init__.py"},
                       {files.ableton / "bridge.py", scripts / "bridge.py"}},
            .hint = "Réglages > Vido, Tempo & MIDI > Surface de contrôle : Kestrune "
                    "(entrée/sortie : aucune). Insertion directe de samples : Live 12+.",
            .path = scripts,
            .id = "ableton",
            .name = "Ableton Live",
            .detected = is_dir(f.app_data / "Ableton") || is_dir(user_library),
            .base = user_library.parent_path(),
        },
        IntegrationTarget{
            .copies = {{files.fl, fl_folder / "device_Kestrune.py"}},
            .hint = fl_hint(env),
            .path = fl_folder,
            .id = "fl",
            .name = "FL Studio",
            .detected = is_dir(f.documents / "Image-Line" / "FL Studio"),
            .base = f.documents,
        },
    };
}

std::vector<IntegrationRow> status(const Environment& env) {
    std::vector<IntegrationRow> rows;
    for (const IntegrationTarget& target : integration_targets(env)) {
        bool system = false;
        if (target.id == "plugin") {
            const auto all_users = plugin_targets(env.folders.system, false);
            // Both all-users files must exist as regular files. Their contents are not compared,
            // so this flag tells presence and not whether they are current.
            system = is_regular(all_users[0]) && is_regular(all_users[1]);
        }
        rows.push_back(IntegrationRow{target.id, target.name, target.detected,
                                      target_status(target), target.path.string(), target.hint,
                                      system});
    }
    return rows;
}

std::expected<IntegrationRow, std::string> install_integration(const Environment& env,
                                                               std::string_view id) {
    const std::vector<IntegrationTarget> targets = integration_targets(env);
    // The id must match exactly: "plugin " with a trailing space is unknown.
    auto target = std::find_if(targets.begin(), targets.end(),
                               [&](const IntegrationTarget& t) { return t.id == id; });
    if (target == targets.end()) {
        return std::unexpected(fmt::format("Intégration inconnue : {}", id));
    }
    // A User Library given as a bare name, such as "Live", has an empty parent, which leaves
    // inside no folder to measure from.
    if (target->base.empty()) {
        return std::unexpected(std::string("chemin invalide"));
    }
    // Stops at the first failure without undoing earlier copies. If the CLAP file was replaced and
    // the VST3 copy then fails, the next status shows the difference.
    for (const FileCopy& copy : target->copies) {
        if (auto copied = copy_one(copy, target->base); !copied) {
            return std::unexpected(copied.error());
        }
    }
    for (IntegrationRow& row : status(env)) {
        if (row.id == id) {
            // The vector made by status lives until the loop ends and is used by nobody else, so
            // the row can be moved out.
            return std::move(row);
        }
    }
    return std::unexpected(std::string("état introuvable"));
}

std::expected<IntegrationRow, std::string> install_all_users(const Environment& env,
                                                             const Elevate& elevate) {
    // Checked before the first elevated command, so that nobody is asked for a password when there
    // is nothing to install.
    if (!is_regular(env.files.plugin) || !read_whole(env.files.plugin)) {
        return std::unexpected(std::string("Plugin absent de l'installation."));
    }
    // One elevated program per file, each given its paths as separate arguments: no command
    // text is ever built, so no path can be read as anything but a path.
    bool succeeded = true;
    for (const fs::path& target : plugin_targets(env.folders.system, false)) {
        // -D creates the missing parent folders, which the bundle path needs, and "--" ends the
        // options, so a path that starts with a dash is still a path.
        auto status = elevate({"/usr/bin/install", "-D", "-m", "0644", "--",
                               env.files.plugin.string(), target.string()});
        if (!status) {
            return std::unexpected(fmt::format("pkexec introuvable : {}", status.error()));
        }
        // A refusal ends the loop, so the user is not asked again for the second file.
        if (*status != 0) {
            succeeded = false;
            break;
        }
    }
    for (IntegrationRow& row : status(env)) {
        if (row.id != "plugin") {
            continue;
        }
        // Exit codes of zero are not enough: both files must also be found in the system folder
        // afterwards.
        if (!succeeded || !row.system) {
            return std::unexpected(
                std::string("Installation pour tous les utilisateurs annulée ou refusée."));
        }
        return std::move(row);
    }
    return std::unexpected(std::string("état introuvable"));
}

// Blocks the calling thread until the command has ended, including the time a password dialog
// stays open. The error side means that it could not be started or waited for; a command that ran
// and failed gives its exit code.
std::expected<int, std::string> pkexec(const std::vector<std::string>& argv) {
    std::vector<std::string> full{"pkexec"};
    full.insert(full.end(), argv.begin(), argv.end());
    std::vector<char*> args;
    // The pointers lead into the strings of `full`, which is complete by now and must not change
    // until the spawn: growing the vector could move them.
    for (std::string& a : full) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp returns the error number itself, which is why `started` and not errno goes to
    // strerror.
    const int started = ::posix_spawnp(&pid, "pkexec", nullptr, nullptr, args.data(), environ);
    if (started != 0) {
        return std::unexpected(std::string(std::strerror(started)));
    }
    int status = 0;
    // A signal can interrupt the wait while the child still runs, so EINTR means wait again.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return std::unexpected(std::string(std::strerror(errno)));
        }
    }
    // A child ended by a signal has no exit code; 128 stands in, so callers see a failure and not
    // zero.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

std::string row_json(const IntegrationRow& row) {
    std::string out;
    kt_json::Writer w(out);
    write_row(w, row);
    return out;
}

std::string rows_json(const std::vector<IntegrationRow>& rows) {
    std::string out;
    kt_json::Writer w(out);
    w.begin_array();
    for (const IntegrationRow& row : rows) {
        write_row(w, row);
    }
    w.end_array();
    return out;
}

} // namespace kt_desktop::integrations
