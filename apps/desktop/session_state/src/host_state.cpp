/*
 * Fills and edits the host session's state: the settings it starts from, capped lists of notices
 * and files, displays, and guest rows keyed by pid. The methods change the state in place and
 * publish nothing; set_error alone also passes a copy to the sink.
 */
#include "kt_desktop/session_state/host_state.hpp"

#include "kt_desktop/session_state/session_state.hpp"
#include "kt_desktop/settings/record.hpp"

#include <algorithm>

namespace kt_desktop::session {

HostSessionState HostSessionState::starting(const settings::Settings& s) {
    HostSessionState state;
    state.quality = s.quality;
    state.auto_grant = s.auto_grant;
    state.ask_control = s.ask_control;
    state.guest_cursors = s.guest_cursors;
    state.daw_only = s.daw_only;
    state.default_display = s.display_index;
    state.inbox = settings::default_inbox_dir(s).string();
    return state;
}

void HostSessionState::push_notice(Notice notice) {
    notices.push_back(std::move(notice));
    if (notices.size() > kMaxHostNotices) {
        // The oldest entries go from the front, so the newest kMaxHostNotices remain in arrival
        // order.
        notices.erase(notices.begin(), notices.end() - kMaxHostNotices);
    }
}

void HostSessionState::push_file(ReceivedFileRow row) {
    files.push_back(std::move(row));
    if (files.size() > kMaxReceivedFiles) {
        files.erase(files.begin(), files.end() - kMaxReceivedFiles);
    }
}

bool HostSessionState::mark_file_dropped(std::string_view name) {
    // Searches from the newest row back: when a name was received twice, the later row is marked
    // and the earlier keeps its status.
    const auto it = std::find_if(files.rbegin(), files.rend(),
                                 [&](const ReceivedFileRow& f) { return f.name == name; });
    if (it == files.rend()) {
        return false;
    }
    it->status = "dropped";
    return true;
}

void HostSessionState::replace_displays(std::vector<HostDisplayRow> list) {
    displays = std::move(list);
    const auto it = std::find_if(displays.begin(), displays.end(),
                                 [](const HostDisplayRow& d) { return d.is_default; });
    // Without a row marked default, the earlier default_display stays. The value taken is the
    // row's own index, not its position in the list.
    if (it != displays.end()) {
        default_display = it->index;
    }
}

void HostSessionState::remove_control_requests(std::uint32_t pid) {
    std::erase_if(control_requests, [&](const ControlRequestRow& r) { return r.pid == pid; });
}

void HostSessionState::remove_guest_entries(std::uint32_t pid) {
    std::erase_if(guests, [&](const GuestRow& g) { return g.pid == pid; });
}

std::uint8_t HostSessionState::control_policy() const {
    // With ask_control off the result is 0 whatever auto_grant says.
    if (!ask_control) {
        return 0;
    }
    return auto_grant ? 2 : 1;
}

void set_error(HostSessionState& state, const SessionSink& sink, std::string text) {
    state.status = HostStatus::error;
    state.error = std::move(text);
    // Calling an empty std::function would throw, so without a sink the error is just recorded in
    // the state.
    if (sink) {
        sink(SessionState(state));
    }
}

} // namespace kt_desktop::session
