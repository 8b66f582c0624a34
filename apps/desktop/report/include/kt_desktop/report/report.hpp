#pragma once
// The diagnostics report: a zip of the machine's and the program's description, the last
// session's summary and the newest part of the log files, every text masked by `redact`. The
// writing runs on a blocking thread; the last-session slot is shared by the session-state sink
// and the exports (its lock is held only for a copy).

#include "kt_desktop/checks/system_check.hpp"
#include "kt_desktop/report/redact.hpp"
#include "kt_desktop/session_state/session_state.hpp"
#include "kt_desktop/settings/record.hpp"
#include "kt_json/value.hpp"

#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kt_desktop::report {

// All log entries of one report together, counted in bytes as read from disk.
inline constexpr std::uint64_t kLogBudget = 8 * 1024 * 1024;

struct MidiPortNames {
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
};

// The running kernel and machine as "os" describes them.
struct OsInfo {
    std::string arch;
    std::uint64_t cpus = 0;
    std::string version;
};
OsInfo os_info();

// What a report gathers beyond the settings and the account: each call may be slow and runs on
// the writing thread; a missing one gives an empty part.
struct ReportSources {
    std::string version;
    std::function<checks::SystemCheck()> system_check;
    std::function<MidiPortNames()> midi_ports;
    std::function<std::vector<std::filesystem::path>()> log_files;
};

kt_json::Value settings_snapshot(const settings::Settings& settings,
                                 const std::vector<Redaction>& redactions);
kt_json::Value diagnostics_document(std::string_view version, kt_json::Value settings_snapshot,
                                    const checks::SystemCheck& check, const MidiPortNames& midi,
                                    const OsInfo& os);

// The summary of a host or guest session (no codes, names, identifiers or file names); nothing
// for the idle state.
std::optional<kt_json::Value> session_summary(const session::SessionState& state);
// Keeps the summary of every host or guest state; an idle state leaves the last one in place.
void remember_session(const session::SessionState& state);
std::optional<kt_json::Value> last_session();

// "kestrune-rapport-YYYY-MM-DD-HHMM.zip" for a local time.
std::string default_report_name(const std::tm& local);
// The chosen path, given the extension "zip" when its name has none.
std::filesystem::path with_report_extension(std::filesystem::path chosen);
// The destination with its extension replaced by "zip.part".
std::filesystem::path report_temp_path(const std::filesystem::path& destination);

// Writes the archive through its "zip.part" name, which is removed again when writing fails
// (it may hold unmasked parts of an unfinished entry's data). The error is the system's or the
// zip writer's text.
std::expected<void, std::string>
write_report_zip(const std::filesystem::path& destination, const std::vector<Redaction>& redactions,
                 const kt_json::Value& diagnostics, const std::optional<kt_json::Value>& session,
                 const std::vector<std::filesystem::path>& log_files);

// Gathers everything and writes the archive.
std::expected<void, std::string> write_report(const settings::Settings& settings,
                                              const std::vector<std::string>& account_texts,
                                              const std::filesystem::path& destination,
                                              const ReportSources& sources);

} // namespace kt_desktop::report
