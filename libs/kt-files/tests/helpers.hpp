#pragma once
// Small fixtures of the file-transfer tests: a scratch folder, file contents, and digests from
// the b3sum tool, the independent reference for our BLAKE3.

#include "kt_files/blake3.hpp"
#include "kt_files/receive.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>
#ifdef _WIN32
#include <windows.h>
#endif

namespace kt_files_test {

// The path in the form that the system takes at any length: Windows' own calls stop at 260
// characters without the "\\?\" prefix, which the test's own readers and cleaning need too.
inline std::filesystem::path full_length(const std::filesystem::path& path) {
#ifdef _WIN32
    std::wstring text = std::filesystem::absolute(path).lexically_normal().native();
    std::ranges::replace(text, L'/', L'\\');
    return text.starts_with(LR"(\\)") ? path : std::filesystem::path(LR"(\\?\)" + text);
#else
    return path;
#endif
}

class TempDir {
public:
    // A name nobody holds yet: create_directory says false for one that exists.
    TempDir() {
        std::random_device random;
        do {
            path_ = std::filesystem::temp_directory_path() /
                    ("kt-files-" + std::to_string(random()) + std::to_string(random()));
        } while (!std::filesystem::create_directory(path_));
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(full_length(path_), ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed = 7) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> out(n);
    for (auto& b : out) {
        b = static_cast<std::uint8_t>(rng());
    }
    return out;
}

inline void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// Paths from and to UTF-8 text: the narrow forms of std::filesystem use the ANSI code page on
// Windows.
inline std::filesystem::path utf8_path(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}
inline std::string utf8_text(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// A symbolic link at `at` to `target`. Linux lets anyone make one; Windows asks for a privilege
// or developer mode (wine grants it), which a test cannot count on: where it is refused, the link
// case is skipped, said on the output, and false returned.
inline bool make_link(const std::filesystem::path& target, const std::filesystem::path& at,
                      bool directory = false) {
#ifdef _WIN32
    // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE, which mingw's headers lack.
    const DWORD flags = (directory ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | 0x2;
    if (CreateSymbolicLinkW(at.c_str(), target.c_str(), flags) != 0) {
        return true;
    }
    std::printf("skipped: no symbolic link can be made here (system error %lu)\n",
                static_cast<unsigned long>(GetLastError()));
    return false;
#else
    if (directory) {
        std::filesystem::create_directory_symlink(target, at);
    } else {
        std::filesystem::create_symlink(target, at);
    }
    return true;
#endif
}

inline std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string blake3_hex(const std::vector<std::uint8_t>& bytes) {
    kt_files::Blake3 h;
    h.update(bytes);
    return h.hex();
}

// The first word b3sum prints for the file: its digest.
inline std::string b3sum(const std::filesystem::path& path) {
#ifdef _WIN32
    const std::string cmd = "b3sum --no-names \"" + path.string() + "\"";
    FILE* pipe = ::_popen(cmd.c_str(), "r");
#else
    const std::string cmd = "b3sum --no-names '" + path.string() + "'";
    FILE* pipe = ::popen(cmd.c_str(), "r");
#endif
    if (pipe == nullptr) {
        return {};
    }
    char buf[128] = {};
    std::string out;
    if (std::fgets(buf, sizeof buf, pipe) != nullptr) {
        out = buf;
    }
#ifdef _WIN32
    ::_pclose(pipe);
#else
    ::pclose(pipe);
#endif
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) {
        out.pop_back();
    }
    return out;
}

inline bool have_tool(const char* name) {
#ifdef _WIN32
    const char* path = std::getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "";
    while (!dirs.empty()) {
        const auto end = dirs.find(';');
        const std::filesystem::path dir(std::string(dirs.substr(0, end)));
        std::error_code ec;
        if (!dir.empty() && std::filesystem::exists(dir / (std::string(name) + ".exe"), ec)) {
            return true;
        }
        dirs = end == std::string_view::npos ? std::string_view{} : dirs.substr(end + 1);
    }
    return false;
#else
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
#endif
}

} // namespace kt_files_test

#ifndef _WIN32
#include <sys/mount.h>
#endif

namespace kt_files_test {

// A small tmpfs mounted by the test (tests run as root), for a full disk, a read-only inbox or a
// second file system. ok() is false when mounting is not permitted here, and always on Windows,
// which has no tmpfs.
#ifdef _WIN32
class TmpfsMount {
public:
    TmpfsMount(const std::filesystem::path&, const std::string&) {}
    bool ok() const { return false; }
    bool remount_read_only() { return false; }
};
#else
class TmpfsMount {
public:
    TmpfsMount(const std::filesystem::path& at, const std::string& options) : at_(at) {
        std::filesystem::create_directories(at);
        ok_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~TmpfsMount() {
        if (ok_) {
            ::umount2(at_.c_str(), MNT_DETACH);
        }
    }
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;
    bool ok() const { return ok_; }
    bool remount_read_only() {
        return ::mount("tmpfs", at_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }

private:
    std::filesystem::path at_;
    bool ok_ = false;
};
#endif

// A chunk as the host session takes it, with the file worker's jobs run on this thread: the
// transfer's outcome when this chunk ended it.
inline std::optional<kt_files::TransferOutcome> receive(kt_files::Inbox& inbox, std::uint32_t guest,
                                                        const kt_files::FileChunk& chunk) {
    if (auto failed = kt_files::receive_chunk(inbox, guest, chunk)) {
        return failed;
    }
    for (auto& reply : kt_files::run_file_jobs_here(inbox)) {
        const auto* ended = std::get_if<kt_files::Ended>(&reply.decision);
        if (ended != nullptr && reply.guest == guest && reply.id == chunk.id) {
            return ended->outcome;
        }
    }
    return std::nullopt;
}

} // namespace kt_files_test
