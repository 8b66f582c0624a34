#pragma once
// Texts in the debug form that log lines and messages share: durations as "30s", "1.5s",
// "250ms", "2.000125s", "1µs", "0ns" (whole unit plus the exact fraction, trailing zeros dropped)
// and options as "Some(3)", "None", with strings quoted and escaped: Some("a\"b"). And trimming
// of user-typed texts by Unicode White_Space.

#include <chrono>
#include <concepts>
#include <cstddef>
#include <fmt/format.h>
#include <optional>
#include <string>
#include <string_view>

namespace kt_core {

std::string duration_text(std::chrono::nanoseconds d);

template <typename Rep, typename Period>
std::string duration_text(std::chrono::duration<Rep, Period> d) {
    return duration_text(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

// A string in double quotes with \" \\ \n \r \t \0 and other control characters escaped.
std::string quoted_text(std::string_view s);

// The text without White_Space characters at either end: not just ASCII blanks, since texts
// from the interface or the environment may carry no-break or ideographic spaces. Bytes that are
// not well-formed UTF-8 are kept as they are and end the trimming where they stand.
std::string_view trim_white_space(std::string_view text);

// Decodes the well-formed UTF-8 sequence at `i` (no overlongs, no surrogates, at most U+10FFFF)
// into `c`; returns its length, or 0 when the bytes there are not one.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& c);

// Appends `c` in UTF-8; a value that is not a Unicode scalar value (a surrogate, or above
// U+10FFFF) is written as U+FFFD, so the result is always well-formed.
void append_utf8(std::string& out, char32_t c);

// Appends the bytes UTF-8's scheme gives any value up to U+10FFFF, surrogates included: for
// names a file system allows that are not Unicode, kept apart from text by failing every UTF-8
// check while still naming the same file.
void append_utf8_bytes(std::string& out, char32_t c);

// The text with A-Z turned to a-z and every other byte as it was: for names and keys compared
// without regard to case, never for words a user reads.
std::string ascii_lower(std::string_view s);

// The text cut after its first `count` characters (Unicode scalar values); a cut never splits a
// character's bytes.
std::string first_scalars(std::string s, std::size_t count);

template <typename T>
std::string debug_text(const T& value) {
    if constexpr (std::convertible_to<const T&, std::string_view>) {
        return quoted_text(value);
    } else if constexpr (std::same_as<T, bool>) {
        return value ? "true" : "false";
    } else if constexpr (requires { duration_text(value); }) {
        return duration_text(value);
    } else {
        return fmt::format("{}", value);
    }
}

template <typename T>
std::string option_text(const std::optional<T>& value) {
    if (!value) {
        return "None";
    }
    return "Some(" + debug_text(*value) + ")";
}

} // namespace kt_core
