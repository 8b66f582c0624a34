#pragma once
// A "panic" is an unexpected internal failure of a thread: an exception escaping a thread body
// started by kt_core::spawn, or std::terminate. It is reported once, through the installed hook,
// on the failing thread.

#include <functional>
#include <string>
#include <string_view>

namespace kt_core {

// The logical name of the calling thread: the full name given to spawn(), "main" for the
// thread that ran main(), "unnamed" for any other thread.
std::string current_thread_name();
// Records the calling thread's logical name; spawn() does this for its threads. The main
// thread needs no call: it is recognised by its id.
void set_current_thread_name(std::string name);

// description: what failed and where, as much as is known ("<what>" of the exception).
using PanicHook = std::function<void(std::string_view thread_name, std::string_view description)>;

// Installs the process-wide hook and returns the previous one, so a new hook can chain to it.
// With no hook installed, report_panic logs "thread '<name>' panicked: <description>" at ERROR
// under the target "panic".
PanicHook set_panic_hook(PanicHook hook);
void report_panic(std::string_view description);

} // namespace kt_core
