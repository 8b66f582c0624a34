#pragma once
// The one text form of a record, shared by the standard-error sink and the program's log file:
//   2026-03-01T23:59:59.500000Z  INFO kt_transport::turn: allocated relay=10.0.0.1:3478
// Plain text without colour codes; no thread, file or line, which the log does not carry.

#include "kt_core/log.hpp"

#include <chrono>
#include <string>

namespace kt_core::log {

// RFC 3339 in UTC with microseconds and the suffix "Z".
std::string format_utc_time(std::chrono::system_clock::time_point time);
// The whole line, line end included.
std::string format_record(const Record& record);

} // namespace kt_core::log
