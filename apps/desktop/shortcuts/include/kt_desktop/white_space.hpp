#pragma once
// Trimming by the Unicode White_Space property (not just ASCII blanks): user-typed texts from
// the interface may carry no-break or ideographic spaces around them.

#include <string_view>

namespace kt_desktop {

bool is_white_space(char32_t c);
// The text without White_Space characters at either end. Bytes that are not valid UTF-8 are
// kept as they are.
std::string_view trim_white_space(std::string_view text);

} // namespace kt_desktop
