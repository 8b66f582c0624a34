#include "kt_daw/process.hpp"

#include "kt_core/text.hpp"

#include <algorithm>
#include <map>
#include <unordered_map>

namespace kt_daw {

namespace {

bool has_any(std::string_view name, std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view w) { return name.find(w) != std::string_view::npos; });
}

} // namespace

std::optional<DawKind> daw_kind_from_exe(std::string_view exe_name) {
    const std::string n = kt_core::ascii_lower(exe_name);
    if (n.starts_with("bitwig")) {
        return DawKind::Bitwig;
    }
    if (n.starts_with("ableton live") || n == "live.exe") {
        return DawKind::AbletonLive;
    }
    if (n == "fl.exe" || n == "fl64.exe" || n == "fl studio.exe" || n.starts_with("ilbridge")) {
        return DawKind::FlStudio;
    }
    return std::nullopt;
}

bool is_plugin_host_process(std::string_view exe_name) {
    const std::string n = kt_core::ascii_lower(exe_name);
    return n.starts_with("bitwigpluginhost") || n.starts_with("ilbridge") ||
           has_any(n, {"pluginhost", "plugin host", "jbridge", "vstbridge", "bitbridge"});
}

std::set<std::uint32_t> collect_daw_processes(const std::vector<ProcessEntry>& processes,
                                              std::uint32_t self_pid) {
    std::set<std::uint32_t> set;
    auto eligible = [&](const ProcessEntry& p) { return p.pid != 0 && p.pid != self_pid; };
    for (const ProcessEntry& p : processes) {
        if (eligible(p) && (daw_kind_from_exe(p.exe_name) || is_plugin_host_process(p.exe_name))) {
            set.insert(p.pid);
        }
    }
    if (set.empty()) {
        return set;
    }
    bool added = true;
    while (added) {
        added = false;
        for (const ProcessEntry& p : processes) {
            if (eligible(p) && !set.contains(p.pid) && set.contains(p.parent_pid) &&
                has_any(kt_core::ascii_lower(p.exe_name),
                        {"plugin", "bridge", "vst", "sandbox", "host", "clap"})) {
                set.insert(p.pid);
                added = true;
            }
        }
    }
    return set;
}

std::optional<DawProcessTree> find_daw_process(const std::vector<ProcessEntry>& processes) {
    std::unordered_map<std::uint32_t, const ProcessEntry*> by_pid;
    for (const ProcessEntry& p : processes) {
        by_pid.emplace(p.pid, &p);
    }
    struct Candidate {
        std::uint32_t pid;
        DawKind kind;
        bool secondary;
    };
    std::vector<Candidate> candidates;
    for (const ProcessEntry& p : processes) {
        if (!daw_kind_from_exe(p.exe_name)) {
            continue;
        }
        // Climb to the highest ancestor that is still a DAW executable; a parent cycle ends it.
        const ProcessEntry* current = &p;
        std::set<std::uint32_t> visited;
        while (visited.insert(current->pid).second) {
            const std::uint32_t parent = current->parent_pid;
            if (parent == 0 || parent == current->pid) {
                break;
            }
            auto it = by_pid.find(parent);
            if (it == by_pid.end() || !daw_kind_from_exe(it->second->exe_name)) {
                break;
            }
            current = it->second;
        }
        const bool known = std::any_of(candidates.begin(), candidates.end(),
                                       [&](const Candidate& c) { return c.pid == current->pid; });
        if (known) {
            continue;
        }
        const bool secondary =
            is_plugin_host_process(current->exe_name) ||
            kt_core::ascii_lower(current->exe_name).find("audioengine") != std::string::npos;
        candidates.push_back({current->pid, *daw_kind_from_exe(current->exe_name), secondary});
    }
    if (candidates.empty()) {
        return std::nullopt;
    }
    std::stable_sort(
        candidates.begin(), candidates.end(),
        [](const Candidate& a, const Candidate& b) { return !a.secondary && b.secondary; });
    const Candidate& main = candidates.front();

    std::map<std::uint32_t, std::vector<std::uint32_t>> children;
    for (const ProcessEntry& p : processes) {
        if (p.pid != p.parent_pid) {
            children[p.parent_pid].push_back(p.pid);
        }
    }
    DawProcessTree tree{{main.pid}, main.pid, main.kind};
    std::set<std::uint32_t> visited{main.pid};
    for (std::size_t i = 0; i < tree.pids.size(); ++i) {
        auto it = children.find(tree.pids[i]);
        if (it == children.end()) {
            continue;
        }
        for (std::uint32_t child : it->second) {
            if (visited.insert(child).second) {
                tree.pids.push_back(child);
            }
        }
    }
    return tree;
}

std::optional<DawProcessTree> find_daw_process_now() {
    return find_daw_process(snapshot_processes());
}

std::optional<DawProcessTree> find_daw_window_now() {
    return find_daw_process_now();
}

std::string exe_name_from(std::string_view cmdline, std::string_view comm) {
    std::string_view first = cmdline.substr(0, cmdline.find('\0'));
    const std::size_t cut = first.find_last_of("/\\");
    if (cut != std::string_view::npos) {
        first.remove_prefix(cut + 1);
    }
    if (!first.empty()) {
        return std::string(first);
    }
    while (!comm.empty() && comm.back() == '\n') {
        comm.remove_suffix(1);
    }
    return std::string(comm);
}

} // namespace kt_daw
