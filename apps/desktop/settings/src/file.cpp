#include "kt_desktop/settings/file.hpp"

#include "kt_core/os_error.hpp"
#include "kt_core/text.hpp"
#include "kt_core/unique_fd.hpp"
#include "kt_desktop/settings/read.hpp"
#include "kt_desktop/settings/write.hpp"
#include "kt_desktop/unicode_text.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace kt_desktop::settings {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFileName = "settings.json";
constexpr const char* kTempName = "settings.json.tmp";
// A real settings file is a few kilobytes; anything far larger is not one of ours, and reading
// it whole would let a hostile file take unbounded memory.
constexpr off_t kMaxFileBytes = 1 << 20;
constexpr std::size_t kMaxFavorites = 64;

// Closes now so that a failure of the close itself is seen.
int close_now(kt_core::UniqueFd& fd) {
    return ::close(fd.release());
}

std::optional<std::string> read_whole(const fs::path& path) {
    // Non-blocking so that a FIFO in the file's place cannot hang the start; it is refused below.
    kt_core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxFileBytes) {
        return std::nullopt;
    }
    std::string text;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::nullopt;
        }
        if (n == 0) {
            return text;
        }
        text.append(buf, static_cast<std::size_t>(n));
        if (text.size() > static_cast<std::size_t>(kMaxFileBytes)) {
            return std::nullopt; // grew while we read it
        }
    }
}

bool is_local_dev_address(const std::string& url) {
    std::string_view s = kt_core::trim_white_space(url);
    while (!s.empty() && s.back() == '/') {
        s.remove_suffix(1);
    }
    return s == "http://127.0.0.1:8080" || s == "http://localhost:8080";
}

Settings migrate(Settings s) {
    if (s.revision == 0) {
        s.auto_accept = true;
        s.onboarding_done = true;
    }
    if (s.revision == 1) {
        s.onboarding_done = true;
    }
    if (s.revision <= 2 && is_local_dev_address(s.server_url)) {
        std::string_view current = kt_core::trim_white_space(s.server_url);
        while (!current.empty() && current.back() == '/') {
            current.remove_suffix(1);
        }
        std::string fallback = server_url();
        std::string_view fallback_bare = fallback;
        while (!fallback_bare.empty() && fallback_bare.back() == '/') {
            fallback_bare.remove_suffix(1);
        }
        if (fallback_bare != current) {
            s.server_url = fallback;
        }
    }
    s.revision = CURRENT_REVISION;
    return s;
}

float clamp_volume(float v, float fallback) {
    return std::isfinite(v) ? std::clamp(v, 0.0f, 1.0f) : fallback;
}

void keep_in(std::string& field, std::initializer_list<std::string_view> allowed,
             std::string_view fallback) {
    if (std::find(allowed.begin(), allowed.end(), field) == allowed.end()) {
        field = std::string(fallback);
    }
}

// Stops as soon as 64 entries are kept: a file can hold any number of favourites, and comparing
// each against every one kept before it made a list of 140,000 take seconds on the UI thread.
std::vector<std::string> clean_favorites(const std::vector<std::string>& in) {
    std::vector<std::string> kept;
    std::vector<std::string> kept_lower;
    for (const std::string& entry : in) {
        if (kept.size() == kMaxFavorites) {
            break;
        }
        if (kt_core::trim_white_space(entry).empty()) {
            continue;
        }
        std::string lower = unicode_lower(entry);
        if (std::find(kept_lower.begin(), kept_lower.end(), lower) != kept_lower.end()) {
            continue;
        }
        kept.push_back(entry);
        kept_lower.push_back(std::move(lower));
    }
    return kept;
}

IoError last_error() {
    return IoError{std::error_code(errno, std::system_category())};
}

std::expected<void, IoError> sync_folder(const fs::path& folder) {
    kt_core::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        return std::unexpected(last_error());
    }
    // Some file systems cannot sync a folder (EINVAL); the file itself is synced already.
    if (::fsync(dir.get()) != 0 && errno != EINVAL && errno != ENOTSUP) {
        return std::unexpected(last_error());
    }
    return {};
}

std::expected<void, IoError> write_durably(const fs::path& path, std::string_view bytes) {
    kt_core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) {
        return std::unexpected(last_error());
    }
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::unexpected(last_error());
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(fd.get()) != 0 || close_now(fd) != 0) {
        return std::unexpected(last_error());
    }
    return {};
}

// A settings file that does not read as a whole was hand-edited or written by another version:
// before a save replaces it, it is kept under a time-stamped name so that nothing the user had
// in it is lost. A missing file, or one that reads, needs nothing.
std::expected<void, IoError> keep_refused_file_aside(const fs::path& folder) {
    const fs::path current = folder / kFileName;
    struct stat st {};
    // Anything but a regular file in its place is left for the rename to refuse.
    if (::lstat(current.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return {};
    }
    if (auto text = read_whole(current); text && from_json_text(*text)) {
        return {};
    }
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    const fs::path aside = folder / (std::string(kFileName) + ".refused-" + stamp);
    if (::rename(current.c_str(), aside.c_str()) != 0) {
        return std::unexpected(last_error());
    }
    return {};
}

// Two saves sharing the one temporary name must not interleave: one could rename the other's
// half-written file into place, or find its own temporary file already renamed away.
std::mutex g_save_mutex;

} // namespace

std::string IoError::display() const {
    return kt_core::OsError{code.value()}.display();
}

Settings load(const fs::path& folder) {
    Settings s = Settings::defaults();
    if (auto text = read_whole(folder / kFileName)) {
        // Invalid UTF-8 can only stand inside a string or outside any token, and the reader
        // refuses both, so that check is part of the reading.
        if (auto read = from_json_text(*text)) {
            s = std::move(*read);
        } else if (auto salvaged = salvage_json_text(*text)) {
            s = std::move(*salvaged);
        }
    }
    return normalize(migrate(std::move(s)));
}

Settings normalize(Settings s) {
    s.volume = clamp_volume(s.volume, 1.0f);
    s.preview_volume = clamp_volume(s.preview_volume, 0.8f);
    s.sample_favorites = clean_favorites(s.sample_favorites);
    s.fps = std::clamp<std::uint32_t>(s.fps, 24, 120);
    s.max_bitrate_mbps = std::min<std::uint32_t>(s.max_bitrate_mbps, 400);
    s.midi_delay_ms = std::min<std::uint32_t>(s.midi_delay_ms, 50);
    s.max_file_mb = std::clamp<std::uint32_t>(s.max_file_mb, 1, 16384);
    s.max_guests = std::clamp<std::uint32_t>(s.max_guests, 1, 8);
    s.override_grace_ms = std::clamp<std::uint32_t>(s.override_grace_ms, 200, 10000);
    s.inbox_retention_days = std::min<std::uint32_t>(s.inbox_retention_days, 3650);
    keep_in(s.primary_role, {"", "guest", "host", "both"}, "");
    keep_in(s.language, {"fr", "en", "auto"}, "auto");
    keep_in(s.audio_quality, {"studio", "standard"}, "studio");
    keep_in(s.midi_timing, {"tight", "stable"}, "stable");
    keep_in(s.sharpening, {"strong", "light", "off"}, "light");
    keep_in(s.display_mode, {"windows", "tabs"}, "tabs");
    keep_in(s.inbox_layout, {"date", "session", "guest"}, "guest");
    // hevc_vaapi is the hardware encoder Linux machines without NVIDIA or Intel's runtime have.
    keep_in(s.encoder, {"auto", "hevc_amf", "hevc_qsv", "hevc_nvenc", "hevc_vaapi", "libopenh264"},
            "auto");
    if (s.udp_port_min < 1024 || s.udp_port_max < s.udp_port_min) {
        s.udp_port_min = 0;
        s.udp_port_max = 0;
    }
    s.shortcuts = Shortcuts::from_texts(shortcuts::validate_shortcuts(s.shortcuts.texts()));
    return s;
}

std::expected<void, IoError> save(const Settings& settings, const fs::path& folder) {
    const std::lock_guard lock(g_save_mutex);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        return std::unexpected(IoError{ec});
    }
    const std::string text = to_file_text(settings);
    const fs::path temp = folder / kTempName;
    // The temporary file and its name reach the disk before the rename, and the rename before
    // we report success: a crash then leaves the old file or the new one, never a cut one.
    if (auto w = write_durably(temp, text); !w) {
        return w;
    }
    if (auto d = sync_folder(folder); !d) {
        return d;
    }
    if (auto kept = keep_refused_file_aside(folder); !kept) {
        return kept;
    }
    if (::rename(temp.c_str(), (folder / kFileName).c_str()) != 0) {
        return std::unexpected(last_error());
    }
    return sync_folder(folder);
}

} // namespace kt_desktop::settings
