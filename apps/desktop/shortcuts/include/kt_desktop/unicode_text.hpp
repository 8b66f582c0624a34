#pragma once
// Unicode helpers for user-typed texts: UTF-8 validity and lower-casing for comparisons that
// ignore letter case (trimming is kt_core::trim_white_space).

#include <string>
#include <string_view>

namespace kt_desktop {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// Lower-cases every character by the Unicode simple case mapping of the C.UTF-8 locale (ASCII
// only, with one warning, when that locale is missing). Invalid bytes are kept.
std::string unicode_lower(std::string_view text);

} // namespace kt_desktop
