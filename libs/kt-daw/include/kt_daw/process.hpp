#pragma once
// Which running processes are the DAW: the executable-name rules, the DAW process set that the
// region thread tracks, and the DAW's main process with its descendants (what the audio
// capture's loopback fallback records). Pure functions over a process snapshot, plus the snapshot
// of this machine; no thread of their own, callable from any thread.

#include "kt_daw/protocol.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kt_daw {

struct ProcessEntry {
    std::uint32_t pid = 0;
    std::uint32_t parent_pid = 0;
    std::string exe_name; // the executable's file name, without a path
};

// A DAW the host recognises: its kind (`Other` for the DAWs no script of ours speaks for) and
// the name users know it by.
struct KnownDaw {
    DawKind kind = DawKind::Other;
    std::string_view name;
    friend bool operator==(const KnownDaw&, const KnownDaw&) = default;
};

// Both match after ASCII lower-casing, from one table of every DAW the host knows.
std::optional<KnownDaw> known_daw_from_exe(std::string_view exe_name);
// Either part of a window's WM_CLASS.
std::optional<KnownDaw> known_daw_from_window_class(std::string_view wm_class);
std::optional<DawKind> daw_kind_from_exe(std::string_view exe_name);
bool is_plugin_host_process(std::string_view exe_name);

// Every DAW and plug-in-host executable, and their descendants whose names mark them as plug-in
// processes, at any depth; never `self_pid`.
std::set<std::uint32_t> collect_daw_processes(const std::vector<ProcessEntry>& processes,
                                              std::uint32_t self_pid);

struct DawProcessTree {
    std::vector<std::uint32_t> pids; // the main process first, then its descendants breadth first
    std::uint32_t main_pid = 0;
    DawKind kind = DawKind::Other;

    friend bool operator==(const DawProcessTree&, const DawProcessTree&) = default;
};

std::optional<DawProcessTree> find_daw_process(const std::vector<ProcessEntry>& processes);

// The processes of this machine, from /proc. An entry's name is the file name of its first
// argument (either slash ends a directory: programs run through a Windows compatibility layer
// keep their Windows path there), or the kernel's command name when it has none.
std::vector<ProcessEntry> snapshot_processes();
// The file name that snapshot_processes() gives a process with this command line (NUL-separated
// arguments) and kernel command name.
std::string exe_name_from(std::string_view cmdline, std::string_view comm);

std::optional<DawProcessTree> find_daw_process_now();
// The DAW locator of the audio capture: the DAW's process family, its main process and its kind,
// from a fresh snapshot on every call.
std::optional<DawProcessTree> find_daw_window_now();

} // namespace kt_daw
