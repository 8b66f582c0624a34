#pragma once
// Reading a settings record from JSON: from the text of the settings file, and from the
// argument of the `save_settings` command. Both check JSON kinds and integer widths only;
// missing members take their defaults, except `revision`, which then reads as 0.

#include "kt_desktop/settings/record.hpp"
#include "kt_json/reader.hpp"
#include "kt_json/value.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kt_desktop::settings {

// The object form (members by key, in any order) or the array form (values by position).
std::expected<Settings, kt_json::Error> from_json_text(std::string_view text);

// For a file that from_json_text refused: every member that reads on its own (the others take
// their defaults, a missing revision reads as 0), so that one hand-edited value does not cost
// the user every other setting. None when the text is not a JSON object or array at all.
std::optional<Settings> salvage_json_text(std::string_view text);

// Reads the argument `key` of the command `command` from the request's JSON arguments; `args`
// is nullptr when the request carried a raw byte body instead. A refusal is the text with which
// the interface's call is rejected: "invalid args `settings` for command `save_settings`: ...".
std::expected<Settings, std::string> parse(std::string_view command, std::string_view key,
                                           const kt_json::Value* args);

} // namespace kt_desktop::settings
