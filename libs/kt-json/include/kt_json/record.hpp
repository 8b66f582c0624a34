#pragma once
// Helpers for reading records strictly: kinds and integer widths are checked, never coerced, and
// refusals carry fixed texts ("invalid type: {found}, expected {what}", ...). A `Found` describes
// the value met, whether it comes from a parsed `Value` or from a `Reader` token, so one set of
// kind readers serves both.

#include "kt_json/reader.hpp"
#include "kt_json/value.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kt_json {

struct Found {
    Kind kind = Kind::null;
    bool boolean = false;
    std::uint64_t uint = 0;
    std::int64_t neg_int = 0;
    double floating = 0;
    std::string_view text; // a string's text

    static Found of(const Value& v);
    // The current token of a reader; a begin token is found as a sequence or a map. A float
    // beyond the 64-bit range fails with "number out of range".
    static std::expected<Found, Error> of(const Reader& r);

    // "null", "boolean `true`", "integer `-5`", "floating point `60.0`", "string \"a\"",
    // "sequence", "map".
    std::string describe() const;
};

std::string invalid_type(const Found& found, std::string_view expected);
std::string invalid_value(const Found& found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string duplicate_field(std::string_view key);
std::string missing_field(std::string_view key);

// Kind readers. Expected words: "a boolean", "a string", "u16", "u32", "u64", "f32", "f64".
std::expected<bool, std::string> read_bool(const Found& f);
std::expected<std::string, std::string> read_string(const Found& f);
std::expected<std::uint16_t, std::string> read_u16(const Found& f);
std::expected<std::uint32_t, std::string> read_u32(const Found& f);
std::expected<std::uint64_t, std::string> read_u64(const Found& f);
// Any number, rounded to the nearest 32-bit float (ties to even); beyond the range: infinity.
std::expected<float, std::string> read_f32(const Found& f);
std::expected<double, std::string> read_f64(const Found& f);

// Lists of texts: an array whose elements are all strings ("a sequence", then "a string").
std::expected<std::vector<std::string>, std::string> read_string_list(const Value& v);

// On a reader: reads the current value with a kind reader and moves past it. A syntax fault, an
// out-of-range number or the kind reader's refusal is the error.
template <typename T>
std::expected<T, Error> take(Reader& r, std::expected<T, std::string> (*read)(const Found&)) {
    auto found = Found::of(r);
    if (!found) {
        return std::unexpected(found.error());
    }
    auto v = read(*found);
    if (!v) {
        return std::unexpected(Error{std::move(v.error()), 0});
    }
    r.advance();
    return std::move(*v);
}
std::expected<std::vector<std::string>, Error> take_string_list(Reader& r);

// Records in their object form (members by key) or their array form (values by position in
// `keys`). `read_field(i, ...)` reads the value of key i; keys are matched byte for byte; unknown
// keys are skipped (not examined on a value, only checked for syntax on a reader); anything but
// an object or an array is refused with `expected` ("struct Settings").
//
// On a reader the members are met in text order: a key of the record given twice is refused
// ("duplicate field `k`") where it stands, an element beyond the last key is "trailing
// characters". `given` (when not null) tells which keys were present.
std::expected<void, Error>
read_record(Reader& r, std::span<const std::string_view> keys, std::string_view expected,
            const std::function<std::expected<void, Error>(std::size_t, Reader&)>& read_field,
            std::vector<bool>* given = nullptr);
// On a parsed value the members come in key order; an array longer than the record is refused
// once its first elements have been read ("invalid length N, expected fewer elements in array").
std::expected<void, std::string> read_record(
    const Value& v, std::span<const std::string_view> keys, std::string_view expected,
    const std::function<std::expected<void, std::string>(std::size_t, const Value&)>& read_field,
    std::vector<bool>* given = nullptr);

// Rounds a double to the nearest float with ties to even, overflowing to a signed infinity,
// without the undefined behaviour of a plain cast of an out-of-range value.
float narrow_to_f32(double v);

} // namespace kt_json
