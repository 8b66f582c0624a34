// Two sources, one member table: the settings file is read token by token in text order (so a
// repeated key is caught where it stands and unknown members are skipped unbuilt), the command
// argument is an already parsed value whose object keys come in byte order. Both stop at the
// first fault.

#include "kt_desktop/settings/read.hpp"

#include "fields.hpp"
#include "kt_json/record.hpp"

#include <array>
#include <fmt/format.h>

namespace kt_desktop::settings {

namespace {

using detail::Field;
using kt_json::Found;
using kt_json::Reader;
using kt_json::Value;

// Left undefined on purpose of the lookup: a record type without a specialisation fails to compile
// instead of being read with wrong keys.
template <typename R>
struct RecordInfo;

template <>
struct RecordInfo<Settings> {
    // Names the record in refusals; read_member returns this text itself when a salvaged nested
    // record is neither object nor array.
    static constexpr std::string_view expected = "struct Settings";
    static const auto& fields() { return detail::kSettingsFields; }
    // Members not given keep these values; a missing revision reads as 0.
    static Settings missing() {
        // The zero makes migrate treat a file without a revision as the oldest form, so load runs
        // the revision 0 step on it. Keeping the revision from defaults() would hide that the
        // member was not given.
        Settings s = Settings::defaults();
        s.revision = 0;
        return s;
    }
};

template <>
struct RecordInfo<Shortcuts> {
    static constexpr std::string_view expected = "struct Shortcuts";
    static const auto& fields() { return detail::kShortcutsFields; }
    static Shortcuts missing() { return Shortcuts::defaults(); }
};

template <>
struct RecordInfo<Notifications> {
    static constexpr std::string_view expected = "struct Notifications";
    static const auto& fields() { return detail::kNotificationsFields; }
    static Notifications missing() { return {}; }
};

template <typename R>
std::span<const std::string_view> keys_of() {
    // Built once per record type, at the first call. It must be static because the returned span
    // points into it. Keys keep the table's order, so the index handed to a read_record callback
    // also selects the right entry of fields().
    static const auto keys = [] {
        const auto& fields = RecordInfo<R>::fields();
        // The length comes from the table's own type, so a table that grows needs no change here.
        std::array<std::string_view, std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>> k;
        for (std::size_t i = 0; i < k.size(); ++i) {
            k[i] = fields[i].key;
        }
        return k;
    }();
    return keys;
}

// Stores a read value, or passes the refusal on.
template <typename T, typename E>
std::expected<void, E> store(T& slot, std::expected<T, E> v) {
    // On a refusal the slot is not touched, and salvage relies on this to keep the default.
    if (!v) {
        return std::unexpected(std::move(v.error()));
    }
    slot = std::move(*v);
    return {};
}

std::expected<std::optional<std::string>, std::string> read_optional_string(const Found& f) {
    // A null is a successful read of "no value", unlike a refusal: null clears the slot, while a
    // number is passed to read_string like any other kind.
    if (f.kind == kt_json::Kind::null) {
        return std::nullopt;
    }
    auto s = kt_json::read_string(f);
    if (!s) {
        return std::unexpected(std::move(s.error()));
    }
    return std::move(*s);
}

// The kind reader of each member type.
auto kind_reader(const std::string*) {
    // The pointer only selects the overload by the slot's type and is not dereferenced. Each
    // overload returns a function of a different type, hence the auto.
    return &kt_json::read_string;
}
auto kind_reader(const std::optional<std::string>*) {
    return &read_optional_string;
}
auto kind_reader(const bool*) {
    return &kt_json::read_bool;
}
auto kind_reader(const std::uint32_t*) {
    return &kt_json::read_u32;
}
auto kind_reader(const std::uint16_t*) {
    return &kt_json::read_u16;
}
auto kind_reader(const float*) {
    return &kt_json::read_f32;
}

// Declared ahead because read_member calls these two for nested records, while they call
// read_member for each member.
template <typename R>
std::expected<R, std::string> record_from_value(const Value& v);
template <typename R>
R record_salvaged(const Value& v);

// Reads one member into its slot; nested records are read whole, or salvaged member by member.
template <typename Slot>
std::expected<void, std::string> read_member(Slot& slot, const Value& member, bool salvage) {
    if constexpr (std::is_same_v<Slot, std::vector<std::string>>) {
        return store(slot, kt_json::read_string_list(member));
    } else if constexpr (std::is_same_v<Slot, Shortcuts> || std::is_same_v<Slot, Notifications>) {
        // Salvaging a nested record succeeds once it is an object or array: with a number under
        // "mute" and a text under "leave", mute keeps its default and leave is taken. The strict
        // branch would refuse the whole record for that one number.
        if (salvage) {
            if (!member.is_object() && !member.is_array()) {
                return std::unexpected(std::string(RecordInfo<Slot>::expected));
            }
            slot = record_salvaged<Slot>(member);
            return {};
        }
        return store(slot, record_from_value<Slot>(member));
    } else {
        return store(slot, kind_reader(&slot)(Found::of(member)));
    }
}

// Strict form: rec starts from the missing() values and is returned only if the whole read
// succeeds, so a caller never gets a half-filled record.
template <typename R>
std::expected<R, std::string> record_from_value(const Value& v) {
    R rec = RecordInfo<R>::missing();
    auto read = kt_json::read_record(
        v, keys_of<R>(), RecordInfo<R>::expected,
        [&](std::size_t i, const Value& member) -> std::expected<void, std::string> {
            // The visit turns the table entry into a typed reference to the slot. Passing false
            // keeps nested records strict too.
            return std::visit([&](auto field) { return read_member(rec.*field, member, false); },
                              RecordInfo<R>::fields()[i].member);
        });
    if (!read) {
        return std::unexpected(std::move(read.error()));
    }
    return rec;
}

// Every member that reads on its own, in either form; the others keep their defaults. A member
// of the wrong kind leaves its slot as it was, since a refused read stores nothing.
template <typename R>
R record_salvaged(const Value& v) {
    R rec = RecordInfo<R>::missing();
    const auto& fields = RecordInfo<R>::fields();
    const auto* items = v.as_array();
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const Value* member = nullptr;
        if (v.is_object()) {
            // Objects are matched by key and arrays by index. A two-item array thus fills
            // serverUrl and audioDevice, and the members beyond its end keep their defaults.
            member = v.find(fields[i].key);
        } else if (items != nullptr && i < items->size()) {
            member = &(*items)[i];
        }
        if (member != nullptr) {
            // The refusal is dropped so that the walk goes on: {"fps":"fast","volume":0.5} keeps
            // the default fps and still takes the volume.
            std::visit([&](auto field) { (void)read_member(rec.*field, *member, true); },
                       fields[i].member);
        }
    }
    return rec;
}

// Nested records recurse on the same reader, which continues from where the outer record stands,
// so an inner error reaches the caller as a kt_json::Error of the same text.
template <typename R>
std::expected<R, kt_json::Error> record_from_text(Reader& r) {
    R rec = RecordInfo<R>::missing();
    auto read = kt_json::read_record(
        r, keys_of<R>(), RecordInfo<R>::expected,
        [&](std::size_t i, Reader& reader) -> std::expected<void, kt_json::Error> {
            return std::visit(
                [&](auto field) -> std::expected<void, kt_json::Error> {
                    auto& slot = rec.*field;
                    using T = std::remove_reference_t<decltype(slot)>;
                    if constexpr (std::is_same_v<T, std::vector<std::string>>) {
                        return store(slot, kt_json::take_string_list(reader));
                    } else if constexpr (std::is_same_v<T, Shortcuts> ||
                                         std::is_same_v<T, Notifications>) {
                        return store(slot, record_from_text<T>(reader));
                    } else {
                        return store(slot, kt_json::take(reader, kind_reader(&slot)));
                    }
                },
                RecordInfo<R>::fields()[i].member);
        });
    if (!read) {
        return std::unexpected(std::move(read.error()));
    }
    return rec;
}

} // namespace

// Values are returned as read, without range checks: an fps of 500 stays 500 until normalize
// lowers it to 120. Besides load, keep_refused_file_aside calls this to decide whether the current
// file must be set aside, so stricter reading here also sets more files aside.
std::expected<Settings, kt_json::Error> from_json_text(std::string_view text) {
    Reader r(text);
    auto s = record_from_text<Settings>(r);
    // A finished record does not prove that the text ends there, so the reader is asked once more.
    // The test of s comes first, which lets a failed read return its own error.
    if (s && r.peek() == kt_json::Token::error) {
        return std::unexpected(r.error()); // text after the document
    }
    return s;
}

// Works only on text that parses as JSON as a whole. A file cut off in the middle, or one holding
// just a number, gives nullopt, and load then stays with the defaults.
std::optional<Settings> salvage_json_text(std::string_view text) {
    auto v = kt_json::parse(text);
    if (!v || (!v->is_object() && !v->is_array())) {
        return std::nullopt;
    }
    return record_salvaged<Settings>(*v);
}

std::expected<Settings, std::string> parse(std::string_view command, std::string_view key,
                                           const Value* args) {
    // Gives all refusals the same prefix, with the key before the command. Capturing by reference
    // is fine because the lambda is used only within this call.
    const auto reject = [&](const std::string& reason) {
        return std::unexpected(
            fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason));
    };
    // Must come before the lookup, which dereferences args; a null pointer here stands for a call
    // that carried bytes.
    if (args == nullptr) {
        return reject(fmt::format(
            "command {} expected a value for key {} but the IPC call used a bytes payload", command,
            key));
    }
    const Value* arg = args->find(key);
    if (arg == nullptr) {
        return reject(fmt::format("command {} missing required key {}", command, key));
    }
    // Uses the strict reader, so one bad member refuses the whole argument where a settings file
    // would be salvaged. Neither migrate nor normalize runs here.
    auto rec = record_from_value<Settings>(*arg);
    if (!rec) {
        return reject(rec.error());
    }
    return std::move(*rec);
}

} // namespace kt_desktop::settings
