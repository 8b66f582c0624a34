/*
 * Turns a log record into one newline-terminated line, starting with a UTC timestamp that has
 * microsecond precision.
 */
#include "kt_core/log_format.hpp"

namespace kt_core::log {

std::string format_utc_time(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    // Rounding down instead of towards zero keeps the time of day non-negative before the epoch:
    // one microsecond earlier gives 23:59:59.999999 on 1969-12-31.
    const auto micros = floor<microseconds>(time);
    const auto day = floor<days>(micros);
    const year_month_day date{day};
    const hh_mm_ss clock{micros - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                       clock.hours().count(), clock.minutes().count(), clock.seconds().count(),
                       clock.subseconds().count());
}

std::string format_record(const Record& record) {
    std::string line = format_utc_time(record.time);
    // Right-aligning the level in five columns lines up the targets that follow.
    line += fmt::format(" {:>5} {}: {}", level_name(record.level), record.target, record.message);
    for (const Field& field : record.fields) {
        line += ' ';
        line += field.name;
        line += '=';
        line += field.value;
    }
    line += '\n';
    return line;
}

} // namespace kt_core::log
