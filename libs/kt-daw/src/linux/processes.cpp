#include "kt_daw/process.hpp"
#include "kt_daw/protocol.hpp"

#include <charconv>
#include <cstdio>
#include <dirent.h>
#include <string>

namespace kt_daw {

namespace {

std::string read_small(const std::string& path) {
    std::string text;
    std::FILE* f = std::fopen(path.c_str(), "re");
    if (!f) {
        return text;
    }
    char buf[4096];
    std::size_t n = 0;
    // A command line longer than this names its program in the first bytes anyway.
    while (text.size() < 16384 && (n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        text.append(buf, n);
    }
    std::fclose(f);
    return text;
}

// The parent from /proc/<pid>/stat: the fourth field, counted after the command name's closing
// parenthesis (the name itself may hold blanks and parentheses).
std::optional<std::uint32_t> parent_of(const std::string& stat) {
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) {
        return std::nullopt;
    }
    const char* p = stat.data() + close + 4; // ") S "
    std::uint32_t ppid = 0;
    auto [end, ec] = std::from_chars(p, stat.data() + stat.size(), ppid);
    if (ec != std::errc()) {
        return std::nullopt;
    }
    return ppid;
}

} // namespace

std::vector<ProcessEntry> snapshot_processes() {
    std::vector<ProcessEntry> out;
    DIR* dir = opendir("/proc");
    if (!dir) {
        return out;
    }
    while (const dirent* e = readdir(dir)) {
        std::uint32_t pid = 0;
        const std::string_view name = e->d_name;
        auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (ec != std::errc() || end != name.data() + name.size()) {
            continue;
        }
        const std::string base = "/proc/" + std::string(name);
        // A process that ended between the listing and these reads is left out.
        const auto ppid = parent_of(read_small(base + "/stat"));
        if (!ppid) {
            continue;
        }
        out.push_back(
            {pid, *ppid,
             lossy_utf8(exe_name_from(read_small(base + "/cmdline"), read_small(base + "/comm")))});
    }
    closedir(dir);
    return out;
}

} // namespace kt_daw
