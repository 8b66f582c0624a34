/*
 * Translates between the bridge's JSON text and typed messages. Incoming text is parsed once, sent
 * by its `type` to the hello or state decoder, and read field by field; the first error ends the
 * decoding and is returned as a DecodeError. Keys the decoders don't look up are ignored. Outgoing
 * commands become one object with `cmd`, then `track` and `value` where the command has them, with
 * numbers brought into range on the way out.
 */
#include "kt_daw/protocol.hpp"

#include "kt_core/text.hpp"
#include "kt_json/reader.hpp"
#include "kt_json/record.hpp"
#include "kt_json/writer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kt_daw {

namespace {

using kt_json::Kind;
using kt_json::Value;

// Returns a bare std::unexpected, which converts to std::expected of whatever value type the
// calling decoder returns.
std::unexpected<DecodeError> fail(std::string message) {
    return std::unexpected(DecodeError{std::move(message)});
}

// Integers only: a fraction (2.0 too), a negative value or one beyond 32 bits is refused.
std::expected<std::uint32_t, DecodeError> read_u32(const Value& v, std::string_view key) {
    const std::uint64_t* u = v.as_uint();
    if (!u || *u > std::numeric_limits<std::uint32_t>::max()) {
        return fail(std::string(key) + ": expected an integer 0 to 4294967295");
    }
    return static_cast<std::uint32_t>(*u);
}

// The reader holds unsigned, negative and fractional numbers as separate kinds, so 120, -1 and
// 120.5 each need their own test. Integers beyond 2^53 may be rounded in the conversion.
std::expected<double, DecodeError> read_number(const Value& v, std::string_view key) {
    if (const auto* u = v.as_uint()) {
        return static_cast<double>(*u);
    }
    if (const auto* n = v.as_neg_int()) {
        return static_cast<double>(*n);
    }
    if (const auto* d = v.as_double()) {
        return *d;
    }
    return fail(std::string(key) + ": expected a number");
}

std::expected<bool, DecodeError> read_bool(const Value& v, std::string_view key) {
    if (const auto* b = v.as_bool()) {
        return *b;
    }
    return fail(std::string(key) + ": expected a boolean");
}

std::expected<std::string, DecodeError> read_string(const Value& v, std::string_view key) {
    if (const auto* s = v.as_string()) {
        return *s;
    }
    return fail(std::string(key) + ": expected a string");
}

// Each field decoder stores into the record; the first error ends the decoding.
template <typename T, typename F>
std::expected<void, DecodeError> field(const kt_json::Object& o, std::string_view key, T& out,
                                       F read) {
    auto it = o.find(key);
    // An absent key is a success and leaves `out` at the value it had. A key that is present with
    // null is not absent: it goes to `read`, which refuses it as the wrong type.
    if (it == o.end()) {
        return {};
    }
    auto v = read(it->second, key);
    if (!v) {
        return std::unexpected(v.error());
    }
    out = std::move(*v);
    return {};
}

// Returns from the enclosing function on error, so it fits only functions that return a
// std::expected with DecodeError. The do-while makes it a single statement that is usable after an
// `if`.
#define KT_DAW_TRY(expr)                                                                           \
    do {                                                                                           \
        if (auto r_ = (expr); !r_) {                                                               \
            return std::unexpected(r_.error());                                                    \
        }                                                                                          \
    } while (false)

std::expected<WireTrack, DecodeError> decode_track(const Value& v) {
    const kt_json::Object* o = v.as_object();
    if (!o) {
        return fail("track: expected an object");
    }
    // Checked by hand because field() accepts an absent key; `index` is the one field a track
    // cannot do without.
    if (!o->contains("index")) {
        return fail("track: missing field `index`");
    }
    WireTrack t;
    KT_DAW_TRY(field(*o, "index", t.index, read_u32));
    KT_DAW_TRY(field(*o, "name", t.name, read_string));
    KT_DAW_TRY(field(*o, "color", t.color, read_u32));
    // read_number yields doubles, so these pass through locals before being narrowed. An absent
    // volume or pan therefore ends up as 0, whatever default WireTrack itself has.
    double volume = 0;
    double pan = 0;
    KT_DAW_TRY(field(*o, "volume", volume, read_number));
    KT_DAW_TRY(field(*o, "pan", pan, read_number));
    t.volume = kt_json::narrow_to_f32(volume);
    t.pan = kt_json::narrow_to_f32(pan);
    KT_DAW_TRY(field(*o, "mute", t.mute, read_bool));
    KT_DAW_TRY(field(*o, "solo", t.solo, read_bool));
    KT_DAW_TRY(field(*o, "armed", t.armed, read_bool));
    return t;
}

std::expected<HelloMessage, DecodeError> decode_hello(const kt_json::Object& o) {
    if (!o.contains("daw")) {
        return fail("hello: missing field `daw`");
    }
    HelloMessage h;
    KT_DAW_TRY(field(o, "daw", h.daw, read_string));
    KT_DAW_TRY(field(o, "version", h.version, read_string));
    auto caps = o.find("caps");
    // Missing or malformed `caps` are no error: the message keeps the defaults of HelloMessage.
    if (caps == o.end() || !caps->second.is_object()) {
        return h;
    }
    // Anything other than a literal true, including a missing key or the number 1, counts as
    // false.
    auto on = [&](std::string_view key) {
        const Value* v = caps->second.find(key);
        return v && v->as_bool() && *v->as_bool();
    };
    // Positional initialisation: the order must follow the members of DawCaps. As the values are
    // all bool, a swapped pair would still compile.
    h.caps = DawCaps{on("transport"),
                     on("tempo"),
                     on("tracks"),
                     on("mixer"),
                     on("device_params"),
                     on("insert_file"),
                     on("open_plugin_editor")};
    return h;
}

std::expected<StateMessage, DecodeError> decode_state(const kt_json::Object& o) {
    StateMessage s;
    KT_DAW_TRY(field(o, "playing", s.playing, read_bool));
    KT_DAW_TRY(field(o, "recording", s.recording, read_bool));
    KT_DAW_TRY(field(o, "tempo", s.tempo, read_number));
    KT_DAW_TRY(field(o, "beats", s.beats, read_number));
    KT_DAW_TRY(field(o, "loop", s.loop, read_bool));
    // For `sig` and `selected` null means the same as absent, unlike the fields read through
    // field().
    if (auto it = o.find("sig"); it != o.end() && !it->second.is_null()) {
        const kt_json::Array* a = it->second.as_array();
        if (!a || a->size() != 2) {
            return fail("sig: expected an array of two integers");
        }
        auto num = read_u32((*a)[0], "sig");
        auto den = read_u32((*a)[1], "sig");
        // The limit comes from the 8-bit pair below: [7, 8] is stored as 7 and 8, while 256 would
        // wrap to 0 in the cast and is refused here.
        if (!num || !den || *num > 255 || *den > 255) {
            return fail("sig: expected integers 0 to 255");
        }
        s.sig = std::pair{static_cast<std::uint8_t>(*num), static_cast<std::uint8_t>(*den)};
    }
    if (auto it = o.find("selected"); it != o.end() && !it->second.is_null()) {
        auto sel = read_u32(it->second, "selected");
        if (!sel) {
            return std::unexpected(sel.error());
        }
        s.selected = *sel;
    }
    // Null is refused here, since it is not an array. One bad track fails the whole state message,
    // so a partial track list is not delivered.
    if (auto it = o.find("tracks"); it != o.end()) {
        const kt_json::Array* a = it->second.as_array();
        if (!a) {
            return fail("tracks: expected an array");
        }
        s.tracks.reserve(a->size());
        for (const Value& v : *a) {
            auto t = decode_track(v);
            if (!t) {
                return std::unexpected(t.error());
            }
            s.tracks.push_back(std::move(*t));
        }
    }
    return s;
}

// JSON has no NaN, so it goes out as null. Infinities don't reach this point from to_json, because
// its bounds turn them into the nearest limit.
void write_value(kt_json::Writer& w, double v) {
    if (std::isnan(v)) {
        w.null();
        return;
    }
    w.f64(v);
}

} // namespace

DawKind daw_kind_from_name(std::string_view daw) {
    const std::string n = kt_core::ascii_lower(daw);
    if (n == "bitwig") {
        return DawKind::Bitwig;
    }
    if (n == "live" || n == "ableton" || n == "abletonlive") {
        return DawKind::AbletonLive;
    }
    if (n == "fl" || n == "flstudio" || n == "fl_studio") {
        return DawKind::FlStudio;
    }
    return DawKind::Other;
}

std::expected<Incoming, DecodeError> deserialize_incoming(std::string_view text) {
    // The strict reader refuses trailing text and repeated keys, as the bridge must.
    auto parsed = kt_json::parse(text);
    if (!parsed) {
        return fail(parsed.error().message);
    }
    const kt_json::Object* o = parsed->as_object();
    if (!o) {
        return fail("expected an object");
    }
    auto type = o->find("type");
    if (type == o->end() || !type->second.is_string()) {
        return fail("missing or invalid `type`");
    }
    // A reference into `parsed`, which stays alive until the function returns.
    const std::string& kind = *type->second.as_string();
    if (kind == "hello") {
        auto h = decode_hello(*o);
        if (!h) {
            return std::unexpected(h.error());
        }
        return Incoming{std::move(*h)};
    }
    if (kind == "state") {
        auto s = decode_state(*o);
        if (!s) {
            return std::unexpected(s.error());
        }
        return Incoming{std::move(*s)};
    }
    return fail("unknown `type`");
}

std::string_view command_name(const DawCommand& command) {
    // Indexed by the variant's alternative, so the order must equal that of DawCommand: index 0 is
    // "play", index 4 "set_tempo". The assertion below compares the counts and would not notice
    // two names in the wrong order.
    static constexpr std::string_view kNames[] = {
        "play",        "stop",         "toggle_play", "record",  "set_tempo", "set_position",
        "toggle_loop", "select_track", "set_volume",  "set_pan", "set_mute",  "set_solo",
        "set_arm",     "undo",         "redo",        "save"};
    static_assert(std::size(kNames) == std::variant_size_v<DawCommand>);
    return kNames[command.index()];
}

std::optional<std::uint32_t> command_track(const DawCommand& command) {
    return std::visit(
        [](const auto& c) -> std::optional<std::uint32_t> {
            // Picks out commands by whether they have a member called `track`, so a new command
            // with one is covered without a change here.
            if constexpr (requires { c.track; }) {
                return c.track;
            } else {
                return std::nullopt;
            }
        },
        command);
}

// A volume of 0.5 on track 3 gives an object with cmd "set_volume", track 3 and value 0.5, in that
// order. A tempo of 1200 is written as 999 and a pan of -3 as -1.
std::string to_json(const DawCommand& command) {
    std::string out;
    kt_json::Writer w(out);
    w.begin_object();
    w.key("cmd");
    w.string(command_name(command));
    if (auto track = command_track(command)) {
        w.key("track");
        w.uint(*track);
    }
    // Bounds: raise to the lower bound, then lower to the upper one; a NaN passes both and is
    // written as null.
    auto bounded = [](double v, double lo, double hi) {
        if (v < lo) {
            v = lo;
        }
        if (v > hi) {
            v = hi;
        }
        return v;
    };
    std::visit(
        [&](const auto& c) {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, cmd::SetTempo>) {
                w.key("value");
                write_value(w, bounded(c.value, 20, 999));
            } else if constexpr (std::is_same_v<C, cmd::SetPosition>) {
                w.key("value");
                // Position has no upper bound, so it is handled apart from the bounded values:
                // positive infinity becomes null, while NaN and anything below zero, negative
                // infinity included, become 0.
                if (c.value == std::numeric_limits<double>::infinity()) {
                    w.null();
                } else if (std::isnan(c.value) || c.value < 0) {
                    w.f64(0);
                } else {
                    w.f64(c.value);
                }
            } else if constexpr (std::is_same_v<C, cmd::SetVolume>) {
                w.key("value");
                write_value(w, bounded(static_cast<double>(c.value), 0, 1));
            } else if constexpr (std::is_same_v<C, cmd::SetPan>) {
                w.key("value");
                write_value(w, bounded(static_cast<double>(c.value), -1, 1));
            } else if constexpr (requires { c.value; }) {
                // Takes the remaining commands that carry a `value` and writes it as a boolean. A
                // new command with a numeric value needs its own branch above, or it would end up
                // here.
                w.key("value");
                w.boolean(c.value);
            }
        },
        command);
    w.end_object();
    return out;
}

std::string insert_file_json(std::string_view path) {
    std::string out;
    kt_json::Writer w(out);
    w.begin_object();
    w.key("cmd");
    w.string("insert_file");
    w.key("path");
    // A path may hold bytes that are not UTF-8, which JSON text cannot carry. Replacing them keeps
    // the message well formed, but the path sent then differs from the real one.
    w.string(lossy_utf8(path));
    w.end_object();
    return out;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        char32_t c = 0;
        const std::size_t n = kt_core::decode_utf8(bytes, i, c);
        if (n == 0) {
            // U+FFFD stands in for one undecodable byte, and the scan resumes at the very next
            // byte, so two bad bytes in a row give two marks. Each mark takes three bytes, so
            // `out` can outgrow the reserved size.
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        out.append(bytes.substr(i, n));
        i += n;
    }
    return out;
}

} // namespace kt_daw
