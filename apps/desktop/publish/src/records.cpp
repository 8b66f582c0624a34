/*
 * Builds check rows and writes account, integration and check records as compact JSON straight to
 * a writer. Members appear in the order of the calls, and the strings used as keys are the names a
 * reader of the JSON depends on.
 */
#include "kt_desktop/publish/records.hpp"

#include "kt_desktop/publish/fields.hpp"

namespace kt_desktop::publish {

CheckRow CheckRow::make(std::string id, std::string label, std::string status,
                        session::Notice notice) {
    // The text must be taken before notice is moved into the row below.
    std::string detail = notice.text();
    return CheckRow{std::move(id), std::move(label), std::move(status), std::move(detail),
                    std::move(notice)};
}

void write_account_view(kt_json::Writer& w, const AccountView& v) {
    w.begin_object();
    write_field_str(w, "id", v.id);
    write_field_str(w, "email", v.email);
    write_field_str(w, "displayName", v.display_name);
    w.end_object();
}

void write_integration_entry(kt_json::Writer& w, const IntegrationEntry& e) {
    w.begin_object();
    write_field_str(w, "id", e.id);
    write_field_str(w, "name", e.name);
    write_field_bool(w, "detected", e.detected);
    write_field_str(w, "status", e.status);
    write_field_str(w, "path", e.path);
    write_field_str(w, "hint", e.hint);
    write_field_bool(w, "system", e.system);
    w.end_object();
}

// Writes a bare array, so a caller placing it in an object must write the key first. No rows give
// an empty array.
void write_check_results(kt_json::Writer& w, const std::vector<CheckRow>& rows) {
    w.begin_array();
    for (const CheckRow& r : rows) {
        w.begin_object();
        write_field_str(w, "id", r.id);
        write_field_str(w, "label", r.label);
        write_field_str(w, "status", r.status);
        write_field_str(w, "detail", r.detail);
        // write_notice writes only the value, so the key comes separately. "detail" holds the
        // plain text and "detailText" the notice it came from.
        w.key("detailText");
        write_notice(w, r.detail_text);
        w.end_object();
    }
    w.end_array();
}

} // namespace kt_desktop::publish
