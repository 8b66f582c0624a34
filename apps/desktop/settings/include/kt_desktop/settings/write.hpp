#pragma once
// The JSON forms of a settings record: the compact text sent to the interface (declaration
// order), the value snapshot of the diagnostics report (key order), and the file text.

#include "kt_desktop/settings/record.hpp"
#include "kt_json/value.hpp"
#include "kt_json/writer.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace kt_desktop::settings {

// Appends the record as one object, members in declaration order, `revision` as held.
void write_settings(const Settings& settings, kt_json::Writer& out);
void write_shortcuts_field(kt_json::Writer& out, const Shortcuts& shortcuts);
void write_notifications_field(kt_json::Writer& out, const Notifications& notifications);

// The compact text of `write_settings` on its own.
std::string to_compact_text(const Settings& settings);
// The file form: indented by two spaces, `revision` always written as the current revision.
std::string to_file_text(const Settings& settings);

// Value builders: each inserts (or replaces) one member of the object under construction.
void shortcuts_to_value(kt_json::Object& object, const Shortcuts& shortcuts);
void notifications_to_value(kt_json::Object& object, const Notifications& notifications);
void put_field_u16(kt_json::Object& object, std::string_view key, std::uint16_t value);

// The snapshot: 32-bit floats widened to 64 bits, non-finite floats as null.
kt_json::Value settings_to_value(const Settings& settings);

} // namespace kt_desktop::settings
