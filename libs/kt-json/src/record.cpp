/*
 * Turns JSON input into C++ values and words the errors for input that does not fit. A Value tree
 * and a streaming Reader are both first reduced to a Found, a kind plus a scalar's payload, which
 * the scalar readers convert or reject, so both sources follow the same rules. Lists and records
 * build on this by walking an array or object and passing members to a reading function. With a
 * Reader, the walk must also consume the tokens it handles.
 */
#include "kt_json/record.hpp"

#include "kt_json/writer.hpp"

#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <optional>

namespace kt_json {

// The accessors are dereferenced unchecked, which holds because the case has just matched the
// kind. Null, arrays and objects carry the kind alone.
Found Found::of(const Value& v) {
    Found f;
    f.kind = v.kind();
    switch (f.kind) {
    case Kind::boolean:
        f.boolean = *v.as_bool();
        break;
    case Kind::uint:
        f.uint = *v.as_uint();
        break;
    case Kind::neg_int:
        f.neg_int = *v.as_neg_int();
        break;
    case Kind::floating:
        f.floating = *v.as_double();
        break;
    case Kind::string:
        f.text = *v.as_string();
        break;
    default:
        break;
    }
    return f;
}

// Looks at the current token without advancing, so the caller still has to consume it. For an
// array or object only the opening token is seen.
std::expected<Found, Error> Found::of(const Reader& r) {
    Found f;
    switch (r.peek()) {
    case Token::null:
        f.kind = Kind::null;
        return f;
    case Token::boolean:
        f.kind = Kind::boolean;
        f.boolean = r.boolean();
        return f;
    case Token::uint:
        f.kind = Kind::uint;
        f.uint = r.uint();
        return f;
    case Token::neg_int:
        f.kind = Kind::neg_int;
        f.neg_int = r.neg_int();
        return f;
    case Token::floating: {
        auto v = r.floating();
        if (!v) {
            return std::unexpected(v.error());
        }
        f.kind = Kind::floating;
        f.floating = *v;
        return f;
    }
    case Token::string:
        f.kind = Kind::string;
        f.text = r.text();
        return f;
    case Token::begin_array:
        f.kind = Kind::array;
        return f;
    case Token::begin_object:
        f.kind = Kind::object;
        return f;
    case Token::error:
        return std::unexpected(r.error());
    // A token that starts no value, such as a key or a closing bracket, ends up here.
    default:
        return std::unexpected(Error{"expected value", r.offset()});
    }
}

std::string Found::describe() const {
    switch (kind) {
    case Kind::null:
        return "null";
    case Kind::boolean:
        return fmt::format("boolean `{}`", boolean);
    case Kind::uint:
        return fmt::format("integer `{}`", uint);
    case Kind::neg_int:
        return fmt::format("integer `{}`", neg_int);
    case Kind::floating:
        return fmt::format("floating point `{}`", format_f64(floating));
    case Kind::string: {
        // JSON string escaping: quotes and backslashes get a backslash, control bytes an escape.
        std::string s = "string ";
        append_string(s, text);
        return s;
    }
    case Kind::array:
        return "sequence";
    case Kind::object:
        return "map";
    }
    return "null";
}

std::string invalid_type(const Found& found, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", found.describe(), expected);
}

std::string invalid_value(const Found& found, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", found.describe(), expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
    return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string duplicate_field(std::string_view key) {
    return fmt::format("duplicate field `{}`", key);
}

std::string missing_field(std::string_view key) {
    return fmt::format("missing field `{}`", key);
}

std::expected<bool, std::string> read_bool(const Found& f) {
    if (f.kind != Kind::boolean) {
        return std::unexpected(invalid_type(f, "a boolean"));
    }
    return f.boolean;
}

std::expected<std::string, std::string> read_string(const Found& f) {
    if (f.kind != Kind::string) {
        return std::unexpected(invalid_type(f, "a string"));
    }
    return std::string(f.text);
}

namespace {

// An integer outside the range is an invalid value, anything else an invalid type. For u16, 70000
// gives "invalid value: integer `70000`, expected u16", while 1.0 gives "invalid type: floating
// point `1.0`, expected u16": a float is refused even when it is whole.
std::expected<std::uint64_t, std::string> read_unsigned(const Found& f, std::uint64_t max,
                                                        std::string_view what) {
    switch (f.kind) {
    case Kind::uint:
        if (f.uint > max) {
            return std::unexpected(invalid_value(f, what));
        }
        return f.uint;
    case Kind::neg_int:
        return std::unexpected(invalid_value(f, what));
    default:
        return std::unexpected(invalid_type(f, what));
    }
}

} // namespace

std::expected<std::uint16_t, std::string> read_u16(const Found& f) {
    auto v = read_unsigned(f, 0xFFFF, "u16");
    if (!v) {
        return std::unexpected(std::move(v.error()));
    }
    // The cast loses nothing, as read_unsigned has already refused anything above 0xFFFF.
    return static_cast<std::uint16_t>(*v);
}

std::expected<std::uint32_t, std::string> read_u32(const Found& f) {
    auto v = read_unsigned(f, 0xFFFFFFFF, "u32");
    if (!v) {
        return std::unexpected(std::move(v.error()));
    }
    return static_cast<std::uint32_t>(*v);
}

std::expected<std::uint64_t, std::string> read_u64(const Found& f) {
    return read_unsigned(f, std::numeric_limits<std::uint64_t>::max(), "u64");
}

// The first element that is not a string ends the read with its error, and the strings gathered so
// far are dropped. An empty array gives an empty list.
std::expected<std::vector<std::string>, std::string> read_string_list(const Value& v) {
    const Array* a = v.as_array();
    if (a == nullptr) {
        return std::unexpected(invalid_type(Found::of(v), "a sequence"));
    }
    std::vector<std::string> out;
    out.reserve(a->size());
    for (const Value& e : *a) {
        auto s = read_string(Found::of(e));
        if (!s) {
            return std::unexpected(std::move(s.error()));
        }
        out.push_back(std::move(*s));
    }
    return out;
}

// Expects the reader on the opening bracket and, on success, leaves it just past the closing one.
std::expected<std::vector<std::string>, Error> take_string_list(Reader& r) {
    auto found = Found::of(r);
    if (!found) {
        return std::unexpected(found.error());
    }
    if (found->kind != Kind::array) {
        return std::unexpected(Error{invalid_type(*found, "a sequence"), 0});
    }
    r.advance();
    std::vector<std::string> out;
    // Only the closing bracket ends this loop normally, so each take must either consume an
    // element or fail.
    while (r.peek() != Token::end_array) {
        auto s = take(r, read_string);
        if (!s) {
            return std::unexpected(std::move(s.error()));
        }
        out.push_back(std::move(*s));
    }
    r.advance();
    return out;
}

namespace {

// The position in keys is the field number given to read_field, so reordering keys means changing
// the callback too.
std::optional<std::size_t> key_index(std::span<const std::string_view> keys, std::string_view k) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keys[i] == k) {
            return i;
        }
    }
    return std::nullopt;
}

} // namespace

// Accepts a record as an object, matched by key, or as an array, matched by position. read_field
// is called with the reader on the field's value and must consume exactly that value, since the
// loops go on from where it stops. Absent fields are no error here; the caller finds them through
// given.
std::expected<void, Error>
read_record(Reader& r, std::span<const std::string_view> keys, std::string_view expected,
            const std::function<std::expected<void, Error>(std::size_t, Reader&)>& read_field,
            std::vector<bool>* given) {
    auto found = Found::of(r);
    if (!found) {
        return std::unexpected(found.error());
    }
    std::vector<bool> seen(keys.size(), false);
    if (found->kind == Kind::object) {
        r.advance();
        while (r.peek() == Token::key) {
            const auto i = key_index(keys, r.text());
            // An unknown key is passed over with its whole value: {"x":[1,2],"b":3} with the
            // single key "b" calls read_field once, with index 0.
            if (!i) {
                r.advance();
                if (auto skipped = r.skip_value(); !skipped) {
                    return skipped;
                }
                continue;
            }
            // Checked before the value is read, so a repeated field stops the record instead of
            // replacing the first one.
            if (seen[*i]) {
                return std::unexpected(Error{duplicate_field(r.text()), 0});
            }
            seen[*i] = true;
            r.advance();
            if (auto field = read_field(*i, r); !field) {
                return field;
            }
        }
        // The key loop also ends on a malformed token, which must not be taken for the closing
        // brace.
        if (r.peek() == Token::error) {
            return std::unexpected(r.error());
        }
        r.advance(); // the closing brace
    } else if (found->kind == Kind::array) {
        r.advance();
        std::size_t i = 0;
        while (r.peek() != Token::end_array) {
            // Tested before the count, so malformed text after the last field is reported as the
            // reader's own error and not as trailing characters.
            if (r.peek() == Token::error) {
                return std::unexpected(r.error());
            }
            // With two keys, a third element fails here after both fields were read. A shorter
            // array just leaves the rest of seen false.
            if (i == keys.size()) {
                return std::unexpected(Error{"trailing characters", 0});
            }
            seen[i] = true;
            if (auto field = read_field(i++, r); !field) {
                return field;
            }
        }
        r.advance();
    } else {
        return std::unexpected(Error{invalid_type(*found, expected), 0});
    }
    // Filled only on success; after an error the caller's vector is as it was.
    if (given != nullptr) {
        *given = std::move(seen);
    }
    return {};
}

std::expected<void, std::string> read_record(
    const Value& v, std::span<const std::string_view> keys, std::string_view expected,
    const std::function<std::expected<void, std::string>(std::size_t, const Value&)>& read_field,
    std::vector<bool>* given) {
    std::vector<bool> seen(keys.size(), false);
    if (const Object* o = v.as_object()) {
        for (const auto& [key, member] : *o) {
            const auto i = key_index(keys, key);
            if (!i) {
                continue;
            }
            seen[*i] = true;
            if (auto field = read_field(*i, member); !field) {
                return field;
            }
        }
    } else if (const Array* a = v.as_array()) {
        // The fields that fit are read before the length is judged, so a bad field is reported
        // ahead of a surplus. With two keys and four elements, both fields are read and then the
        // length 4 is refused.
        const std::size_t n = std::min(a->size(), keys.size());
        for (std::size_t i = 0; i < n; ++i) {
            seen[i] = true;
            if (auto field = read_field(i, (*a)[i]); !field) {
                return field;
            }
        }
        if (a->size() > keys.size()) {
            return std::unexpected(invalid_length(a->size(), "fewer elements in array"));
        }
    } else {
        return std::unexpected(invalid_type(Found::of(v), expected));
    }
    if (given != nullptr) {
        *given = std::move(seen);
    }
    return {};
}

float narrow_to_f32(double v) {
    // Halfway between the largest float and 2^128: at or beyond it the nearest float (ties to
    // even, and the largest float's last bit is odd) is the infinity.
    constexpr double kOverflow = 0x1.ffffffp127;
    if (std::isnan(v)) {
        return std::numeric_limits<float>::quiet_NaN();
    }
    // A double beyond the float range must not reach the cast, whose result would be undefined. So
    // 1e39 becomes infinity and -1e39 minus infinity.
    if (std::fabs(v) >= kOverflow) {
        return v < 0 ? -std::numeric_limits<float>::infinity()
                     : std::numeric_limits<float>::infinity();
    }
    return static_cast<float>(v);
}

std::expected<float, std::string> read_f32(const Found& f) {
    switch (f.kind) {
    case Kind::uint:
        // Converted straight from the integer, so it is rounded only once; 16777217 becomes
        // 16777216.
        return static_cast<float>(f.uint);
    case Kind::neg_int:
        return static_cast<float>(f.neg_int);
    case Kind::floating:
        return narrow_to_f32(f.floating);
    default:
        return std::unexpected(invalid_type(f, "f32"));
    }
}

// Integers too long for a double's 53-bit significand are rounded, not refused: 9007199254740993
// becomes 9007199254740992.
std::expected<double, std::string> read_f64(const Found& f) {
    switch (f.kind) {
    case Kind::uint:
        return static_cast<double>(f.uint);
    case Kind::neg_int:
        return static_cast<double>(f.neg_int);
    case Kind::floating:
        return f.floating;
    default:
        return std::unexpected(invalid_type(f, "f64"));
    }
}

} // namespace kt_json
