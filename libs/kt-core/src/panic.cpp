#include "kt_core/panic.hpp"

#include "kt_core/log.hpp"

#include <mutex>
#include <thread>

namespace kt_core {

namespace {

thread_local std::string t_name;
thread_local bool t_named = false;

// Never destroyed: a thread may fail while the process exits.
std::mutex& hook_mutex() {
    static auto* m = new std::mutex;
    return *m;
}

PanicHook& hook_slot() {
    static auto* hook = new PanicHook;
    return *hook;
}

// The id of the thread that first runs static initialisation of this file is main's in any
// ordinary program; capturing it here avoids asking every caller to register main.
const std::thread::id g_main_id = std::this_thread::get_id();

} // namespace

std::string current_thread_name() {
    if (t_named) {
        return t_name;
    }
    return std::this_thread::get_id() == g_main_id ? "main" : "unnamed";
}

void set_current_thread_name(std::string name) {
    t_name = std::move(name);
    t_named = true;
}

PanicHook set_panic_hook(PanicHook hook) {
    std::lock_guard lock(hook_mutex());
    return std::exchange(hook_slot(), std::move(hook));
}

void report_panic(std::string_view description) {
    PanicHook hook;
    {
        std::lock_guard lock(hook_mutex());
        hook = hook_slot();
    }
    const std::string name = current_thread_name();
    if (hook) {
        hook(name, description);
        return;
    }
    KT_LOG_ERROR("panic", "thread '{}' panicked: {}", name, description);
}

} // namespace kt_core
