/*
 * Turns client messages into JSON objects tagged by "type", and JSON text back into server
 * messages. Decoding is driven by one constant table: the tag selects a row, the row says which
 * fields to read, and the row's index tells build() which alternative to construct. Both an object
 * and an array form are accepted, and they share the table, the field reader and build(). Errors
 * travel as JSON errors until decode() wraps their message, whose display form replaces a quoted
 * received string by its length.
 */
#include "kt_desktop/signal/messages.hpp"

#include "kt_json/reader.hpp"
#include "kt_json/record.hpp"
#include "kt_json/writer.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <optional>
#include <span>
#include <vector>

namespace kt_desktop::signal {

namespace {

// ---- encoding ----

struct Encoder {
    // Every call operator begins with tag(), which opens the object, and none closes it: encode()
    // does so after the visit. A Leave thus ends up as {"type":"leave"}.
    kt_json::Writer& w;

    void tag(std::string_view type) {
        w.begin_object();
        w.key("type");
        w.string(type);
    }
    void text(std::string_view key, std::string_view value) {
        w.key(key);
        w.string(value);
    }
    void guest(GuestId id) {
        w.key("guest");
        w.uint(id);
    }

    void operator()(const client::Host& m) { tag("host"), text("code", m.code); }
    void operator()(const client::Join& m) { tag("join"), text("code", m.code); }
    void operator()(const client::Rejoin& m) { tag("rejoin"), text("code", m.code); }
    void operator()(const client::Offer& m) { tag("offer"), guest(m.guest), text("sdp", m.sdp); }
    void operator()(const client::Reject& m) {
        tag("reject"), guest(m.guest), text("reason", m.reason);
    }
    void operator()(const client::Answer& m) { tag("answer"), text("sdp", m.sdp); }
    void operator()(const client::Leave&) { tag("leave"); }
    void operator()(const client::Ping&) { tag("ping"); }
};

// ---- decoding ----

enum class FieldKind : std::uint8_t { text, guest };

struct Field {
    std::string_view key;
    FieldKind kind;
};

// The largest number of fields in one variant, tag excluded. It also sizes Values::texts. A table
// row with more fields would index past items_ while the constexpr table is evaluated, which stops
// the build.
constexpr std::size_t kMaxFields = 3;

// A variant's fields, held in place so that the table needs no destructor.
class Fields {
public:
    constexpr Fields(std::initializer_list<Field> fields) {
        for (const Field& f : fields) {
            items_[count_++] = f;
        }
    }
    constexpr std::size_t size() const { return count_; }
    constexpr const Field& operator[](std::size_t i) const { return items_[i]; }
    constexpr const Field* begin() const { return items_.data(); }
    constexpr const Field* end() const { return items_.data() + count_; }

private:
    std::array<Field, kMaxFields> items_{};
    std::size_t count_ = 0;
};

struct VariantSpec {
    std::string_view type;
    std::string_view expected; // how a wrong shape names the variant
    Fields fields;
};

// In the order of ServerMsg's alternatives. Constant data: the signalling thread is detached and
// may still decode a message while the program's static objects are being destroyed at exit.
std::span<const VariantSpec> variants() {
    using enum FieldKind;
    // A row's position is its identity: read_tag() returns it and build() switches on it, so rows
    // and cases must change together. The order of fields within a row matters as well, since it
    // is the element order of the array form and fixes the slot each text takes in Values.
    static constexpr VariantSpec table[] = {
        {"hosting", "ServerMsg::Hosting", {{"code", text}}},
        {"join_request",
         "ServerMsg::JoinRequest",
         {{"guest", guest}, {"name", text}, {"user_id", text}}},
        {"rejoin_request",
         "ServerMsg::RejoinRequest",
         {{"guest", guest}, {"name", text}, {"user_id", text}}},
        {"waiting", "ServerMsg::Waiting", {{"host_name", text}}},
        {"offer", "ServerMsg::Offer", {{"sdp", text}}},
        {"answer", "ServerMsg::Answer", {{"guest", guest}, {"sdp", text}}},
        {"rejected", "ServerMsg::Rejected", {{"reason", text}}},
        {"guest_gone", "ServerMsg::GuestGone", {{"guest", guest}}},
        {"session_ended", "ServerMsg::SessionEnded", {}},
        {"pong", "ServerMsg::Pong", {}},
        {"error", "ServerMsg::ServerError", {{"code", text}, {"message", text}}},
    };
    return table;
}

struct Values {
    // Slots follow the field's position in its row, so a slot whose field is a guest id stays
    // empty.
    std::array<std::string, kMaxFields> texts;
    GuestId guest = 0;
};

// Field i of the variant's field table; guest ids sit in `guest`, texts by position.
ServerMsg build(std::size_t variant, Values v) {
    auto& t = v.texts;
    switch (variant) {
    case 0:
        return server::Hosting{std::move(t[0])};
    case 1:
        // The guest id is field 0 of this row, so the texts start at slot 1: name in t[1], user_id
        // in t[2]. Moving a field in the table would silently swap values here.
        return server::JoinRequest{v.guest, std::move(t[1]), std::move(t[2])};
    case 2:
        return server::RejoinRequest{v.guest, std::move(t[1]), std::move(t[2])};
    case 3:
        return server::Waiting{std::move(t[0])};
    case 4:
        return server::Offer{std::move(t[0])};
    case 5:
        return server::Answer{v.guest, std::move(t[1])};
    case 6:
        return server::Rejected{std::move(t[0])};
    case 7:
        return server::GuestGone{v.guest};
    case 8:
        return server::SessionEnded{};
    case 9:
        return server::Pong{};
    // Index 10, the table's last row. A row added after it would also land here until it has a
    // case of its own.
    default:
        return server::ServerError{std::move(t[0]), std::move(t[1])};
    }
}

using Fail = std::unexpected<kt_json::Error>;

Fail fail(std::string message) {
    return Fail(kt_json::Error{std::move(message), 0});
}

std::string unknown_variant(std::string_view name) {
    std::string accepted;
    // The accepted names are taken from the table, so the message follows it: "unknown variant
    // `x`, expected one of `hosting`, `join_request`, …".
    for (const auto& v : variants()) {
        accepted += fmt::format("{}`{}`", accepted.empty() ? "" : ", ", v.type);
    }
    return fmt::format("unknown variant `{}`, expected one of {}", name, accepted);
}

// Reads the tag at the reader's position and moves past it.
std::expected<std::size_t, kt_json::Error> read_tag(kt_json::Reader& r) {
    auto found = kt_json::Found::of(r);
    if (!found) {
        return Fail(found.error());
    }
    if (found->kind != kt_json::Kind::string) {
        return fail(kt_json::invalid_type(*found, "variant identifier"));
    }
    const auto& table = variants();
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (table[i].type == found->text) {
            // The reader moves on only after a match, so on success it stands at whatever follows
            // the tag and the caller can read on from there.
            r.advance();
            return i;
        }
    }
    return fail(unknown_variant(found->text));
}

// `index` is the field's position in its row, without the tag. It only matters for texts, as a row
// holds at most one guest id and that has its own place.
std::expected<void, kt_json::Error> read_field(const Field& field, std::size_t index,
                                               kt_json::Reader& r, Values& out) {
    if (field.kind == FieldKind::guest) {
        auto id = kt_json::take(r, kt_json::read_u64);
        if (!id) {
            return Fail(std::move(id.error()));
        }
        out.guest = *id;
        return {};
    }
    auto s = kt_json::take(r, kt_json::read_string);
    if (!s) {
        return Fail(std::move(s.error()));
    }
    out.texts[index] = std::move(*s);
    return {};
}

// Called once the closing brace or bracket has been passed: a second value after the message is an
// error, and a syntax error there keeps the reader's own description.
std::expected<void, kt_json::Error> expect_end(const kt_json::Reader& r) {
    if (r.peek() == kt_json::Token::end) {
        return {};
    }
    if (r.peek() == kt_json::Token::error) {
        return Fail(r.error());
    }
    return fail("trailing characters");
}

// The tag may stand anywhere in the object, so a first walk finds it (checking the syntax of
// everything on the way) and a second reads the fields of the variant it names.
std::expected<ServerMsg, kt_json::Error> decode_object(std::string_view text) {
    std::optional<std::size_t> variant;
    {
        // This reader serves the first walk only. A bad or repeated tag is reported as soon as it
        // is met; a syntax error elsewhere is reported before a missing tag, which is judged after
        // the walk.
        kt_json::Reader r(text);
        r.advance(); // the opening brace
        while (r.peek() == kt_json::Token::key) {
            if (r.text() != "type") {
                // Past the key, so that skip_value() finds the value and the loop finds the next
                // key.
                r.advance();
                if (auto skipped = r.skip_value(); !skipped) {
                    return Fail(skipped.error());
                }
                continue;
            }
            // A second "type" is refused even if it repeats the same name, so the variant never
            // depends on which of the two comes last.
            if (variant) {
                return fail(kt_json::duplicate_field("type"));
            }
            r.advance();
            auto tag = read_tag(r);
            if (!tag) {
                return Fail(tag.error());
            }
            variant = *tag;
        }
        if (r.peek() == kt_json::Token::error) {
            return Fail(r.error());
        }
        r.advance(); // the closing brace
        if (auto end = expect_end(r); !end) {
            return Fail(end.error());
        }
    }
    if (!variant) {
        return fail(kt_json::missing_field("type"));
    }
    const VariantSpec& spec = variants()[*variant];
    // "type" takes index 0, which shifts the variant's fields by one against spec.fields. For an
    // answer the keys are type, guest, sdp: sdp arrives as 2 and is read as fields[1] into
    // texts[1].
    std::vector<std::string_view> keys{"type"};
    for (const auto& f : spec.fields) {
        keys.push_back(f.key);
    }
    Values values;
    std::vector<bool> given;
    kt_json::Reader r(text);
    auto read = kt_json::read_record(
        r, keys, spec.expected,
        [&](std::size_t i, kt_json::Reader& fr) -> std::expected<void, kt_json::Error> {
            if (i == 0) {
                // The first walk has already read the tag; its value only has to be stepped over.
                return fr.skip_value();
            }
            return read_field(spec.fields[i - 1], i - 1, fr, values);
        },
        &given);
    if (!read) {
        return Fail(read.error());
    }
    // Starts at 1 because the tag is known to be there. With several fields missing, the first in
    // table order is named.
    for (std::size_t i = 1; i < keys.size(); ++i) {
        if (!given[i]) {
            return fail(kt_json::missing_field(keys[i]));
        }
    }
    return build(*variant, std::move(values));
}

std::expected<ServerMsg, kt_json::Error> decode_array(std::string_view text) {
    kt_json::Reader r(text);
    r.advance(); // the opening bracket
    // An empty array has no element to serve as tag, so it gets the same error as an object
    // without "type".
    if (r.peek() == kt_json::Token::end_array) {
        return fail(kt_json::missing_field("type"));
    }
    auto variant = read_tag(r);
    if (!variant) {
        return Fail(variant.error());
    }
    const VariantSpec& spec = variants()[*variant];
    // The tag is not counted as an element: for an answer this reads "struct variant
    // ServerMsg::Answer with 2 elements".
    const std::string expected =
        fmt::format("struct variant {} with {} elements", spec.expected, spec.fields.size());
    Values values;
    std::size_t count = 0;
    // Elements have no names here and are matched to the row's fields by position. ["answer", 7]
    // fails with length 1, while ["pong"] is complete without a single turn.
    for (; count < spec.fields.size(); ++count) {
        if (r.peek() == kt_json::Token::end_array) {
            return fail(kt_json::invalid_length(count, expected));
        }
        if (auto field = read_field(spec.fields[count], count, r, values); !field) {
            return Fail(field.error());
        }
    }
    // Surplus elements are still walked, so that the error can state the real length: ["answer",
    // 7, "x", 1] is reported as 3. A syntax error among them takes precedence over the length.
    while (r.peek() != kt_json::Token::end_array) {
        if (r.peek() == kt_json::Token::error) {
            return Fail(r.error());
        }
        if (auto skipped = r.skip_value(); !skipped) {
            return Fail(skipped.error());
        }
        ++count;
    }
    if (count != spec.fields.size()) {
        return fail(kt_json::invalid_length(count, expected));
    }
    r.advance();
    if (auto end = expect_end(r); !end) {
        return Fail(end.error());
    }
    return build(*variant, std::move(values));
}

} // namespace

namespace {

// The bytes a JSON-escaped text stands for. The JSON writer escapes single bytes only (quote,
// backslash, the named controls, the other controls as \u00XX), so every escape is one byte.
std::size_t unescaped_size(std::string_view text) {
    std::size_t size = 0;
    for (std::size_t i = 0; i < text.size(); ++size) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            ++i;
        } else if (text[i + 1] == 'u') {
            i = std::min(text.size(), i + 6);
        } else {
            i += 2;
        }
    }
    return size;
}

} // namespace

// The decoder quotes a received string in two forms: "invalid type: string \"…\", expected …"
// (also "invalid value"), JSON-escaped, and "unknown variant `…`, expected one of …", as received.
// What follows the value is our own fixed text, so its last occurrence marks the value's end
// whatever the value holds.
std::string DecodeError::display() const {
    struct Quoted {
        std::string_view open;
        std::string_view close;
        std::string_view kind;
        bool escaped;
    };
    static constexpr Quoted kForms[] = {
        {"invalid type: string \"", "\", expected ", "invalid type: string", true},
        {"invalid value: string \"", "\", expected ", "invalid value: string", true},
        {"unknown variant `", "`, expected one of ", "unknown variant", false},
    };
    const std::string_view text = message;
    for (const Quoted& q : kForms) {
        if (!text.starts_with(q.open)) {
            continue;
        }
        const std::size_t end = text.rfind(q.close);
        // The opening form ends in the same quote the closing form begins with, so a message with
        // a single quote could match both at once. Then `end` is open.size() - 1 and the length
        // below would wrap around. An empty value gives end == open.size() and passes as 0 bytes.
        if (end == std::string_view::npos || end < q.open.size()) {
            continue;
        }
        const std::string_view value = text.substr(q.open.size(), end - q.open.size());
        // Resuming at end + 1 drops the closing quote and keeps the comma: "unknown variant `abc`,
        // expected one of …" becomes "unknown variant of 3 bytes, expected one of …".
        return fmt::format("{} of {} bytes{}", q.kind,
                           q.escaped ? unescaped_size(value) : value.size(), text.substr(end + 1));
    }
    return message;
}

std::string encode(const ClientMsg& msg) {
    std::string out;
    kt_json::Writer w(out);
    std::visit(Encoder{w}, msg);
    w.end_object();
    return out;
}

std::expected<ServerMsg, DecodeError> decode(std::string_view text) {
    // This reader only finds out which kind of value the text starts with; the decoder chosen
    // below starts over from the text with its own.
    kt_json::Reader r(text);
    auto found = kt_json::Found::of(r);
    // Starts out as a default-made message, not an error, so every branch below has to assign it.
    std::expected<ServerMsg, kt_json::Error> out;
    if (!found) {
        out = Fail(found.error());
    } else if (found->kind == kt_json::Kind::object) {
        out = decode_object(text);
    } else if (found->kind == kt_json::Kind::array) {
        out = decode_array(text);
    } else {
        out = fail(kt_json::invalid_type(*found, "internally tagged enum ServerMsg"));
    }
    if (!out) {
        return std::unexpected(DecodeError{std::move(out.error().message)});
    }
    return std::move(*out);
}

} // namespace kt_desktop::signal
