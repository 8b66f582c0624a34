#include "init.hpp"
#include "kestrune_lib/logging.hpp"
#include "kt_core/log.hpp"
#include "kt_core/panic.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <exception>
#include <mutex>
#include <string>
#include <typeinfo>

namespace kestrune_lib::logging {

namespace {

using namespace std::chrono_literals;

// Bounded: a log on a stalled disk must not keep a failing process from ending.
constexpr auto kFlushBeforeAbort = 2s;

// The hooks we replaced; never destroyed, since a thread may fail while the process exits.
struct Previous {
    std::mutex mutex;
    kt_core::PanicHook hook;
};

Previous& previous_hooks() {
    static auto* previous = new Previous;
    return *previous;
}

std::atomic<std::terminate_handler> g_previous_terminate{nullptr};

std::string demangle(const char* name) {
    int status = 0;
    char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    if (status != 0 || readable == nullptr) {
        return name;
    }
    std::string text(readable);
    std::free(readable);
    return text;
}

std::string describe_termination() {
    const std::exception_ptr current = std::current_exception();
    if (!current) {
        return "terminate called without an active exception";
    }
    const std::type_info* type = abi::__cxa_current_exception_type();
    const std::string type_name = type != nullptr ? demangle(type->name()) : "unknown type";
    try {
        std::rethrow_exception(current);
    } catch (const std::exception& e) {
        return "uncaught exception of type " + type_name + ": " + e.what();
    } catch (...) {
        return "uncaught exception of type " + type_name;
    }
}

[[noreturn]] void on_terminate() {
    // A second termination from inside the report (or from another failing thread) must not
    // report again.
    static std::atomic<bool> entered{false};
    if (!entered.exchange(true)) {
        kt_core::report_panic(describe_termination());
        flush_live_writers(kFlushBeforeAbort);
    }
    if (const std::terminate_handler previous = g_previous_terminate.load()) {
        previous();
    }
    std::abort();
}

} // namespace

void panic_hook(std::string_view thread_name, std::string_view description) {
    const std::string backtrace = capture_backtrace();
    if (kt_core::log::enabled(kt_core::log::Level::Error, "panic")) {
        KT_LOG_ERROR("panic", "panic in thread '{}': {}\n{}", thread_name, description, backtrace);
    }
    kt_core::PanicHook previous;
    {
        std::lock_guard lock(previous_hooks().mutex);
        previous = previous_hooks().hook;
    }
    if (previous) {
        previous(thread_name, description);
        return;
    }
    // The standard report on standard error, which nothing installed before us would print.
    const std::string report =
        "thread '" + std::string(thread_name) + "' panicked: " + std::string(description) + "\n";
    std::fwrite(report.data(), 1, report.size(), stderr);
}

void install_panic_hook() {
    static std::once_flag once;
    std::call_once(once, [] {
        kt_core::PanicHook previous = kt_core::set_panic_hook(panic_hook);
        {
            std::lock_guard lock(previous_hooks().mutex);
            previous_hooks().hook = std::move(previous);
        }
        g_previous_terminate = std::set_terminate(on_terminate);
    });
}

} // namespace kestrune_lib::logging
