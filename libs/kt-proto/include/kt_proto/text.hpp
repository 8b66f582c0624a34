#pragma once
// Text forms of the wire types for log lines: a unit variant prints as its name, a record as
// its name followed by its fields, a list as its elements, an option as Some(..) or None.

#include "kt_proto/encoding.hpp"

#include <fmt/format.h>
#include <string>
#include <utility>
#include <variant>

namespace kt_proto {

std::string u128_text(u128 value);

template <class T>
void append_text(std::string& out, const T& v);

// The alternative held, through a table of one small function per alternative rather than
// std::visit's dispatch, which costs g++ far more to compile for the 60-way message set.
template <class V, std::size_t... I>
void append_alternative(std::string& out, const V& v, std::index_sequence<I...>) {
    using Fn = void (*)(std::string&, const V&);
    static constexpr Fn kTable[] = {
        +[](std::string& o, const V& vv) { append_text(o, *std::get_if<I>(&vv)); }...};
    if (v.valueless_by_exception()) {
        throw std::bad_variant_access{};
    }
    kTable[v.index()](out, v);
}

template <class T>
void append_text(std::string& out, const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
        out += v ? "true" : "false";
    } else if constexpr (std::is_same_v<T, u128>) {
        out += u128_text(v);
    } else if constexpr (std::is_arithmetic_v<T>) {
        fmt::format_to(std::back_inserter(out), "{}", +v);
    } else if constexpr (WireEnum<T>) {
        out += wire_names(v)[static_cast<std::size_t>(v)];
    } else if constexpr (kIsUnitIndex<T>) {
        fmt::format_to(std::back_inserter(out), "{}", v.value);
    } else if constexpr (std::is_same_v<T, std::string>) {
        fmt::format_to(std::back_inserter(out), "{:?}", v);
    } else if constexpr (kIsVector<T>) {
        out += '[';
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i > 0) {
                out += ", ";
            }
            append_text(out, v[i]);
        }
        out += ']';
    } else if constexpr (kIsOptional<T>) {
        if (!v) {
            out += "None";
            return;
        }
        out += "Some(";
        append_text(out, *v);
        out += ')';
    } else if constexpr (VariantWrapper<T>) {
        append_text(out, static_cast<const typename T::Variant&>(v));
    } else if constexpr (kIsVariant<T>) {
        append_alternative(out, v, std::make_index_sequence<std::variant_size_v<T>>{});
    } else if constexpr (WireRecord<T>) {
        out += T::kName;
        bool first = true;
        T::visit_fields(v, [&](std::string_view name, const auto& field) {
            out += first ? " { " : ", ";
            first = false;
            out += name;
            out += ": ";
            append_text(out, field);
        });
        if (!first) {
            out += " }";
        }
    } else {
        static_assert(sizeof(T) == 0, "type has no text form");
    }
}

template <class T>
std::string text(const T& v) {
    std::string out;
    append_text(out, v);
    return out;
}

} // namespace kt_proto

template <class T>
requires kt_proto::WireRecord<T> || kt_proto::WireEnum<T>
struct fmt::formatter<T> {
    constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
    template <class Ctx>
    auto format(const T& v, Ctx& ctx) const {
        return fmt::format_to(ctx.out(), "{}", kt_proto::text(v));
    }
};
