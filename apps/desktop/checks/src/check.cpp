/*
 * Builds check rows and turns them into JSON, either streamed into a writer or as a value tree.
 * Both forms carry the same five members, so a member added to one has to be added to the other.
 */
#include "kt_desktop/checks/check.hpp"

#include "kt_desktop/publish/fields.hpp"

namespace kt_desktop::checks {

Check Check::make(std::string_view id, std::string_view label, std::string_view status,
                  session::Notice notice) {
    // The text is copied out first because the notice is moved into the row's last member below.
    std::string detail = notice.text();
    return Check{std::string(id), std::string(label), std::string(status), std::move(detail),
                 std::move(notice)};
}

void write_check(kt_json::Writer& out, const Check& check) {
    out.begin_object();
    out.key("id");
    out.string(check.id);
    out.key("label");
    out.string(check.label);
    out.key("status");
    out.string(check.status);
    out.key("detail");
    out.string(check.detail);
    out.key("detailText");
    publish::write_notice(out, check.detail_text);
    out.end_object();
}

kt_json::Value check_value(const Check& check) {
    // Same keys and order as write_check, with the notice converted to a value instead of being
    // written.
    return kt_json::Object{{"id", check.id},
                           {"label", check.label},
                           {"status", check.status},
                           {"detail", check.detail},
                           {"detailText", publish::notice_to_value(check.detail_text)}};
}

std::string checks_json(const std::vector<Check>& rows) {
    std::string text;
    kt_json::Writer out(text);
    // An empty list still opens and closes the array, giving [].
    out.begin_array();
    for (const Check& row : rows) {
        write_check(out, row);
    }
    out.end_array();
    return text;
}

} // namespace kt_desktop::checks
