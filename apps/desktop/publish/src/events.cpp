/*
 * Turns a publisher event into its window event name and JSON text and hands both to the shell for
 * one window; the audio level payload is built here too, but sent by its caller.
 */
#include "kt_desktop/publish/events.hpp"

#include "kt_desktop/publish/fields.hpp"

namespace kt_desktop::publish {

std::string_view session_event_name(const SessionEvent& event) {
    return std::holds_alternative<FullEvent>(event) ? "session-full" : "session-patch";
}

// A full event gives "seq" and "view", a patch "seq", "base" and "patch". With seq 7 a patch has
// base 6, the number of the view it applies to.
std::string session_event_payload(const SessionEvent& event) {
    std::string out;
    kt_json::Writer w(out);
    w.begin_object();
    if (const auto* full = std::get_if<FullEvent>(&event)) {
        write_field_u64(w, "seq", full->seq);
        w.key("view");
        w.value(full->view);
    } else {
        const auto& patch = std::get<PatchEvent>(event);
        write_field_u64(w, "seq", patch.seq);
        write_field_u64(w, "base", patch.base);
        w.key("patch");
        w.value(patch.patch);
    }
    w.end_object();
    return out;
}

void emit_session_event(ShellEmitter& shell, std::string_view label, SessionEvent event) {
    (void)shell.emit_to(label, session_event_name(event), session_event_payload(event));
}

// Each member is a two-element array, left before right.
std::string audio_level_payload(float peak_left, float peak_right, float rms_left,
                                float rms_right) {
    std::string out;
    kt_json::Writer w(out);
    w.begin_object();
    write_field_f32_pair(w, "peak", peak_left, peak_right);
    write_field_f32_pair(w, "rms", rms_left, rms_right);
    w.end_object();
    return out;
}

} // namespace kt_desktop::publish
