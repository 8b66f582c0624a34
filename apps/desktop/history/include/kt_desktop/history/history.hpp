#pragma once
// The history of recent sessions joined as a guest and of guests seen while hosting, newest
// first, at most 20 of each, kept in "history.json" in the application data folder. It is fed
// by every session state change and rewritten after each change it records.

#include "kt_desktop/command/command_error.hpp"
#include "kt_desktop/session_state/session_state.hpp"
#include "kt_desktop/settings/file.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kt_desktop::history {

using command::CommandError;

inline constexpr std::size_t kMaxEntries = 20;

struct RecentSession {
    std::string code;
    std::optional<std::string> host_name;
    std::optional<std::string> daw;
    std::uint64_t at = 0; // Unix milliseconds

    friend bool operator==(const RecentSession&, const RecentSession&) = default;
};

struct RecentGuest {
    std::string name; // trimmed, never empty
    std::uint64_t at = 0;

    friend bool operator==(const RecentGuest&, const RecentGuest&) = default;
};

struct History {
    std::vector<RecentSession> sessions;
    std::vector<RecentGuest> guests;

    friend bool operator==(const History&, const History&) = default;
};

// The names already recorded in the host session in progress (trimmed and lower-cased).
struct SeenGuests {
    std::optional<std::string> session_code;
    std::set<std::string, std::less<>> names;
};

using IoError = settings::IoError;

class HistoryStore {
public:
    HistoryStore(std::filesystem::path folder, History history)
        : folder_(std::move(folder)), history_(std::move(history)) {}

    const std::filesystem::path& folder() const { return folder_; }

private:
    friend std::expected<void, IoError> clear(HistoryStore& store);
    friend History respond(HistoryStore& store);
    friend void on_session_event(HistoryStore& store, const session::SessionState& state,
                                 std::uint64_t at);

    const std::filesystem::path folder_;
    // When both are held, `seen_mutex_` is taken first.
    std::mutex history_mutex_;
    History history_;
    std::mutex seen_mutex_;
    SeenGuests seen_;
};

// Trimmed of Unicode white space and lower-cased, the two texts are equal.
bool same_name(std::string_view a, std::string_view b);

// The store for a folder: the history loaded from it, no guests seen yet. Writes nothing.
std::shared_ptr<HistoryStore> init(const std::filesystem::path& folder);

// Never fails and never writes: a missing, unreadable or malformed file gives the empty history.
// What is read is rebuilt through the recording rules, so duplicates and excess entries go.
History load(const std::filesystem::path& folder);
// The text of a history file, rebuilt as `load` does; nullopt when it cannot be read as a whole.
std::optional<History> read_history_text(std::string_view text);
// Writes "history.json.tmp", makes it durable, renames it over "history.json".
std::expected<void, IoError> save(const History& history, const std::filesystem::path& folder);

void record_session(History& history, RecentSession entry);
void record_guest(History& history, std::string_view name, std::uint64_t at);
void clear_lists(History& history);

// Empties both lists and saves; the lists stay empty in memory when the save fails.
std::expected<void, IoError> clear(HistoryStore& store);
History respond(HistoryStore& store);

// The observer of every session state: a connected guest's session and each new guest name of
// a host session are recorded and saved. Failures are logged, never returned.
void on_session_event(HistoryStore& store, const session::SessionState& state);
void on_session_event(HistoryStore& store, const session::SessionState& state, std::uint64_t at);

// The wall clock in Unix milliseconds; 0 before 1970.
std::uint64_t now_unix_ms();

// The file form (two-space indentation) and the compact form of the answers.
std::string to_pretty_text(const History& history);
std::string to_compact_text(const History& history);

// The answer of `history_get` / `history_clear`: the compact text, or the error unchanged.
std::expected<std::string, CommandError>
write_response(const std::expected<History, CommandError>& result);

} // namespace kt_desktop::history
