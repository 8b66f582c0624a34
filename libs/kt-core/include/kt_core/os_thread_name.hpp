#pragma once
// The name the system's tools (top, gdb, /proc) show for the calling thread, set apart from the
// logical name that spawn() gave it and that log lines keep: for threads whose distinguishing
// part (a display's number) would fall beyond the system's 15 bytes. No allocation beyond the
// cut copy; any thread may call it for itself.

#include <string_view>

namespace kt_core {

// Cut to 15 bytes as spawn() cuts; a refusal by the system leaves the name it had.
void set_os_thread_name(std::string_view name);

} // namespace kt_core
