#pragma once
// The system check's queries on this machine: /proc through the DAW locator, the Vido section,
// the per-user and all-users plug-in folders, an X11 capture with an encoder, the audio server's
// outputs and the X screen's monitors. Kept apart from the rows so that what only formats them
// (the report) does not link the engines.

#include "kt_desktop/checks/system_check.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kt_desktop::checks {

// The executable names of the processes running on this machine (/proc).
std::vector<std::string> machine_process_names();

// `process_names` is where the DAW is looked for: this machine's processes in the program, a
// list of the test's own in tests, which must not depend on what else runs beside them.
SystemProbes
system_probes(std::function<std::vector<std::string>()> process_names = machine_process_names);

// The display name of the first process, in list order, that is a supported DAW.
std::optional<std::string> daw_from_processes(const std::vector<std::string>& names);

// The Vido bundle paths searched, in order: per user (~/.vst3, ~/.clap), then for all users
// (/usr/lib/vst3, /usr/lib/clap).
std::vector<std::filesystem::path> link_plugin_candidates(const char* home);

} // namespace kt_desktop::checks
