#pragma once
// The compact binary encoding shared by every peer message: varints, zigzag, raw floats,
// length-prefixed strings and lists, enumerations as an index followed by their fields.
//
// A record declares its fields once with KT_PROTO_RECORD; the same field list drives encoding,
// decoding, size computation and the text form, so the two directions cannot drift apart.

#include "kt_proto/preprocessor.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace kt_proto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
__extension__ using u128 = unsigned __int128;

// Floats travel as their little-endian bytes, copied as they are in memory.
static_assert(std::endian::native == std::endian::little);

// The kind of a refused decode. Only the first problem met is reported.
struct WireError {
    enum Kind : std::uint8_t { UnexpectedEnd, BadVarint, BadBool, BadUtf8, BadOption, BadValue };
    Kind kind;

    constexpr WireError(Kind k)
        : kind(k) {} // NOLINT: lets `return WireError::BadBool` read naturally
    std::string_view display() const;
    friend constexpr bool operator==(WireError, WireError) = default;
};

// A decoder never reserves more than this for a declared length before the bytes are there.
inline constexpr std::size_t kMaxReserveBytes = 1 << 20;

// A cursor over borrowed input. Reads fail without moving past the end; the first error
// sticks, so a caller can check once at the end of a record.
class Reader {
public:
    explicit Reader(ByteView input) : input_(input) {}

    std::size_t remaining() const { return input_.size() - pos_; }
    std::size_t position() const { return pos_; }
    ByteView rest() const { return input_.subspan(pos_); }
    const std::optional<WireError>& error() const { return error_; }

    bool fail(WireError e) {
        if (!error_) {
            error_ = e;
        }
        return false;
    }

    bool take_u8(std::uint8_t& out) {
        if (pos_ >= input_.size()) {
            return fail(WireError::UnexpectedEnd);
        }
        out = input_[pos_++];
        return true;
    }

    bool take_raw(std::size_t n, ByteView& out) {
        if (n > remaining()) {
            return fail(WireError::UnexpectedEnd);
        }
        out = input_.subspan(pos_, n);
        pos_ += n;
        return true;
    }

    // A varint of at most `max_bytes` bytes whose last allowed byte is at most `last_max`.
    template <class U>
    bool take_varint(U& out, unsigned max_bytes, std::uint8_t last_max) {
        U value = 0;
        for (unsigned i = 0;; ++i) {
            if (pos_ >= input_.size()) {
                return fail(WireError::UnexpectedEnd);
            }
            const std::uint8_t b = input_[pos_++];
            value |= static_cast<U>(b & 0x7F) << (7 * i);
            if (i + 1 == max_bytes) {
                if (b > last_max) {
                    return fail(WireError::BadVarint);
                }
                break;
            }
            if ((b & 0x80) == 0) {
                break;
            }
        }
        out = value;
        return true;
    }

private:
    ByteView input_;
    std::size_t pos_ = 0;
    std::optional<WireError> error_;
};

// Where the writers put bytes: at the end of a buffer, or nowhere when only the size is wanted.
// One type for both, so that each record's writer is compiled once rather than once per
// destination.
class Sink {
public:
    Sink() = default; // counts only
    explicit Sink(Bytes& out) : out_(&out) {}

    void push(std::uint8_t b) {
        if (out_ != nullptr) {
            out_->push_back(b);
        }
        ++size_;
    }
    void append(const std::uint8_t* p, std::size_t n) {
        if (out_ != nullptr) {
            out_->insert(out_->end(), p, p + n);
        }
        size_ += n;
    }
    // Bytes written through this sink.
    std::size_t size() const { return size_; }

private:
    Bytes* out_ = nullptr;
    std::size_t size_ = 0;
};

// ---- primitives -------------------------------------------------------------------------------

template <class Sink, class U>
void put_varint(Sink& sink, U value) {
    std::uint8_t buf[19];
    std::size_t n = 0;
    while (value >= 0x80) {
        buf[n++] = static_cast<std::uint8_t>(value) | 0x80;
        value >>= 7;
    }
    buf[n++] = static_cast<std::uint8_t>(value);
    sink.append(buf, n);
}

std::size_t varint_len(std::uint64_t value);

void put_bytes(Bytes& out, ByteView bytes);
std::expected<std::uint64_t, WireError> take_varint_u64(Reader& reader);
std::expected<std::uint32_t, WireError> take_varint_u32(Reader& reader);
std::expected<std::uint16_t, WireError> take_varint_u16(Reader& reader);
std::expected<Bytes, WireError> take_byte_vec(Reader& reader);

bool is_valid_utf8(ByteView bytes);

// ---- declarations that drive the generic codec ------------------------------------------------

// An enumeration without data on the wire whose variants carry no name of their own (the
// Parts give only how many values it has).
template <std::uint32_t Count>
struct UnitIndex {
    std::uint32_t value = 0;
    static constexpr std::uint32_t kCount = Count;
    friend constexpr bool operator==(UnitIndex, UnitIndex) = default;
};

template <class T>
concept WireRecord = requires(T& t) {
    T::kName;
    T::visit_fields(t, [](std::string_view, auto&) {});
};

template <class T>
concept WireEnum = std::is_enum_v<T> && requires(T t) {
    wire_names(t);
};

// A named type derived from a variant, as the largest message set is, encodes as that variant.
template <class T>
concept VariantWrapper = requires {
    typename T::Variant;
}
&&std::is_base_of_v<typename T::Variant, T>;

template <class T>
inline constexpr bool kIsVariant = false;
template <class... Ts>
inline constexpr bool kIsVariant<std::variant<Ts...>> = true;

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

template <class T>
inline constexpr bool kIsVector = false;
template <class T>
inline constexpr bool kIsVector<std::vector<T>> = true;

template <class T>
inline constexpr bool kIsUnitIndex = false;
template <std::uint32_t N>
inline constexpr bool kIsUnitIndex<UnitIndex<N>> = true;

template <class E>
constexpr std::uint32_t enum_count() {
    return static_cast<std::uint32_t>(wire_names(E{}).size());
}

// ---- writer -----------------------------------------------------------------------------------

template <class Sink, class T>
void put(Sink& sink, const T& v);

// Writes the alternative held through a table of one small function per alternative: with the
// 60-way message set, std::visit's own dispatch costs g++ much more to compile.
template <class Sink, class V, std::size_t... I>
void put_alternative(Sink& sink, const V& v, std::index_sequence<I...>) {
    using Fn = void (*)(Sink&, const V&);
    static constexpr Fn kTable[] = {+[](Sink& s, const V& vv) { put(s, *std::get_if<I>(&vv)); }...};
    if (v.valueless_by_exception()) {
        throw std::bad_variant_access{};
    }
    kTable[v.index()](sink, v);
}

template <class Sink, class T>
void put(Sink& sink, const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
        sink.push(v ? 1 : 0);
    } else if constexpr (std::is_same_v<T, std::uint8_t>) {
        sink.push(v);
    } else if constexpr (std::is_same_v<T, std::uint16_t> || std::is_same_v<T, std::uint32_t> ||
                         std::is_same_v<T, std::uint64_t> || std::is_same_v<T, u128>) {
        put_varint(sink, v);
    } else if constexpr (std::is_same_v<T, std::int16_t> || std::is_same_v<T, std::int32_t>) {
        using U = std::make_unsigned_t<T>;
        // Zigzag: the shift is done unsigned so that negative values do not overflow.
        const U zz = static_cast<U>(static_cast<U>(static_cast<U>(v) << 1) ^
                                    static_cast<U>(v >> (sizeof(T) * 8 - 1)));
        put_varint(sink, zz);
    } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
        std::uint8_t raw[sizeof(T)];
        std::memcpy(raw, &v, sizeof(T));
        sink.append(raw, sizeof(T));
    } else if constexpr (WireEnum<T>) {
        put_varint(sink, static_cast<std::uint32_t>(v));
    } else if constexpr (kIsUnitIndex<T>) {
        put_varint(sink, v.value);
    } else if constexpr (std::is_same_v<T, std::string>) {
        put_varint(sink, static_cast<std::uint64_t>(v.size()));
        sink.append(reinterpret_cast<const std::uint8_t*>(v.data()), v.size());
    } else if constexpr (std::is_same_v<T, Bytes>) {
        put_varint(sink, static_cast<std::uint64_t>(v.size()));
        sink.append(v.data(), v.size());
    } else if constexpr (kIsVector<T>) {
        put_varint(sink, static_cast<std::uint64_t>(v.size()));
        for (const auto& item : v) {
            put(sink, item);
        }
    } else if constexpr (kIsOptional<T>) {
        sink.push(v ? 1 : 0);
        if (v) {
            put(sink, *v);
        }
    } else if constexpr (VariantWrapper<T>) {
        put(sink, static_cast<const typename T::Variant&>(v));
    } else if constexpr (kIsVariant<T>) {
        put_varint(sink, static_cast<std::uint32_t>(v.index()));
        put_alternative(sink, v, std::make_index_sequence<std::variant_size_v<T>>{});
    } else if constexpr (WireRecord<T>) {
        T::visit_fields(v, [&](std::string_view, const auto& field) { put(sink, field); });
    } else {
        static_assert(sizeof(T) == 0, "type has no wire form");
    }
}

// ---- reader -----------------------------------------------------------------------------------

template <class T>
bool take(Reader& r, T& v);

template <class V, std::size_t... I>
bool take_alternative(Reader& r, V& v, std::uint32_t index, std::index_sequence<I...>) {
    using Fn = bool (*)(Reader&, V&);
    static constexpr Fn kTable[] = {
        +[](Reader& rr, V& vv) { return take(rr, vv.template emplace<I>()); }...};
    return kTable[index](r, v);
}

template <class T>
bool take(Reader& r, T& v) {
    if constexpr (std::is_same_v<T, bool>) {
        std::uint8_t b = 0;
        if (!r.take_u8(b)) {
            return false;
        }
        if (b > 1) {
            return r.fail(WireError::BadBool);
        }
        v = b == 1;
        return true;
    } else if constexpr (std::is_same_v<T, std::uint8_t>) {
        return r.take_u8(v);
    } else if constexpr (std::is_same_v<T, std::uint16_t>) {
        return r.take_varint(v, 3, 0x03);
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
        return r.take_varint(v, 5, 0x0F);
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        return r.take_varint(v, 10, 0x01);
    } else if constexpr (std::is_same_v<T, u128>) {
        return r.take_varint(v, 19, 0x03);
    } else if constexpr (std::is_same_v<T, std::int16_t> || std::is_same_v<T, std::int32_t>) {
        using U = std::make_unsigned_t<T>;
        U u = 0;
        if (!take(r, u)) {
            return false;
        }
        v = static_cast<T>(static_cast<U>((u >> 1) ^ static_cast<U>(U{0} - (u & 1U))));
        return true;
    } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
        ByteView raw;
        if (!r.take_raw(sizeof(T), raw)) {
            return false;
        }
        std::memcpy(&v, raw.data(), sizeof(T));
        return true;
    } else if constexpr (WireEnum<T> || kIsUnitIndex<T>) {
        std::uint32_t index = 0;
        if (!take(r, index)) {
            return false;
        }
        if constexpr (kIsUnitIndex<T>) {
            if (index >= T::kCount) {
                return r.fail(WireError::BadValue);
            }
            v.value = index;
        } else {
            if (index >= enum_count<T>()) {
                return r.fail(WireError::BadValue);
            }
            v = static_cast<T>(index);
        }
        return true;
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Bytes>) {
        std::uint64_t len = 0;
        if (!take(r, len)) {
            return false;
        }
        // Every byte is present before anything is allocated, so the copy is bounded by the input.
        if (len > r.remaining()) {
            return r.fail(WireError::UnexpectedEnd);
        }
        ByteView raw;
        r.take_raw(static_cast<std::size_t>(len), raw);
        if constexpr (std::is_same_v<T, std::string>) {
            if (!is_valid_utf8(raw)) {
                return r.fail(WireError::BadUtf8);
            }
            v.assign(reinterpret_cast<const char*>(raw.data()), raw.size());
        } else {
            v.assign(raw.begin(), raw.end());
        }
        return true;
    } else if constexpr (kIsVector<T>) {
        using E = typename T::value_type;
        std::uint64_t count = 0;
        if (!take(r, count)) {
            return false;
        }
        v.clear();
        // A count the input cannot hold reserves nothing: it fails on the way, element by element.
        if (count <= r.remaining()) {
            v.reserve(static_cast<std::size_t>(
                std::min<std::uint64_t>(count, kMaxReserveBytes / sizeof(E))));
        }
        for (std::uint64_t i = 0; i < count; ++i) {
            if (!take(r, v.emplace_back())) {
                return false;
            }
        }
        return true;
    } else if constexpr (kIsOptional<T>) {
        std::uint8_t tag = 0;
        if (!r.take_u8(tag)) {
            return false;
        }
        if (tag > 1) {
            return r.fail(WireError::BadOption);
        }
        if (tag == 0) {
            v.reset();
            return true;
        }
        return take(r, v.emplace());
    } else if constexpr (VariantWrapper<T>) {
        return take(r, static_cast<typename T::Variant&>(v));
    } else if constexpr (kIsVariant<T>) {
        std::uint32_t index = 0;
        if (!take(r, index)) {
            return false;
        }
        if (index >= std::variant_size_v<T>) {
            return r.fail(WireError::BadValue);
        }
        return take_alternative(r, v, index, std::make_index_sequence<std::variant_size_v<T>>{});
    } else if constexpr (WireRecord<T>) {
        bool ok = true;
        T::visit_fields(v, [&](std::string_view, auto& field) { ok = ok && take(r, field); });
        return ok;
    } else {
        static_assert(sizeof(T) == 0, "type has no wire form");
    }
}

// ---- whole values -----------------------------------------------------------------------------

// Appends the value's bytes to `out`.
template <class T>
void encode(const T& value, Bytes& out) {
    Sink sink{out};
    put(sink, value);
}

template <class T>
std::size_t encoded_size(const T& value) {
    Sink sink;
    put(sink, value);
    return sink.size();
}

// Reads a value from the start of `input`; bytes after it are ignored. On failure the partly
// built value is dropped and only the error comes back.
template <class T>
std::expected<T, WireError> decode(ByteView input) {
    Reader r(input);
    T value{};
    if (!take(r, value)) {
        return std::unexpected(*r.error());
    }
    return value;
}

} // namespace kt_proto

// Declares a record's wire name and fields, in wire order, plus member-wise equality.
//   struct KeyEvent { std::uint16_t vk{}; ...; KT_PROTO_RECORD(KeyEvent, vk, scancode, extended,
//   down) };
#define KT_PROTO_VISIT_FIELD_(f) visitor(#f, self.f);
#define KT_PROTO_RECORD(Type, ...)                                                                 \
    static constexpr std::string_view kName = #Type;                                               \
    template <class Self, class Visitor>                                                           \
    static constexpr void visit_fields([[maybe_unused]] Self& self,                                \
                                       [[maybe_unused]] Visitor&& visitor) {                       \
        KT_PP_FOR_EACH(KT_PROTO_VISIT_FIELD_, __VA_ARGS__)                                         \
    }                                                                                              \
    friend bool operator==(const Type&, const Type&) = default

// Declares an enumeration without data: its variants in wire order and their names.
#define KT_PROTO_NAME_(v) #v,
#define KT_PROTO_ENUM(Type, ...)                                                                   \
    enum class Type : std::uint8_t { __VA_ARGS__ };                                                \
    constexpr auto wire_names(Type) {                                                              \
        return std::to_array<std::string_view>({KT_PP_FOR_EACH(KT_PROTO_NAME_, __VA_ARGS__)});     \
    }
