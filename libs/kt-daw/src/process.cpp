/*
 * Recognises DAW and plugin host processes by name and works out which processes belong together.
 * Names are lower-cased and tried against one table, with separate entries for executables and
 * window classes. Two searches over a process list build on that lookup: collect_daw_processes
 * gathers a set filtered by name, while find_daw_process picks one main DAW and returns it with
 * its descendants. Both take the list as an argument and keep no state between calls;
 * find_daw_process_now feeds the second a fresh snapshot.
 */
#include "kt_daw/process.hpp"

#include "kt_core/text.hpp"

#include <algorithm>
#include <map>
#include <unordered_map>

namespace kt_daw {

namespace {

// Plain substring search, so `name` must already be lower case like the words passed in.
bool has_any(std::string_view name, std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view w) { return name.find(w) != std::string_view::npos; });
}

enum class Seen : std::uint8_t { Executable, WindowClass };
enum class Match : std::uint8_t { Exact, Prefix };

struct DawName {
    Seen seen;
    Match match;
    std::string_view text; // lower case
    KnownDaw daw;
};

constexpr KnownDaw kBitwig{DawKind::Bitwig, "Bitwig Studio"};
constexpr KnownDaw kLive{DawKind::AbletonLive, "Ableton Live"};
constexpr KnownDaw kFl{DawKind::FlStudio, "FL Studio"};
// The DAWs built for Linux have no bridge script of ours: their kind is `Other`.
constexpr KnownDaw kArdour{DawKind::Other, "Ardour"};
constexpr KnownDaw kMixbus{DawKind::Other, "Mixbus"};
constexpr KnownDaw kReaper{DawKind::Other, "REAPER"};
constexpr KnownDaw kQtractor{DawKind::Other, "Qtractor"};
constexpr KnownDaw kLmms{DawKind::Other, "LMMS"};
constexpr KnownDaw kRenoise{DawKind::Other, "Renoise"};
constexpr KnownDaw kZrythm{DawKind::Other, "Zrythm"};
constexpr KnownDaw kRosegarden{DawKind::Other, "Rosegarden"};

// Every DAW the host recognises, in the order they are tried. Executables are file names as the
// process list gives them: the Windows ones also match programs run through a compatibility
// layer. Window classes (WM_CLASS, either part) find a DAW whose process is out of sight, as in
// a sandbox with process ids of its own.
constexpr DawName kDawNames[] = {
    {Seen::Executable, Match::Prefix, "bitwig", kBitwig},
    {Seen::Executable, Match::Prefix, "ableton live", kLive},
    {Seen::Executable, Match::Exact, "live.exe", kLive},
    {Seen::Executable, Match::Exact, "fl.exe", kFl},
    {Seen::Executable, Match::Exact, "fl64.exe", kFl},
    {Seen::Executable, Match::Exact, "fl studio.exe", kFl},
    {Seen::Executable, Match::Prefix, "ilbridge", kFl},
    // Ardour's launcher ("ardour8") starts the versioned program ("ardour-8.4.0").
    {Seen::Executable, Match::Prefix, "ardour", kArdour},
    {Seen::Executable, Match::Prefix, "mixbus", kMixbus},
    {Seen::Executable, Match::Exact, "reaper", kReaper},
    {Seen::Executable, Match::Exact, "qtractor", kQtractor},
    {Seen::Executable, Match::Exact, "lmms", kLmms},
    {Seen::Executable, Match::Prefix, "renoise", kRenoise},
    {Seen::Executable, Match::Prefix, "zrythm", kZrythm},
    {Seen::Executable, Match::Exact, "rosegarden", kRosegarden},
    {Seen::WindowClass, Match::Prefix, "bitwig", kBitwig},
    {Seen::WindowClass, Match::Prefix, "ableton live", kLive},
    {Seen::WindowClass, Match::Exact, "fl64.exe", kFl},
    {Seen::WindowClass, Match::Exact, "fl.exe", kFl},
    {Seen::WindowClass, Match::Prefix, "ardour", kArdour},
    {Seen::WindowClass, Match::Prefix, "mixbus", kMixbus},
    {Seen::WindowClass, Match::Exact, "reaper", kReaper},
    {Seen::WindowClass, Match::Exact, "qtractor", kQtractor},
    {Seen::WindowClass, Match::Exact, "lmms", kLmms},
    {Seen::WindowClass, Match::Prefix, "renoise", kRenoise},
    {Seen::WindowClass, Match::Prefix, "zrythm", kZrythm},
    {Seen::WindowClass, Match::Exact, "rosegarden", kRosegarden},
};

// The first matching entry wins. Only `name` is lower-cased here, so a table text with a capital
// could not match. "FL64.exe" becomes "fl64.exe" and matches exactly, "ardour-8.4.0" matches by
// prefix, and an empty name matches nothing.
std::optional<KnownDaw> look_up(Seen seen, std::string_view name) {
    const std::string n = kt_core::ascii_lower(name);
    for (const DawName& d : kDawNames) {
        if (d.seen != seen) {
            continue;
        }
        if (d.match == Match::Exact ? n == d.text : n.starts_with(d.text)) {
            return d.daw;
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<KnownDaw> known_daw_from_exe(std::string_view exe_name) {
    return look_up(Seen::Executable, exe_name);
}

std::optional<KnownDaw> known_daw_from_window_class(std::string_view wm_class) {
    // Reverse-domain classes ("com.bitwig.BitwigStudio") name the program in their last part.
    if (auto daw = look_up(Seen::WindowClass, wm_class)) {
        return daw;
    }
    // "com.bitwig.BitwigStudio" fails as a whole because it starts with "com."; the part after the
    // last dot, "BitwigStudio", then matches the prefix "bitwig". A trailing dot leaves no part to
    // try, and in a name ending in ".exe" the last part is just the extension.
    const std::size_t dot = wm_class.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == wm_class.size() || wm_class.ends_with(".exe")) {
        return std::nullopt;
    }
    return look_up(Seen::WindowClass, wm_class.substr(dot + 1));
}

// DAWs without a kind of their own still yield a value, DawKind::Other, so the searches below can
// test the optional alone to ask whether a process is a DAW.
std::optional<DawKind> daw_kind_from_exe(std::string_view exe_name) {
    const auto daw = known_daw_from_exe(exe_name);
    return daw ? std::optional(daw->kind) : std::nullopt;
}

// Overlaps with the DAW table on purpose of neither test: "ilbridge" and "bitwigpluginhost" also
// pass as DAW executables by prefix. find_daw_process uses this function to rank such helpers
// behind a real main program.
bool is_plugin_host_process(std::string_view exe_name) {
    const std::string n = kt_core::ascii_lower(exe_name);
    return n.starts_with("bitwigpluginhost") || n.starts_with("ilbridge") ||
           has_any(n, {"pluginhost", "plugin host", "jbridge", "vstbridge", "bitbridge"});
}

std::set<std::uint32_t> collect_daw_processes(const std::vector<ProcessEntry>& processes,
                                              std::uint32_t self_pid) {
    std::set<std::uint32_t> set;
    // Pid 0 and the caller's own process stay out of the set, so children cannot join through them
    // either.
    auto eligible = [&](const ProcessEntry& p) { return p.pid != 0 && p.pid != self_pid; };
    for (const ProcessEntry& p : processes) {
        if (eligible(p) && (daw_kind_from_exe(p.exe_name) || is_plugin_host_process(p.exe_name))) {
            set.insert(p.pid);
        }
    }
    if (set.empty()) {
        return set;
    }
    // The list need not name parents before children, so passes repeat until one adds nothing.
    // With DAW 100, a "sandbox" 300 under 200 listed first and a "vst-bridge" 200 under 100, the
    // first pass adds 200 and the second adds 300. A child whose name has none of the words stays
    // out, and its own children are then not reached through it. The loop ends because the set
    // only grows and each pid enters once.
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
        // If a pid occurs twice, emplace keeps the first entry.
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
        // Several processes of one DAW climb to the same ancestor, which is entered once.
        const bool known = std::any_of(candidates.begin(), candidates.end(),
                                       [&](const Candidate& c) { return c.pid == current->pid; });
        if (known) {
            continue;
        }
        const bool secondary =
            is_plugin_host_process(current->exe_name) ||
            kt_core::ascii_lower(current->exe_name).find("audioengine") != std::string::npos;
        // The dereference holds because `current` is either `p`, checked at the top of the loop,
        // or an ancestor that passed the same check during the climb.
        candidates.push_back({current->pid, *daw_kind_from_exe(current->exe_name), secondary});
    }
    if (candidates.empty()) {
        return std::nullopt;
    }
    // Helpers and audio engines go to the back, so one of them becomes the main process only when
    // no other candidate exists. The stable sort keeps process list order within each group, which
    // decides between two DAWs running at once.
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
    // Breadth-first walk in which tree.pids is both the result and the queue. It is indexed, since
    // push_back may reallocate and would invalidate iterators. Descendants are taken whatever
    // their names, and `visited` stops a parent cycle from adding a pid twice.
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

// Arguments in `cmdline` are separated by NUL, so the first one ends there, or at the end of the
// text if there is none. Both slash kinds count as separators: "Z:\apps\FL64.exe" gives
// "FL64.exe". When nothing is left, as with an empty command line, `comm` is used without its
// trailing newlines.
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
