/*
 * Branches on each type at compile time to walk wire types in two ways. Filler recurses through
 * containers, variants and nested records, writing values derived from one counter that its calls
 * share, so the result depends on visiting order. layout_text uses only field names and types,
 * which type_text turns into short words. hex and unhex stand apart, converting between bytes and
 * digit text.
 */
#pragma once
// Test helpers driven by the field lists: fill every field of a value with a non-default
// value, and describe a record's wire layout as text to compare with a hand-written table.

#include "kt_proto/encoding.hpp"

#include <string>
#include <utility>
#include <vector>

namespace kt_proto_test {

using namespace kt_proto;

// Values that need several varint bytes, negative numbers and non-ASCII text, so that a field
// read with the wrong width or sign does not round-trip by accident.
struct Filler {
    // Raised at the start of every fill call, containers included, so the first value written uses
    // 2.
    unsigned n = 1;

    template <class T>
    void fill(T& v) {
        ++n;
        // bool and uint8_t are unsigned integral types too, so both must be tested before the
        // general unsigned branch.
        if constexpr (std::is_same_v<T, bool>) {
            v = true;
        } else if constexpr (std::is_same_v<T, std::uint8_t>) {
            v = static_cast<std::uint8_t>(0x80 + n);
        } else if constexpr (std::is_same_v<T, u128>) {
            v = (static_cast<u128>(0x8000000000000000ULL + n) << 64) | (n * 7);
        } else if constexpr (std::is_unsigned_v<T> && std::is_integral_v<T>) {
            // Counts down from the type's maximum: a uint16_t with n = 2 becomes 65533.
            v = static_cast<T>(static_cast<T>(~T{0}) - n);
        } else if constexpr (std::is_signed_v<T> && std::is_integral_v<T>) {
            // The inner cast makes the negation signed, as n is unsigned: n = 2 gives -294.
            v = static_cast<T>(-static_cast<T>(100 + n * 97));
        } else if constexpr (std::is_floating_point_v<T>) {
            // Multiples of 1.25 this small are exact in binary, so float and double compare equal
            // after a round trip.
            v = static_cast<T>(-1.25 * n);
        } else if constexpr (WireEnum<T>) {
            v = static_cast<T>(enum_count<T>() - 1);
        } else if constexpr (kIsUnitIndex<T>) {
            v.value = T::kCount - 1;
        } else if constexpr (std::is_same_v<T, std::string>) {
            v = "\xC3\xA9t\xC3\xA9 " + std::to_string(n);
        } else if constexpr (std::is_same_v<T, Bytes>) {
            v = {0x00, 0xFF, static_cast<std::uint8_t>(n), 0x00};
        } else if constexpr (kIsVector<T>) {
            v.resize(2);
            fill(v[0]);
            fill(v[1]);
        } else if constexpr (kIsOptional<T>) {
            fill(v.emplace());
        } else if constexpr (kIsVariant<T>) {
            emplace_nonzero(v, std::make_index_sequence<std::variant_size_v<T>>{});
        } else if constexpr (WireRecord<T>) {
            T::visit_fields(v, [&](std::string_view, auto& field) { fill(field); });
        }
    }

    template <class V, std::size_t... I>
    void emplace_nonzero(V& v, std::index_sequence<I...>) {
        constexpr std::size_t count = sizeof...(I);
        // Fixed before the fold below, because the nested fill changes n. Index 0 is taken only
        // when it is the sole alternative, which also avoids a modulo by zero; with four
        // alternatives and n = 5 the pick is 1 + 5 % 3 = 3.
        const std::size_t pick = count == 1 ? 0 : 1 + n % (count - 1);
        ((I == pick ? (fill(v.template emplace<I>()), 0) : 0), ...);
    }
};

template <class T>
std::string type_text() {
    if constexpr (std::is_same_v<T, bool>) {
        return "bool";
    } else if constexpr (std::is_same_v<T, std::uint8_t>) {
        return "u8";
    } else if constexpr (std::is_same_v<T, std::uint16_t>) {
        return "u16";
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
        return "u32";
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        return "u64";
    } else if constexpr (std::is_same_v<T, u128>) {
        return "u128";
    } else if constexpr (std::is_same_v<T, std::int16_t>) {
        return "i16";
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
        return "i32";
    } else if constexpr (std::is_same_v<T, float>) {
        return "f32";
    } else if constexpr (std::is_same_v<T, double>) {
        return "f64";
    } else if constexpr (std::is_same_v<T, std::string>) {
        return "String";
    } else if constexpr (std::is_same_v<T, Bytes>) {
        return "bytes";
    } else if constexpr (kIsUnitIndex<T>) {
        return "enum" + std::to_string(T::kCount);
    } else if constexpr (kIsVector<T>) {
        return "list<" + type_text<typename T::value_type>() + ">";
    } else if constexpr (kIsOptional<T>) {
        return "option<" + type_text<typename T::value_type>() + ">";
    } else if constexpr (WireRecord<T>) {
        // A nested record contributes its name alone; its own fields are not expanded.
        return std::string(T::kName);
    } else if constexpr (WireEnum<T>) {
        return "enum" + std::to_string(enum_count<T>());
    } else {
        // Whatever is left must be a variant: another type, such as int64_t, fails to compile
        // here.
        return "variant" + std::to_string(std::variant_size_v<T>);
    }
}

// "protocol u16, name String, version String"
template <class R>
std::string layout_text() {
    std::string out;
    // Exists only to give visit_fields something to bind to; its contents are never read.
    R value{};
    R::visit_fields(value, [&]<class F>(std::string_view name, F&) {
        if (!out.empty()) {
            out += ", ";
        }
        out += name;
        out += ' ';
        out += type_text<F>();
    });
    return out;
}

// Name and layout of every alternative of a variant, in wire-index order.
template <class V, std::size_t... I>
std::vector<std::pair<std::string, std::string>> layouts(std::index_sequence<I...>) {
    return {{std::string(std::variant_alternative_t<I, V>::kName),
             layout_text<std::variant_alternative_t<I, V>>()}...};
}

// Upper-case pairs with single spaces between: bytes 10 and 255 give "0A FF", and no bytes give an
// empty string.
inline std::string hex(const Bytes& b) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i > 0) {
            out += ' ';
        }
        out += kDigits[b[i] >> 4];
        out += kDigits[b[i] & 15];
    }
    return out;
}

inline Bytes unhex(std::string_view text) {
    Bytes out;
    // The pending high digit, or -1 for none, since 0 is a valid digit.
    int nibble = -1;
    for (char c : text) {
        int v = -1;
        if (c >= '0' && c <= '9') {
            v = c - '0';
        } else if (c >= 'A' && c <= 'F') {
            v = c - 'A' + 10;
        } else if (c >= 'a' && c <= 'f') {
            v = c - 'a' + 10;
        }
        if (v < 0) {
            // Skipped characters leave a pending digit in place, so "A B" still gives the byte
            // 0xAB.
            continue;
        }
        if (nibble < 0) {
            nibble = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(nibble * 16 + v));
            nibble = -1;
        }
    }
    return out;
}

} // namespace kt_proto_test
