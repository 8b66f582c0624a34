#pragma once
// One row of the system and network checks: an English label and detail for the log and the
// report, and the detail as a notice that the interface translates. Plain value; any thread.

#include "kt_desktop/session_state/notice.hpp"
#include "kt_json/value.hpp"
#include "kt_json/writer.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace kt_desktop::checks {

struct Check {
    std::string id;
    std::string label;
    std::string status; // "ok", "warn" or "error"
    std::string detail; // the English text of `detail_text`
    session::Notice detail_text = session::Notice::plain("");

    static Check make(std::string_view id, std::string_view label, std::string_view status,
                      session::Notice notice);

    friend bool operator==(const Check&, const Check&) = default;
};

// {"id", "label", "status", "detail", "detailText"} in that order.
void write_check(kt_json::Writer& out, const Check& check);
// The same members as a value (whose keys sort).
kt_json::Value check_value(const Check& check);
// The rows as a JSON array text.
std::string checks_json(const std::vector<Check>& rows);

} // namespace kt_desktop::checks
