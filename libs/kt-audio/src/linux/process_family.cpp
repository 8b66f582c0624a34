/*
 * Reads process ids, parents and states from /proc and works out which processes descend from a
 * given root. read_process_parents supplies the pairs that process_family walks, and
 * parent_in_stat does the parsing on plain text. Processes come and go during a scan, so an
 * unreadable or incomplete entry is left out rather than reported.
 */
#include "linux/process_family.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kt_audio {

// With root 10 and the pairs (11,10), (12,11), (13,1) the result is 10, 11, 12. The root is
// included even when the listing does not mention it.
std::vector<std::uint32_t>
process_family(std::uint32_t root,
               std::span<const std::pair<std::uint32_t, std::uint32_t>> parents) {
    std::vector<std::uint32_t> family{root};
    // Breadth first over the family found so far; a pid is taken once, so a loop in a
    // malformed listing ends.
    for (std::size_t next = 0; next < family.size(); ++next) {
        for (const auto& [pid, parent] : parents) {
            if (parent == family[next] &&
                std::find(family.begin(), family.end(), pid) == family.end()) {
                family.push_back(pid);
            }
        }
    }
    return family;
}

std::optional<std::uint32_t> parent_in_stat(std::string_view stat) {
    // The last parenthesis ends the name whatever the name contains: in "42 (a) b) S 7 0" the rest
    // is " S 7 0", which yields 7.
    const auto close = stat.rfind(')');
    if (close == std::string_view::npos) {
        return std::nullopt;
    }
    // ") S 1234 ...": the state, then the parent.
    std::string_view rest = stat.substr(close + 1);
    const auto state = rest.find_first_not_of(' ');
    if (state == std::string_view::npos) {
        return std::nullopt;
    }
    rest = rest.substr(state);
    const auto space = rest.find(' ');
    if (space == std::string_view::npos) {
        return std::nullopt;
    }
    rest = rest.substr(space + 1);
    std::uint32_t parent = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), parent);
    // The number must end at a space or at the end of the text; the end is checked first so that
    // nothing past it is read.
    if (error != std::errc() || (end != rest.data() + rest.size() && *end != ' ')) {
        return std::nullopt;
    }
    return parent;
}

namespace {

// The text can come back empty if the process ends between the open and the read; both callers
// then find no closing parenthesis.
std::optional<std::string> read_stat(const std::filesystem::path& path) {
    std::ifstream file(path);
    if (!file) {
        return std::nullopt;
    }
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

} // namespace

bool process_running(std::uint32_t pid) {
    const auto stat = read_stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) {
        return false;
    }
    const auto close = stat->rfind(')');
    // The state letter stands two places after the parenthesis, as in ") Z"; Z is a zombie and X a
    // dead process.
    return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z' &&
           (*stat)[close + 2] != 'X';
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> read_process_parents() {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        std::uint32_t pid = 0;
        const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
        // Only names that are numbers throughout are processes; entries such as "self" or
        // "meminfo" are skipped.
        if (error != std::errc() || end != name.data() + name.size()) {
            continue;
        }
        // A process may end between the listing and the read: it is simply left out.
        const auto text = read_stat(entry.path() / "stat");
        if (!text) {
            continue;
        }
        if (auto parent = parent_in_stat(*text)) {
            out.emplace_back(pid, *parent);
        }
    }
    return out;
}

} // namespace kt_audio
