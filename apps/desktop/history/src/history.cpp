/*
 * Keeps two bounded lists, newest first: sessions joined as a guest and guests seen while hosting.
 * Session events enter through on_session_event, which picks an observer by the kind of state; the
 * observer updates the lists in memory and then saves the whole history. history_mutex_ guards the
 * lists and also serialises the saves, while seen_mutex_ guards the names already recorded for the
 * current hosted session. Where both are needed, seen_mutex_ is taken first. Failed saves from
 * events are just logged, but clear hands its error back.
 */
#include "kt_desktop/history/history.hpp"

#include "kt_core/log.hpp"
#include "kt_core/text.hpp"
#include "kt_desktop/unicode_text.hpp"
#include "kt_json/writer.hpp"

#include <algorithm>
#include <ctime>

namespace kt_desktop::history {

namespace {

// For comparison only; entries keep the spelling they were recorded with.
std::string name_key(std::string_view name) {
    return unicode_lower(kt_core::trim_white_space(name));
}

void keep_first(auto& list) {
    if (list.size() > kMaxEntries) {
        // New entries go in at the front, so cutting the tail drops the oldest.
        list.resize(kMaxEntries);
    }
}

void log_failed_save(const IoError& e) {
    KT_LOG_WARN("kestrune_lib::history", "history: {}", e.display());
}

// The key names must match those the file reader looks up. An absent host name or DAW is written
// as null, so each entry has the same keys.
void write_history(kt_json::Writer& w, const History& h) {
    w.begin_object();
    w.key("sessions");
    w.begin_array();
    for (const RecentSession& s : h.sessions) {
        w.begin_object();
        w.key("code");
        w.string(s.code);
        w.key("hostName");
        s.host_name ? w.string(*s.host_name) : w.null();
        w.key("daw");
        s.daw ? w.string(*s.daw) : w.null();
        w.key("at");
        w.uint(s.at);
        w.end_object();
    }
    w.end_array();
    w.key("guests");
    w.begin_array();
    for (const RecentGuest& g : h.guests) {
        w.begin_object();
        w.key("name");
        w.string(g.name);
        w.key("at");
        w.uint(g.at);
        w.end_object();
    }
    w.end_array();
    w.end_object();
}

void observe_host(HistoryStore& store, const session::HostSessionState& host, std::uint64_t at,
                  std::mutex& seen_mutex, SeenGuests& seen, std::mutex& history_mutex,
                  History& history) {
    bool changed = false;
    {
        const std::lock_guard seen_lock(seen_mutex);
        // Names count as seen per session code, so a new code lets the same guests be recorded
        // again.
        if (seen.session_code != host.code) {
            seen.session_code = host.code;
            seen.names.clear();
        }
        const std::lock_guard history_lock(history_mutex);
        for (const session::GuestRow& g : host.guests) {
            std::string key = name_key(g.name);
            // A blank name has an empty key and is skipped before it can mark the history as
            // changed.
            if (key.empty() || seen.names.contains(key)) {
                continue;
            }
            seen.names.insert(std::move(key));
            record_guest(history, g.name, at);
            changed = true;
        }
    }
    // Repeated states with no new guest cost no disk write.
    if (!changed) {
        return;
    }
    // The lock was released in between, so this saves the history as it is now, perhaps with
    // another thread's entries as well. Holding it during the save keeps two writers off the
    // shared temporary file.
    const std::lock_guard history_lock(history_mutex);
    if (auto saved = save(history, store.folder()); !saved) {
        log_failed_save(saved.error());
    }
}

void observe_guest(HistoryStore& store, const session::GuestSessionState& guest, std::uint64_t at,
                   std::mutex& history_mutex, History& history) {
    if (guest.status != session::GuestStatus::connected) {
        return;
    }
    {
        const std::lock_guard lock(history_mutex);
        if (!history.sessions.empty()) {
            // A reference into the list, valid only under this lock and until record_session
            // changes it.
            const RecentSession& newest = history.sessions.front();
            if (newest.code == guest.code && newest.host_name == guest.host_name &&
                newest.daw == guest.daw) {
                // Without this return, each repeated connected state would renew the time and
                // rewrite the file.
                return;
            }
        }
        record_session(history, {guest.code, guest.host_name, guest.daw, at});
    }
    const std::lock_guard lock(history_mutex);
    if (auto saved = save(history, store.folder()); !saved) {
        log_failed_save(saved.error());
    }
}

} // namespace

bool same_name(std::string_view a, std::string_view b) {
    return name_key(a) == name_key(b);
}

void record_session(History& h, RecentSession entry) {
    // Removing comes before inserting, or the new entry would match itself. Two absent host names
    // do not match, but two blank ones do, since both have the empty key.
    std::erase_if(h.sessions, [&](const RecentSession& e) {
        return e.code == entry.code ||
               (e.host_name && entry.host_name && same_name(*e.host_name, *entry.host_name));
    });
    h.sessions.insert(h.sessions.begin(), std::move(entry));
    keep_first(h.sessions);
}

void record_guest(History& h, std::string_view name, std::uint64_t at) {
    const std::string_view trimmed = kt_core::trim_white_space(name);
    if (trimmed.empty()) {
        return;
    }
    // `trimmed` is still a view here and is copied only after the erase, so `name` must not point
    // into h.guests.
    std::erase_if(h.guests, [&](const RecentGuest& e) { return same_name(e.name, trimmed); });
    h.guests.insert(h.guests.begin(), RecentGuest{std::string(trimmed), at});
    keep_first(h.guests);
}

void clear_lists(History& h) {
    h.sessions.clear();
    h.guests.clear();
}

std::shared_ptr<HistoryStore> init(const std::filesystem::path& folder) {
    return std::make_shared<HistoryStore>(folder, load(folder));
}

// The lists are emptied in memory even when the save fails. The seen names stay, so guests of the
// running session are not recorded again.
std::expected<void, IoError> clear(HistoryStore& store) {
    const std::lock_guard lock(store.history_mutex_);
    clear_lists(store.history_);
    return save(store.history_, store.folder_);
}

// Returns a copy made under the lock, so the caller can use it without holding anything.
History respond(HistoryStore& store) {
    const std::lock_guard lock(store.history_mutex_);
    return store.history_;
}

void on_session_event(HistoryStore& store, const session::SessionState& state) {
    on_session_event(store, state, now_unix_ms());
}

void on_session_event(HistoryStore& store, const session::SessionState& state, std::uint64_t at) {
    if (const auto* host = std::get_if<session::HostSessionState>(&state)) {
        observe_host(store, *host, at, store.seen_mutex_, store.seen_, store.history_mutex_,
                     store.history_);
        return;
    }
    if (const auto* guest = std::get_if<session::GuestSessionState>(&state)) {
        observe_guest(store, *guest, at, store.history_mutex_, store.history_);
        return;
    }
    // Any state that is neither host nor guest ends the hosted session: the next host state
    // records its guests afresh, even under the same code.
    const std::lock_guard lock(store.seen_mutex_);
    store.seen_ = SeenGuests{};
}

std::uint64_t now_unix_ms() {
    timespec ts{};
    if (::clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) {
        // A failing clock or a time before 1970 gives 0, as a negative value would wrap to a huge
        // one.
        return 0;
    }
    // Nanoseconds are cut, not rounded: 5,999,999 ns add 5 ms.
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000 +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1000000;
}

// The form that save writes to disk.
std::string to_pretty_text(const History& h) {
    std::string out;
    kt_json::Writer w(out, kt_json::Layout::pretty_by(2));
    write_history(w, h);
    return out;
}

// The form used for command responses.
std::string to_compact_text(const History& h) {
    std::string out;
    kt_json::Writer w(out);
    write_history(w, h);
    return out;
}

std::expected<std::string, CommandError>
write_response(const std::expected<History, CommandError>& result) {
    if (!result) {
        return std::unexpected(result.error());
    }
    return to_compact_text(*result);
}

} // namespace kt_desktop::history
