#pragma once
// Structured logging facade. Every record has a level, a target (the emitting component's
// namespace path, e.g. "kt_transport::turn") and a message, plus optional named fields.
// Formatting happens on the emitting thread only when the installed sink lets the record pass.

#include <chrono>
#include <cstdint>
#include <fmt/format.h>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace kt_core::log {

// Ordered from most to least verbose, so "passes at level L" is `record >= L`.
enum class Level : uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

std::string_view level_name(Level level);                // "TRACE" ... "ERROR"
std::optional<Level> parse_level(std::string_view text); // case-insensitive level word

struct Field {
    std::string name;
    std::string value;
};

struct Record {
    Level level;
    std::string_view target;
    std::string_view message;
    std::span<const Field> fields;
    std::chrono::system_clock::time_point time;
};

class Sink {
public:
    virtual ~Sink() = default;
    virtual bool enabled(Level level, std::string_view target) const = 0;
    virtual void write(const Record& record) = 0;
};

// Installs the process-wide sink; returns the previous one. Until a program installs its own,
// records go to a standard-error sink filtered by KT_LOG (or the built-in default).
std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink);
std::shared_ptr<Sink> current_sink();

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message,
          std::span<const Field> fields = {});

template <typename... Args>
void logf(Level level, std::string_view target, fmt::format_string<Args...> format,
          Args&&... args) {
    if (!enabled(level, target)) {
        return;
    }
    emit(level, target, fmt::format(format, std::forward<Args>(args)...));
}

} // namespace kt_core::log

#define KT_LOG_TRACE(target, ...)                                                                  \
    ::kt_core::log::logf(::kt_core::log::Level::Trace, target, __VA_ARGS__)
#define KT_LOG_DEBUG(target, ...)                                                                  \
    ::kt_core::log::logf(::kt_core::log::Level::Debug, target, __VA_ARGS__)
#define KT_LOG_INFO(target, ...)                                                                   \
    ::kt_core::log::logf(::kt_core::log::Level::Info, target, __VA_ARGS__)
#define KT_LOG_WARN(target, ...)                                                                   \
    ::kt_core::log::logf(::kt_core::log::Level::Warn, target, __VA_ARGS__)
#define KT_LOG_ERROR(target, ...)                                                                  \
    ::kt_core::log::logf(::kt_core::log::Level::Error, target, __VA_ARGS__)
