#pragma once
// The few Unicode properties the sample library needs, answered by ICU.

#include <string>
#include <string_view>

namespace kt_samples::unicode {

bool is_alphanumeric(char32_t c);
// The full lower-case mapping of one character (it may be several characters), as UTF-8.
void append_lower(std::string& out, char32_t c);
// The whole text with the full lower-case mapping; malformed UTF-8 becomes U+FFFD.
std::string to_lower(std::string_view text);

} // namespace kt_samples::unicode
