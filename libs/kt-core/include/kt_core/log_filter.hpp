#pragma once
// Which records pass: a default level plus per-target levels, written as text such as
// "warn,panic=error,kt_session=info". A target item covers its own target and every target
// below it on "::" boundaries ("kt_session" covers "kt_session::host", not "kt_sessions"); the
// longest covering item decides, and targets no item covers take the default level.

#include "kt_core/log.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kt_core::log {

// The filter used when KT_LOG is unset or unusable: warnings and errors of everything, errors
// only for panics, and informational records of the program's own components. kt_rt stays at
// warnings on purpose: its timers run on real-time threads and would flood the log.
inline constexpr std::string_view kDefaultFilter =
    "warn,panic=error,kestrune_lib=info,kestrune=info,kt_api=info,kt_session=info,"
    "kt_transport=info,kt_audio=info,kt_video=info,kt_render=info,kt_input=info,kt_midi=info,"
    "kt_files=info,kt_daw=info,kt_samples=info,kt_link_shm=info,kt_proto=info";

// The most verbose level that passes; Off lets nothing through.
enum class LevelFilter : uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

struct FilterError {
    std::string item; // the first item that did not parse, as written
    std::string display() const;
};

class Filter {
public:
    // A filter without items: nothing passes, because no item admits anything.
    Filter() = default;

    // Every comma-separated item must parse: a level word ("trace", "debug", "info", "warn",
    // "error", "off", any letter case) sets the default, "target=level" sets a target. Blanks
    // around items and around "=" are ignored; empty items (a trailing comma) are skipped.
    static std::expected<Filter, FilterError> parse(std::string_view text);
    static const Filter& builtin_default();
    // The value of KT_LOG as the environment gives it (nullptr when unset): used when it is
    // valid UTF-8 and parses, the built-in default otherwise. An empty value is a filter
    // without items.
    static Filter from_env_value(const char* value);

    bool enabled(Level level, std::string_view target) const;

private:
    struct Item {
        std::string target;
        LevelFilter level;
    };
    std::optional<LevelFilter> default_level_;
    std::vector<Item> items_; // longest target first, so the first covering item decides
};

// KT_LOG, read on the first call only: later changes to the environment have no effect.
const Filter& env_filter();

} // namespace kt_core::log
