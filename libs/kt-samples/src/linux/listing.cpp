// Folder enumeration and the user's places on Linux: XDG user folders in place of the known
// folders, mounted local file systems in place of drive letters.
#include "kt_core/os_error.hpp"
#include "kt_files/kinds.hpp"
#include "kt_samples/path_text.hpp"
#include "listing_internal.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace kt_samples {
namespace {

// One user folder offered as a root: its id and label, its key in user-dirs.dirs, and the folder
// name below home to try when that key gives no usable directory.
struct Place {
    std::string_view id;
    std::string_view label;
    std::string_view xdg_key;
    std::string_view folder;
};

constexpr Place kPlaces[] = {
    {"music", "Musique", "XDG_MUSIC_DIR", "Music"},
    {"documents", "Documents", "XDG_DOCUMENTS_DIR", "Documents"},
    {"desktop", "Bureau", "XDG_DESKTOP_DIR", "Desktop"},
    {"downloads", "Téléchargements", "XDG_DOWNLOAD_DIR", "Downloads"},
};

// Follows links, so a link to a folder counts as one; any stat failure counts as no.
bool is_directory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The value of KEY="..." in user-dirs.dirs, with a leading $HOME replaced; none when absent.
std::optional<std::string> user_dir(std::string_view text, std::string_view key,
                                    const std::string& home) {
    std::istringstream in{std::string(text)};
    std::string line;
    while (std::getline(in, line)) {
        // The character after the key must be '=', so that XDG_MUSIC_DIR does not match a longer
        // key beginning with the same text. The size test comes first to keep that index in range.
        if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') {
            continue;
        }
        std::string value = line.substr(key.size() + 1);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        // With home /home/u, "$HOME/Musique" becomes /home/u/Musique; the five characters dropped
        // are "$HOME".
        if (value.starts_with("$HOME")) {
            value = home + value.substr(5);
        }
        // A relative value is refused as well. The first line with the key decides, and later ones
        // are not looked at.
        if (value.empty() || value.front() != '/' || value == home || value == home + "/") {
            // The XDG convention for a disabled folder is the home folder itself.
            return std::nullopt;
        }
        return value;
    }
    return std::nullopt;
}

// /proc/self/mounts writes blanks, tabs, newlines and backslashes as octal escapes.
std::string unescape_mount_field(std::string_view field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // Three octal digits form one byte: \040 gives 0 * 64 + 4 * 8 + 0 = 32, a blank. A
        // backslash without three such digits after it is copied as it stands.
        if (field[i] == '\\' && i + 3 < field.size()) {
            const auto oct = field.substr(i + 1, 3);
            if (oct.size() == 3 && oct.find_first_not_of("01234567") == std::string_view::npos) {
                out.push_back(
                    static_cast<char>((oct[0] - '0') * 64 + (oct[1] - '0') * 8 + (oct[2] - '0')));
                // Skips the digits; the loop's own increment then steps past the backslash.
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

bool is_system_mount(std::string_view point) {
    for (std::string_view prefix :
         {"/proc", "/sys", "/dev", "/run", "/boot", "/snap", "/var", "/etc", "/usr"}) {
        // The match must end at a path separator, so /var/lib is a system mount but /variety is
        // not.
        if (point == prefix || (point.starts_with(prefix) && point[prefix.size()] == '/')) {
            // Removable media mount under /run/media/<user>.
            return !point.starts_with("/run/media/");
        }
    }
    return false;
}

// A file that cannot be opened gives an empty text, which the parsers treat as having no entries.
std::string read_text(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Whole milliseconds, the rest cut off: 5 s and 250,999,999 ns give 5250. A time before 1970 has
// no unsigned value, so none is returned.
std::optional<std::uint64_t> millis_since_epoch(const struct timespec& t) {
    if (t.tv_sec < 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(t.tv_sec) * 1000 +
           static_cast<std::uint64_t>(t.tv_nsec) / 1'000'000;
}

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

} // namespace

// Works from texts passed in rather than from the environment, but still asks the real file system
// whether each candidate is a directory. User folders come first in table order, then the mounts
// in the order of their lines.
std::vector<LibraryRoot> library_roots_from(const std::optional<std::string>& home,
                                            std::string_view user_dirs_text,
                                            std::string_view mounts_text) {
    std::vector<LibraryRoot> roots;
    if (home && !home->empty()) {
        for (const Place& place : kPlaces) {
            std::vector<std::string> candidates;
            if (auto dir = user_dir(user_dirs_text, place.xdg_key, *home)) {
                candidates.push_back(*dir);
            }
            // The default English name is tried second, so it serves when the configured folder is
            // absent or does not exist. The break below keeps each place to one root.
            candidates.push_back(*home + "/" + std::string(place.folder));
            for (const auto& candidate : candidates) {
                if (is_directory(candidate)) {
                    roots.push_back({std::string(place.id), std::string(place.label), candidate});
                    break;
                }
            }
        }
    }
    // The root file system is always a place, as the system drive is; then every other file
    // system on a local block device (virtual, network and system mounts are no sample places).
    std::vector<std::string> points{"/"};
    std::istringstream in{std::string(mounts_text)};
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string device;
        std::string point;
        std::string type;
        // Only the first three fields matter here. A squashfs mount is a read-only image, such as
        // an installed package, even though its device is under /dev/.
        if (!(fields >> device >> point >> type) || !device.starts_with("/dev/") ||
            type == "squashfs") {
            continue;
        }
        // Decoded after the split, since an unescaped blank would have cut the field in two.
        point = unescape_mount_field(point);
        // The list starts with "/", so the mount table's own line for it is dropped here, as are
        // repeated mounts on one point.
        if (is_system_mount(point) ||
            std::find(points.begin(), points.end(), point) != points.end()) {
            continue;
        }
        points.push_back(point);
    }
    for (const auto& point : points) {
        // Listing a folder takes read permission and reaching its items takes search permission,
        // so a disk lacking either is left out.
        if (is_directory(point) && ::access(point.c_str(), R_OK | X_OK) == 0) {
            roots.push_back({"drive", "Disque " + point, point});
        }
    }
    return roots;
}

// Gathers the inputs for library_roots_from. An empty HOME counts as unset, which leaves just the
// disks.
std::vector<LibraryRoot> library_roots() {
    std::optional<std::string> home;
    if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
        home = h;
    }
    std::string user_dirs;
    if (home) {
        std::string config = *home + "/.config";
        // XDG_CONFIG_HOME replaces the default when it is an absolute path; a relative value is
        // ignored.
        if (const char* c = std::getenv("XDG_CONFIG_HOME"); c != nullptr && *c == '/') {
            config = c;
        }
        user_dirs = read_text((config + "/user-dirs.dirs").c_str());
    }
    return library_roots_from(home, user_dirs, read_text("/proc/self/mounts"));
}

// Fails when the folder cannot be opened; an item that cannot be examined is left out without
// failing the listing.
std::expected<std::vector<SampleEntry>, std::string> list_sample_dir(std::string_view folder) {
    const std::string dir_path = path_bytes(folder);
    std::unique_ptr<DIR, DirCloser> dir(::opendir(dir_path.c_str()));
    if (!dir) {
        return std::unexpected("dossier illisible (" + kt_core::OsError::last().display() + ")");
    }
    // The descriptor belongs to the DIR and is closed with it, so it must not be closed
    // separately.
    const int dir_fd = ::dirfd(dir.get());
    std::vector<SampleEntry> entries;
    while (true) {
        errno = 0;
        const dirent* item = ::readdir(dir.get());
        if (item == nullptr) {
            break;
        }
        const std::string raw_name = item->d_name;
        // Leaves out hidden items, which also covers "." and "..", and names starting with '$'.
        if (raw_name.empty() || raw_name[0] == '.' || raw_name[0] == '$') {
            continue;
        }
        struct stat st {};
        // Looked up relative to the open folder, so a rename of that folder meanwhile does no
        // harm. The zero flags follow links, so a link to a folder is listed as a folder.
        if (::fstatat(dir_fd, raw_name.c_str(), &st, 0) != 0) {
            continue; // a broken link, or an item that vanished
        }
        SampleEntry entry;
        // The shown name may have lost bytes that are not UTF-8, so the path below is built from
        // the raw name instead.
        entry.name = kt_files::lossy_utf8(raw_name);
        std::string sep = dir_path.ends_with('/') ? "" : "/";
        entry.path = path_text(dir_path + sep + raw_name);
        entry.modified = millis_since_epoch(st.st_mtim);
        // Folders are kept whatever their name and skip the extension, name analysis and size
        // steps.
        if (S_ISDIR(st.st_mode)) {
            entry.kind = SampleKind::Folder;
            entries.push_back(std::move(entry));
            continue;
        }
        if (!S_ISREG(st.st_mode)) {
            continue; // FIFOs, sockets and devices are system items, never samples
        }
        entry.kind = classify_extension(entry.name);
        if (entry.kind == SampleKind::Other) {
            continue;
        }
        if (entry.kind == SampleKind::Audio || entry.kind == SampleKind::Midi) {
            entry.info = analyze_name(entry.name);
        }
        entry.ext = kt_files::lower_extension_of_name(entry.name);
        entry.size = static_cast<std::uint64_t>(st.st_size);
        entries.push_back(std::move(entry));
    }
    // readdir returns items in no useful order, so they are sorted once all are collected.
    sort_entries(entries);
    return entries;
}

} // namespace kt_samples
