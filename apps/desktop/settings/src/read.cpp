// Two sources, one table: the settings file is read token by token in text order (so a repeated
// key is caught where it stands and unknown members are skipped unbuilt), the command argument
// is an already parsed value whose object keys come in byte order. Both stop at the first fault.

#include "kt_desktop/settings/read.hpp"

#include "fields.hpp"
#include "kt_json/record.hpp"

#include <array>
#include <bitset>
#include <fmt/format.h>

namespace kt_desktop::settings {

namespace {

using detail::Field;
using kt_json::Found;
using kt_json::Kind;
using kt_json::Reader;
using kt_json::Token;
using kt_json::Value;

template <typename R>
struct RecordInfo;

template <>
struct RecordInfo<Settings> {
    static constexpr std::string_view expected = "struct Settings";
    static const auto& fields() { return detail::kSettingsFields; }
    // Members not given keep these values; a missing revision reads as 0.
    static Settings missing() {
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
int field_index(std::string_view key) {
    const auto& fields = RecordInfo<R>::fields();
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key == key) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

template <typename T>
std::expected<void, std::string> store(T& slot, std::expected<T, std::string> v) {
    if (!v) {
        return std::unexpected(std::move(v.error()));
    }
    slot = std::move(*v);
    return {};
}

// ---- the parsed value (command argument) ----

template <typename R>
std::expected<R, std::string> record_from_value(const Value& v);

std::expected<std::vector<std::string>, std::string> list_from_value(const Value& v) {
    const kt_json::Array* a = v.as_array();
    if (a == nullptr) {
        return std::unexpected(kt_json::invalid_type(Found::of(v), "a sequence"));
    }
    std::vector<std::string> out;
    out.reserve(a->size());
    for (const Value& e : *a) {
        auto s = kt_json::read_string(Found::of(e));
        if (!s) {
            return std::unexpected(std::move(s.error()));
        }
        out.push_back(std::move(*s));
    }
    return out;
}

template <typename R>
std::expected<void, std::string> field_from_value(R& rec, const Field<R>& field, const Value& v) {
    return std::visit(
        [&](auto member) -> std::expected<void, std::string> {
            auto& slot = rec.*member;
            using T = std::remove_reference_t<decltype(slot)>;
            const Found f = Found::of(v);
            if constexpr (std::is_same_v<T, std::string>) {
                return store(slot, kt_json::read_string(f));
            } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
                if (v.is_null()) {
                    slot.reset();
                    return {};
                }
                auto s = kt_json::read_string(f);
                if (!s) {
                    return std::unexpected(std::move(s.error()));
                }
                slot = std::move(*s);
                return {};
            } else if constexpr (std::is_same_v<T, bool>) {
                return store(slot, kt_json::read_bool(f));
            } else if constexpr (std::is_same_v<T, std::uint32_t>) {
                return store(slot, kt_json::read_u32(f));
            } else if constexpr (std::is_same_v<T, std::uint16_t>) {
                return store(slot, kt_json::read_u16(f));
            } else if constexpr (std::is_same_v<T, float>) {
                return store(slot, kt_json::read_f32(f));
            } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
                return store(slot, list_from_value(v));
            } else {
                return store(slot, record_from_value<T>(v));
            }
        },
        field.member);
}

template <typename R>
std::expected<R, std::string> record_from_value(const Value& v) {
    using Info = RecordInfo<R>;
    const auto& fields = Info::fields();
    R rec = Info::missing();
    if (const kt_json::Object* o = v.as_object()) {
        for (const auto& [key, member] : *o) { // ascending byte order of the keys
            const int i = field_index<R>(key);
            if (i < 0) {
                continue; // unknown keys are not examined at all
            }
            auto r = field_from_value(rec, fields[static_cast<std::size_t>(i)], member);
            if (!r) {
                return std::unexpected(std::move(r.error()));
            }
        }
        return rec;
    }
    if (const kt_json::Array* a = v.as_array()) {
        const std::size_t n = std::min(a->size(), fields.size());
        for (std::size_t i = 0; i < n; ++i) {
            auto r = field_from_value(rec, fields[i], (*a)[i]);
            if (!r) {
                return std::unexpected(std::move(r.error()));
            }
        }
        if (a->size() > fields.size()) {
            return std::unexpected(kt_json::invalid_length(a->size(), "fewer elements in array"));
        }
        return rec;
    }
    return std::unexpected(kt_json::invalid_type(Found::of(v), Info::expected));
}

// ---- the settings file text ----

using TextResult = std::expected<void, kt_json::Error>;

kt_json::Error fault(std::string message) {
    return {std::move(message), 0};
}

template <typename R>
TextResult record_from_text(Reader& r, R& rec);

// The current token as a found value; a syntax fault or an out-of-range number is the error.
std::expected<Found, kt_json::Error> found_at(const Reader& r) {
    return Found::of(r);
}

template <typename T>
TextResult store_text(T& slot, std::expected<T, std::string> v, Reader& r) {
    if (!v) {
        return std::unexpected(fault(std::move(v.error())));
    }
    slot = std::move(*v);
    r.advance();
    return {};
}

TextResult list_from_text(Reader& r, std::vector<std::string>& out) {
    auto f = found_at(r);
    if (!f) {
        return std::unexpected(f.error());
    }
    if (f->kind != Kind::array) {
        return std::unexpected(fault(kt_json::invalid_type(*f, "a sequence")));
    }
    r.advance();
    out.clear();
    while (r.peek() != Token::end_array) {
        auto e = found_at(r);
        if (!e) {
            return std::unexpected(e.error());
        }
        auto s = kt_json::read_string(*e);
        if (!s) {
            return std::unexpected(fault(std::move(s.error())));
        }
        out.push_back(std::move(*s));
        r.advance();
    }
    r.advance();
    return {};
}

template <typename R>
TextResult field_from_text(Reader& r, R& rec, const Field<R>& field) {
    return std::visit(
        [&](auto member) -> TextResult {
            auto& slot = rec.*member;
            using T = std::remove_reference_t<decltype(slot)>;
            if constexpr (std::is_same_v<T, std::vector<std::string>>) {
                return list_from_text(r, slot);
            } else if constexpr (std::is_same_v<T, Shortcuts> || std::is_same_v<T, Notifications>) {
                return record_from_text(r, slot);
            } else {
                auto f = found_at(r);
                if (!f) {
                    return std::unexpected(f.error());
                }
                if constexpr (std::is_same_v<T, std::string>) {
                    return store_text(slot, kt_json::read_string(*f), r);
                } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
                    if (f->kind == Kind::null) {
                        slot.reset();
                        r.advance();
                        return {};
                    }
                    auto text = kt_json::read_string(*f);
                    if (!text) {
                        return std::unexpected(fault(std::move(text.error())));
                    }
                    slot = std::move(*text);
                    r.advance();
                    return {};
                } else if constexpr (std::is_same_v<T, bool>) {
                    return store_text(slot, kt_json::read_bool(*f), r);
                } else if constexpr (std::is_same_v<T, std::uint32_t>) {
                    return store_text(slot, kt_json::read_u32(*f), r);
                } else if constexpr (std::is_same_v<T, std::uint16_t>) {
                    return store_text(slot, kt_json::read_u16(*f), r);
                } else {
                    static_assert(std::is_same_v<T, float>);
                    return store_text(slot, kt_json::read_f32(*f), r);
                }
            }
        },
        field.member);
}

template <typename R>
TextResult record_from_text(Reader& r, R& rec) {
    using Info = RecordInfo<R>;
    const auto& fields = Info::fields();
    auto f = found_at(r);
    if (!f) {
        return std::unexpected(f.error());
    }
    rec = Info::missing();
    if (f->kind == Kind::object) {
        r.advance();
        std::bitset<64> given;
        while (r.peek() == Token::key) {
            const int i = field_index<R>(r.text());
            if (i < 0) {
                r.advance();
                if (auto s = r.skip_value(); !s) {
                    return s;
                }
                continue;
            }
            if (given.test(static_cast<std::size_t>(i))) {
                return std::unexpected(fault(kt_json::duplicate_field(r.text())));
            }
            given.set(static_cast<std::size_t>(i));
            r.advance();
            if (auto s = field_from_text(r, rec, fields[static_cast<std::size_t>(i)]); !s) {
                return s;
            }
        }
        if (r.peek() == Token::error) {
            return std::unexpected(r.error());
        }
        r.advance(); // the closing brace
        return {};
    }
    if (f->kind == Kind::array) {
        r.advance();
        std::size_t i = 0;
        while (r.peek() != Token::end_array) {
            if (r.peek() == Token::error) {
                return std::unexpected(r.error());
            }
            if (i == fields.size()) {
                return std::unexpected(fault("trailing characters"));
            }
            if (auto s = field_from_text(r, rec, fields[i++]); !s) {
                return s;
            }
        }
        r.advance();
        return {};
    }
    return std::unexpected(fault(kt_json::invalid_type(*f, Info::expected)));
}

} // namespace

std::expected<Settings, kt_json::Error> from_json_text(std::string_view text) {
    Reader r(text);
    Settings s;
    if (auto ok = record_from_text(r, s); !ok) {
        return std::unexpected(ok.error());
    }
    if (r.peek() == Token::error) {
        return std::unexpected(r.error());
    }
    return s;
}

std::expected<Settings, std::string> parse(std::string_view command, std::string_view key,
                                           const Value* args) {
    const auto reject = [&](const std::string& reason) {
        return std::unexpected(
            fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason));
    };
    if (args == nullptr) {
        return reject(fmt::format(
            "command {} expected a value for key {} but the IPC call used a bytes payload", command,
            key));
    }
    const Value* arg = args->find(key);
    if (arg == nullptr) {
        return reject(fmt::format("command {} missing required key {}", command, key));
    }
    auto rec = record_from_value<Settings>(*arg);
    if (!rec) {
        return reject(rec.error());
    }
    return std::move(*rec);
}

} // namespace kt_desktop::settings
