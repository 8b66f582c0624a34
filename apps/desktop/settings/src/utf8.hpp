#pragma once
// UTF-8 checks and the Unicode lower-case mapping used to compare favourites.

#include <string>
#include <string_view>

namespace kt_desktop::settings {

bool is_valid_utf8(std::string_view text);
// Lower-cases every character by the Unicode simple case mapping of the C.UTF-8 locale (ASCII
// only when that locale is missing). Invalid bytes are kept.
std::string unicode_lower(std::string_view text);

} // namespace kt_desktop::settings
