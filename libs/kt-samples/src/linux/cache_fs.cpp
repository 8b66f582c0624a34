#include "cache_fs.hpp"

#include "kt_core/unique_fd.hpp"
#include "kt_samples/path_text.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kt_samples {
namespace {

// Cache records are a few kilobytes; anything far larger is not ours.
constexpr std::size_t kMaxCacheFileBytes = 1 << 20;

using Fd = kt_core::UniqueFd;

bool swap_ascii_case(std::string& text) {
    bool changed = false;
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 32);
            changed = true;
        } else if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c + 32);
            changed = true;
        }
    }
    return changed;
}

bool same_file(const std::string& a, const std::string& b) {
    struct stat sa {};
    struct stat sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// Opens (creating when missing, 0700) one folder below `parent_fd` without following a link.
int open_folder_at(int parent_fd, const char* name) {
    if (::mkdirat(parent_fd, name, 0700) != 0 && errno != EEXIST) {
        return -1;
    }
    return ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The cache folder, created owner-only where missing. Its existing parents are the user's own
// (the home and cache folders); the link rule holds from the first folder we create downward.
int open_cache_dir(const std::filesystem::path& dir) {
    std::filesystem::path existing = dir;
    std::vector<std::string> missing;
    struct stat st {};
    while (::stat(existing.c_str(), &st) != 0) {
        if (errno != ENOENT || !existing.has_relative_path()) {
            return -1;
        }
        missing.push_back(existing.filename().string());
        existing = existing.parent_path();
    }
    int fd = ::open(existing.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (auto it = missing.rbegin(); fd >= 0 && it != missing.rend(); ++it) {
        const int next = open_folder_at(fd, it->c_str());
        ::close(fd);
        fd = next;
    }
    return fd;
}

} // namespace

std::optional<FileStamp> file_stamp(const std::string& path) {
    struct stat st {};
    if (::stat(path_bytes(path).c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) {
        return std::nullopt;
    }
    FileStamp stamp;
    stamp.size = static_cast<std::uint64_t>(st.st_size);
    stamp.modified_ns = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1'000'000'000U +
                        static_cast<unsigned>(st.st_mtim.tv_nsec);
    return stamp;
}

bool folds_case(const std::string& path) {
    // Probe the nearest component that has a letter: its other-case spelling either names the
    // same file (the file system folds case) or nothing (it does not).
    std::filesystem::path p(path_bytes(path));
    while (!p.empty() && p.has_filename()) {
        std::string name = p.filename().string();
        if (swap_ascii_case(name)) {
            return same_file(p.string(), (p.parent_path() / name).string());
        }
        p = p.parent_path();
    }
    return false;
}

std::optional<std::string> read_cache_file(const std::filesystem::path& file) {
    Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) > kMaxCacheFileBytes) {
        return std::nullopt;
    }
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return std::nullopt;
        }
        got += static_cast<std::size_t>(n);
    }
    return text;
}

bool write_cache_file(const std::filesystem::path& cache_dir, std::string_view sub,
                      std::string_view name, std::string_view content) {
    Fd root(open_cache_dir(cache_dir));
    if (!root) {
        return false;
    }
    Fd folder(open_folder_at(root.get(), std::string(sub).c_str()));
    if (!folder) {
        return false;
    }
    // Unique per process and call, so that concurrent writers never share a temporary file.
    static std::atomic<std::uint64_t> counter{0};
    const std::string temp = fmt::format(".{}.{}.{}.tmp", name, ::getpid(), counter++);
    Fd out(::openat(folder.get(), temp.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) {
        return false;
    }
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(out.get(), content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ::unlinkat(folder.get(), temp.c_str(), 0);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    // No fsync: a record lost or torn by a crash reads as no entry and is simply measured again.
    if (::renameat(folder.get(), temp.c_str(), folder.get(), std::string(name).c_str()) != 0) {
        ::unlinkat(folder.get(), temp.c_str(), 0);
        return false;
    }
    return true;
}

std::optional<std::filesystem::path> cache_home() {
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/') {
        return std::filesystem::path(xdg);
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        return std::filesystem::path(home) / ".cache";
    }
    return std::nullopt;
}

} // namespace kt_samples
