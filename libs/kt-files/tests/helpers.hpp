#pragma once
// Small fixtures of the file-transfer tests: a scratch folder, file contents, and digests from
// the b3sum tool, the independent reference for our BLAKE3.

#include "kt_files/blake3.hpp"
#include "kt_files/receive.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace kt_files_test {

class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "kt-files-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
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
    const std::string cmd = "b3sum --no-names '" + path.string() + "'";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (pipe == nullptr) {
        return {};
    }
    char buf[128] = {};
    std::string out;
    if (std::fgets(buf, sizeof buf, pipe) != nullptr) {
        out = buf;
    }
    ::pclose(pipe);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) {
        out.pop_back();
    }
    return out;
}

inline bool have_tool(const char* name) {
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

} // namespace kt_files_test

#include <sys/mount.h>

namespace kt_files_test {

// A small tmpfs mounted by the test (tests run as root), for a full disk, a read-only inbox or a
// second file system. ok() is false when mounting is not permitted here.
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
