#pragma once
// Records that commands return: the signed-in account, a DAW integration row and a check row,
// written on the compact path in declaration order.

#include "kt_desktop/session_state/notice.hpp"
#include "kt_json/writer.hpp"

#include <string>
#include <vector>

namespace kt_desktop::publish {

struct AccountView {
    std::string id;
    std::string email;
    std::string display_name;
};

struct IntegrationEntry {
    std::string id;
    std::string name;
    bool detected = false;
    std::string status; // "missing", "outdated", "installed", "unavailable"
    std::string path;
    std::string hint;
    bool system = false;
};

struct CheckRow {
    std::string id;
    std::string label;
    std::string status; // "ok", "warn", "error"
    std::string detail; // always the notice's text
    session::Notice detail_text;

    // `detail` is taken from the notice here and never set on its own.
    static CheckRow make(std::string id, std::string label, std::string status,
                         session::Notice notice);
};

void write_account_view(kt_json::Writer& w, const AccountView& view);
void write_integration_entry(kt_json::Writer& w, const IntegrationEntry& entry);
void write_check_results(kt_json::Writer& w, const std::vector<CheckRow>& rows);

} // namespace kt_desktop::publish
