#pragma once
// Unicode helpers for user-typed texts: trimming by the White_Space property (not just ASCII
// blanks: texts from the interface may carry no-break or ideographic spaces), UTF-8 validity,
// and lower-casing for comparisons that ignore letter case.

#include <string>
#include <string_view>

namespace kt_desktop {

bool is_white_space(char32_t c);
// The text without White_Space characters at either end. Bytes that are not valid UTF-8 are
// kept as they are.
std::string_view trim_white_space(std::string_view text);

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// Lower-cases every character by the Unicode simple case mapping of the C.UTF-8 locale (ASCII
// only, with one warning, when that locale is missing). Invalid bytes are kept.
std::string unicode_lower(std::string_view text);

} // namespace kt_desktop
