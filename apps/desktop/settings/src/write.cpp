/*
 * Turns a settings record into JSON along two paths that share the field tables from fields.hpp:
 * one streams text through a Writer, the other builds a kt_json::Value. On both, visiting the
 * member pointer held in a table entry picks the output form from the member's C++ type at compile
 * time. The nested shortcuts and notifications records have tables of their own and write their
 * own keys. The text path serves a compact form and a file form, and only the file form stamps the
 * current revision.
 */
#include "kt_desktop/settings/write.hpp"

#include "fields.hpp"

#include <type_traits>

namespace kt_desktop::settings {

namespace {

// Writes members without the surrounding braces, so the caller must have an object open. The
// visitor is compiled for every type the member variant can hold, whichever record is passed, so a
// new member type must compile in one of the branches below.
template <typename R>
void write_members(kt_json::Writer& out, const R& rec, const auto& fields) {
    for (const auto& field : fields) {
        std::visit(
            [&](auto member) {
                const auto& v = rec.*member;
                using T = std::remove_cvref_t<decltype(v)>;
                // Nested records are split off before the key is written, because their helpers
                // write it themselves; writing it here as well would put two keys in a row.
                if constexpr (std::is_same_v<T, Shortcuts>) {
                    write_shortcuts_field(out, v);
                } else if constexpr (std::is_same_v<T, Notifications>) {
                    write_notifications_field(out, v);
                } else {
                    out.key(field.key);
                    if constexpr (std::is_same_v<T, std::string>) {
                        out.string(v);
                    } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
                        // An absent value keeps its key and is written as null, which the reader
                        // takes back as absent.
                        v ? out.string(*v) : out.null();
                    } else if constexpr (std::is_same_v<T, bool>) {
                        out.boolean(v);
                    } else if constexpr (std::is_same_v<T, float>) {
                        out.f32(v);
                    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
                        out.begin_array();
                        for (const std::string& s : v) {
                            out.string(s);
                        }
                        out.end_array();
                    } else {
                        // What remains are the unsigned integers; both widths share this call.
                        out.uint(v);
                    }
                }
            },
            field.member);
    }
}

} // namespace

// The key is spelled out here and the table's key for this member is not used, so renaming it
// means changing this line and shortcuts_to_value together.
void write_shortcuts_field(kt_json::Writer& out, const Shortcuts& shortcuts) {
    out.key("shortcuts");
    out.begin_object();
    write_members(out, shortcuts, detail::kShortcutsFields);
    out.end_object();
}

void write_notifications_field(kt_json::Writer& out, const Notifications& notifications) {
    out.key("notifications");
    out.begin_object();
    write_members(out, notifications, detail::kNotificationsFields);
    out.end_object();
}

void write_settings(const Settings& settings, kt_json::Writer& out) {
    out.begin_object();
    write_members(out, settings, detail::kSettingsFields);
    out.end_object();
}

std::string to_compact_text(const Settings& settings) {
    std::string text;
    kt_json::Writer w(text);
    write_settings(settings, w);
    return text;
}

std::string to_file_text(const Settings& settings) {
    // Work on a copy so that the caller's revision stays as it was. A record with revision 1 is
    // written with the current one, which keeps the next load from migrating it again. The other
    // members go out as given, without normalisation.
    Settings copy = settings;
    copy.revision = CURRENT_REVISION;
    std::string text;
    kt_json::Writer w(text, kt_json::Layout::pretty_by(2));
    write_settings(copy, w);
    return text;
}

void shortcuts_to_value(kt_json::Object& object, const Shortcuts& shortcuts) {
    kt_json::Object o;
    for (const auto& field : detail::kShortcutsFields) {
        // The shortcuts table must list string members only: std::get throws
        // std::bad_variant_access on any other alternative.
        o[std::string(field.key)] = shortcuts.*std::get<std::string Shortcuts::*>(field.member);
    }
    object["shortcuts"] = std::move(o);
}

void notifications_to_value(kt_json::Object& object, const Notifications& notifications) {
    kt_json::Object o;
    for (const auto& field : detail::kNotificationsFields) {
        // As with the shortcuts, but here each table entry must hold a bool member.
        o[std::string(field.key)] = notifications.*std::get<bool Notifications::*>(field.member);
    }
    object["notifications"] = std::move(o);
}

void put_field_u16(kt_json::Object& object, std::string_view key, std::uint16_t value) {
    object.insert_or_assign(std::string(key), kt_json::Value(value));
}

// Takes the revision as it stands in the record, unlike to_file_text.
kt_json::Value settings_to_value(const Settings& settings) {
    kt_json::Object o;
    for (const auto& field : detail::kSettingsFields) {
        std::visit(
            [&](auto member) {
                const auto& v = settings.*member;
                using T = std::remove_cvref_t<decltype(v)>;
                const std::string key(field.key);
                if constexpr (std::is_same_v<T, Shortcuts>) {
                    // The helper gets the outer object, not a new one, and adds its own member to
                    // it.
                    shortcuts_to_value(o, v);
                } else if constexpr (std::is_same_v<T, Notifications>) {
                    notifications_to_value(o, v);
                } else if constexpr (std::is_same_v<T, std::uint16_t>) {
                    put_field_u16(o, key, v);
                } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
                    o[key] = v ? kt_json::Value(*v) : kt_json::Value();
                } else if constexpr (std::is_same_v<T, float>) {
                    // The float is widened for the value tree; reading it back narrows it to the
                    // same 32-bit number.
                    o[key] = kt_json::Value::from_f32(v);
                } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
                    kt_json::Array a;
                    for (const std::string& s : v) {
                        a.emplace_back(s);
                    }
                    o[key] = std::move(a);
                } else {
                    o[key] = kt_json::Value(v);
                }
            },
            field.member);
    }
    return o;
}

} // namespace kt_desktop::settings
