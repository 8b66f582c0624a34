#pragma once
// Bytes as well-formed UTF-8: every maximal ill-formed subsequence becomes one U+FFFD, so a tail
// cut inside a character starts with replacement characters and nothing else changes.

#include <string>
#include <string_view>

namespace kt_desktop::report {

std::string utf8_lossy(std::string_view bytes);

} // namespace kt_desktop::report
