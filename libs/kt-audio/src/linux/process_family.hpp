#pragma once
// The DAW's process family, read from /proc: whose streams on the sound server are the DAW's.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace kt_audio {

// `root` and every process below it, from (pid, parent pid) pairs; `root` first.
std::vector<std::uint32_t>
process_family(std::uint32_t root,
               std::span<const std::pair<std::uint32_t, std::uint32_t>> parents);

// The (pid, parent pid) of every process now running, read from /proc.
std::vector<std::pair<std::uint32_t, std::uint32_t>> read_process_parents();

// False once the process has ended (gone, or a zombie its parent has not reaped yet).
bool process_running(std::uint32_t pid);

// The parent pid in the text of /proc/<pid>/stat; the process name may hold spaces and
// parentheses of its own.
std::optional<std::uint32_t> parent_in_stat(std::string_view stat);

} // namespace kt_audio
