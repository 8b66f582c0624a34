#pragma once
// The events by which the session view reaches the interface windows, and the emitter that the
// desktop shell provides. Emission failures are ignored by every caller: a window that missed a
// "session-patch" notices the gap in the sequence numbers and asks for a resync.

#include "kt_desktop/publish/publisher.hpp"

#include <string>
#include <string_view>

namespace kt_desktop::publish {

class ShellEmitter {
public:
    virtual ~ShellEmitter() = default;
    // Delivers a named event with a compact JSON payload to the window with that label only.
    // False when the shell refused or could not deliver it.
    virtual bool emit_to(std::string_view label, std::string_view event,
                         std::string_view payload) = 0;
    // Delivers it to every window.
    virtual bool emit_all(std::string_view event, std::string_view payload) = 0;
};

// "session-full" or "session-patch".
std::string_view session_event_name(const SessionEvent& event);
// {"seq":1,"view":...} or {"seq":8,"base":7,"patch":...}, compact.
std::string session_event_payload(const SessionEvent& event);

void emit_session_event(ShellEmitter& shell, std::string_view label, SessionEvent event);

// {"peak":[left,right],"rms":[left,right]}, each the shortest text of the 32-bit value.
std::string audio_level_payload(float peak_left, float peak_right, float rms_left, float rms_right);

} // namespace kt_desktop::publish
