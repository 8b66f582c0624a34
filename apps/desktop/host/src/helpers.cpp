/*
 * Converts outside text and records into the forms the session code works with: codes, notices,
 * transport configuration, statistics and a port choice. The functions are independent of each
 * other and keep no state; one also reads an environment variable. Two constant tables drive the
 * trimming of leading spaces and the lookup of end reasons, so a new space or reason is a new
 * table row.
 */
#include "kt_desktop/host/helpers.hpp"

#include "kt_desktop/settings/record.hpp"

#include <array>
#include <cstdlib>
#include <fmt/format.h>

namespace kt_desktop::host {
namespace {

// The UTF-8 forms of the Unicode white-space characters beyond ASCII.
constexpr std::array<std::string_view, 19> kWideSpaces = {
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
    "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
    "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};

// The range from tab to carriage return is 9 to 13, which takes in line feed, vertical tab and
// form feed. No locale is involved, and the bytes of a multi-byte character never match.
bool ascii_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Each round strips one space character, and the first round that strips none ends the loop, so
// ASCII and wide spaces may be mixed. The result is a view into the caller's text and lives no
// longer than it.
std::string_view trim_start(std::string_view s) {
    for (bool trimmed = true; trimmed && !s.empty();) {
        trimmed = false;
        if (ascii_space(s.front())) {
            s.remove_prefix(1);
            trimmed = true;
            continue;
        }
        for (std::string_view w : kWideSpaces) {
            if (s.starts_with(w)) {
                s.remove_prefix(w.size());
                trimmed = true;
                break;
            }
        }
    }
    return s;
}

struct EndReason {
    // Compared byte for byte with a reason that has lost its trailing full stops, so entries are
    // written without one.
    std::string_view accepted;
    // The last part of the translation key; reasons that mean the same share it and its text.
    std::string_view word;
    std::string_view text;
};

constexpr EndReason kEndReasons[] = {
    {"left", "left", "You left the session."},
    {"Vous avez quitté la session", "left", "You left the session."},
    {"ended", "ended", "Session ended."},
    {"banned", "banned", "The host removed you from this session."},
    {"L'hôte vous a exclu de cette session", "banned", "The host removed you from this session."},
    {"removed by host", "removed", "The host removed you from the session."},
    {"rejected", "rejected", "The host declined your request."},
    {"L'hôte a refusé votre demande", "rejected", "The host declined your request."},
    {"version", "version", "Incompatible versions: update Kestrune on both sides."},
    {"host left", "hostEnded", "The host ended the session."},
    {"host ended", "hostEnded", "The host ended the session."},
    {"session ended", "hostEnded", "The host ended the session."},
    {"server lost", "serverLost", "Connection to the server lost."},
    {"disconnected", "linkLost", "Connection to the host lost."},
    {"transport closed", "linkLost", "Connection to the host lost."},
    {"session full", "full", "The session is full."},
    {"La session est complète", "full", "The session is full."},
    {"window closed", "windowClosed", "Video window closed."},
    {"Fenêtre fermée", "windowClosed", "Video window closed."},
    {"rejoin failed", "rejoinFailed", "Could not reconnect. Join the session again."},
    {"Reconnexion impossible. Rejoignez la session à nouveau", "rejoinFailed",
     "Could not reconnect. Join the session again."},
    {"reconnect timeout", "reconnectTimeout",
     "Connection lost: the host has been unreachable for 30 s. Check your network, then join "
     "the session again."},
};

} // namespace

std::string parse_join_link(std::string_view text) {
    constexpr std::string_view kPrefix = "kestrune://join/";
    std::string_view s = trim_start(text);
    // A loop, so a prefix pasted twice is removed twice. The match is case-sensitive.
    while (s.starts_with(kPrefix)) {
        s.remove_prefix(kPrefix.size());
    }
    std::string kept;
    for (const char c : s) {
        if (c >= 'a' && c <= 'z') {
            kept.push_back(static_cast<char>(c - 'a' + 'A'));
        } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            kept.push_back(c);
        }
    }
    // Typed hyphens were filtered out above, so "ABC-123" comes back unchanged, while "abc12"
    // returns as "ABC12".
    if (kept.size() == 6) {
        kept.insert(3, 1, '-');
    }
    return kept;
}

session::Notice end_reason_notice(std::string_view reason) {
    constexpr std::string_view kConnectFailed = "connect failed: ";
    // The detail varies, so this reason is matched by its prefix: "connect failed: timeout" gives
    // the text "Could not connect: timeout" and the parameter "timeout".
    if (reason.starts_with(kConnectFailed)) {
        const std::string_view detail = reason.substr(kConnectFailed.size());
        return session::Notice::keyed("backend.end.connectFailed",
                                      fmt::format("Could not connect: {}", detail))
            .param("error", detail);
    }
    std::string_view bare = reason;
    // Full stops are dropped only for the comparison: "session ended." finds its row, while an
    // unknown reason is shown with its stops.
    while (bare.ends_with('.')) {
        bare.remove_suffix(1);
    }
    for (const EndReason& r : kEndReasons) {
        if (!bare.empty() && bare == r.accepted) {
            return session::Notice::keyed(fmt::format("backend.end.{}", r.word),
                                          std::string(r.text));
        }
    }
    return session::Notice::plain(std::string(reason));
}

kt_transport::TransportConfig transport_config_from_ice(const api::IceServers& ice) {
    kt_transport::TransportConfig config;
    // An empty list leaves the transport's own default in place instead of clearing it.
    if (!ice.stun.empty()) {
        config.stun_servers = ice.stun;
    }
    if (ice.turn) {
        config.relay = kt_transport::relay_config_from_urls(
            ice.turn->server, ice.turn->urls, ice.turn->username, ice.turn->credential);
    }
    // Only the variable's presence counts: an empty value or "0" switches loopback on as well.
    if (std::getenv("KT_LOOPBACK") != nullptr) {
        config.loopback = true;
    }
    return config;
}

session::SessionStats stats_from_report(const kt_proto::cm::ReceiverReport& report, bool relayed) {
    session::SessionStats s;
    s.rtt_ms = report.rtt_ms;
    s.loss_pct = report.loss_pct;
    s.jitter_ms = report.jitter_ms;
    s.fps = report.fps;
    s.video_kbps = report.video_kbps;
    s.audio_kbps = report.audio_kbps;
    s.audio_buffer_ms = report.audio_buffer_ms;
    s.audio_underruns = report.audio_underruns;
    s.decode_ms = report.decode_ms;
    s.relayed = relayed || report.relayed;
    return s;
}

// Callers must tell no value from an empty string: the first leaves the port open, the second is a
// definite choice of none.
std::optional<std::string> port_setting_choice(const settings::Settings& settings) {
    if (settings.midi_port.empty() || settings.midi_port == "auto") {
        return std::nullopt;
    }
    if (settings.midi_port == "off") {
        return std::string();
    }
    return settings.midi_port;
}

} // namespace kt_desktop::host
