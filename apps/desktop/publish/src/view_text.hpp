/*
 * Gives the word for each enum value of the session state. The overloads share one name, so the
 * argument's type picks the table, also when the value comes wrapped in an optional.
 */
#pragma once
// The interface's words for the session state's closed sets: the one place they are spelled.

#include "kt_desktop/session_state/modes.hpp"

#include <optional>
#include <string_view>

namespace kt_desktop::publish::detail {

constexpr std::string_view view_text(session::HostStatus status) {
    switch (status) {
    case session::HostStatus::starting:
        return "starting";
    case session::HostStatus::live:
        return "live";
    case session::HostStatus::error:
        return "error";
    }
    // Reached only by a number that matches no enumerator. The switch has no default, so a
    // compiler that warns about unhandled enumerators can point here when one is added.
    return "starting";
}

constexpr std::string_view view_text(session::GuestStatus status) {
    switch (status) {
    case session::GuestStatus::connecting:
        return "connecting";
    case session::GuestStatus::waiting:
        return "waiting";
    case session::GuestStatus::joining:
        return "joining";
    case session::GuestStatus::connected:
        return "connected";
    case session::GuestStatus::ended:
        return "ended";
    }
    return "connecting";
}

constexpr std::string_view view_text(session::AudioQuality quality) {
    // Everything except standard reads as studio, so a third enumerator would need a case of its
    // own.
    return quality == session::AudioQuality::standard ? "standard" : "studio";
}

constexpr std::string_view view_text(session::BufferMode mode) {
    switch (mode) {
    case session::BufferMode::stable:
        return "stable";
    case session::BufferMode::balanced:
        return "balanced";
    case session::BufferMode::reactive:
        return "reactive";
    }
    return "balanced";
}

constexpr std::string_view view_text(session::MidiTimingMode mode) {
    return mode == session::MidiTimingMode::tight ? "tight" : "stable";
}

constexpr std::string_view view_text(session::DisplayMode mode) {
    return mode == session::DisplayMode::windows ? "windows" : "tabs";
}

// An option not yet set reads as an empty word.
template <class Mode>
constexpr std::string_view view_text(const std::optional<Mode>& mode) {
    // The enum overloads must stay above this template: their types live in another namespace, so
    // argument-dependent lookup would not search this one.
    return mode ? view_text(*mode) : std::string_view();
}

} // namespace kt_desktop::publish::detail
