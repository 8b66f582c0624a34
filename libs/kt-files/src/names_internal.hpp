#pragma once
// Numbered variants of a file name, shared by unique_name and the exclusive creators.

#include <cstdint>
#include <string>
#include <string_view>

namespace kt_files::detail {

// n = 1: the name itself; n >= 2: "stem (n).ext", or "stem (n)" without an extension.
std::string numbered_name(std::string_view name, std::uint64_t n);

// How many numbered names an exclusive creator tries before it gives up: each failure is a race
// with another writer, so this bound is never met in practice.
inline constexpr std::uint64_t kMaxNameTries = 10'000;

} // namespace kt_files::detail
