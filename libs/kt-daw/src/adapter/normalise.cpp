/*
 * Decodes one incoming text into an event, tidying a state message's tempo, beats and tracks on
 * the way; text that cannot be decoded yields no event.
 */
#include "kt_core/text.hpp"
#include "kt_daw/adapter.hpp"

#include <cmath>

namespace kt_daw {

namespace {

float bounded(float v, float lo, float hi) {
    if (v < lo) {
        v = lo;
    }
    if (v > hi) {
        v = hi;
    }
    return v;
}

event::State normalise(StateMessage m) {
    DawState s;
    // Without the finite test NaN would pass through max and min unchanged. Infinity also becomes
    // 0 rather than 999, while 1200 becomes 999.
    s.tempo = std::isfinite(m.tempo) ? std::min(std::max(m.tempo, 0.0), 999.0) : 0;
    s.beats = std::isfinite(m.beats) ? m.beats : 0;
    if (m.sig) {
        s.sig_numerator = m.sig->first;
        s.sig_denominator = m.sig->second;
    }
    s.selected = m.selected;
    s.playing = m.playing;
    s.recording = m.recording;
    s.loop = m.loop;
    s.tracks = std::move(m.tracks);
    for (WireTrack& t : s.tracks) {
        t.name = kt_core::first_scalars(std::move(t.name), 64);
        t.volume = bounded(t.volume, 0.0f, 1.0f);
        t.pan = bounded(t.pan, -1.0f, 1.0f);
    }
    return event::State{std::move(s)};
}

} // namespace

std::optional<DawEvent> DawAdapter::handle_line(std::string_view text) {
    auto decoded = deserialize_incoming(text);
    if (!decoded) {
        return std::nullopt;
    }
    if (auto* h = std::get_if<HelloMessage>(&*decoded)) {
        return event::Hello{daw_kind_from_name(h->daw), std::move(h->version), h->caps};
    }
    // std::get throws for any other alternative, so a further message type needs its own branch
    // above.
    return normalise(std::move(std::get<StateMessage>(*decoded)));
}

} // namespace kt_daw
