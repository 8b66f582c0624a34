#pragma once
// The JSON value model shared by every component: numbers keep their kind (a non-negative
// integer, a negative integer or a 64-bit float), so 1 and 1.0 are different values, and objects
// are maps sorted by the bytes of their keys, so every serialisation lists members in that order.

#include <concepts>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kt_json {

class Value;
using Array = std::vector<Value>;
// std::string compares through char_traits<char>, which orders as unsigned bytes.
using Object = std::map<std::string, Value, std::less<>>;

enum class Kind : std::uint8_t { null, boolean, uint, neg_int, floating, string, array, object };

class Value {
public:
    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : data_(b) {}
    template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>) Value(T v) {
        if constexpr (std::is_signed_v<T>) {
            if (v < 0) {
                data_ = static_cast<std::int64_t>(v);
                return;
            }
        }
        data_ = static_cast<std::uint64_t>(v);
    }
    // A NaN or an infinity has no JSON form; it becomes null here so that equality and diffs
    // see a stable value instead of a NaN that never equals itself.
    Value(double v);
    Value(const char* s) : data_(std::string(s)) {}
    Value(std::string s) : data_(std::move(s)) {}
    Value(std::string_view s) : data_(std::string(s)) {}
    Value(Array a) : data_(std::move(a)) {}
    Value(Object o) : data_(std::move(o)) {}

    // A 32-bit float held as its exact 64-bit widening (non-finite: null).
    static Value from_f32(float v) { return Value(static_cast<double>(v)); }

    Kind kind() const { return static_cast<Kind>(data_.index()); }
    bool is_null() const { return kind() == Kind::null; }
    bool is_object() const { return kind() == Kind::object; }
    bool is_array() const { return kind() == Kind::array; }
    bool is_string() const { return kind() == Kind::string; }
    bool is_number() const {
        return kind() == Kind::uint || kind() == Kind::neg_int || kind() == Kind::floating;
    }

    // Typed access; nullptr when the value is of another kind.
    const bool* as_bool() const { return std::get_if<bool>(&data_); }
    const std::uint64_t* as_uint() const { return std::get_if<std::uint64_t>(&data_); }
    const std::int64_t* as_neg_int() const { return std::get_if<std::int64_t>(&data_); }
    const double* as_double() const { return std::get_if<double>(&data_); }
    const std::string* as_string() const { return std::get_if<std::string>(&data_); }
    const Array* as_array() const { return std::get_if<Array>(&data_); }
    Array* as_array() { return std::get_if<Array>(&data_); }
    const Object* as_object() const { return std::get_if<Object>(&data_); }
    Object* as_object() { return std::get_if<Object>(&data_); }

    // Member lookup; nullptr when this is not an object or has no such key.
    const Value* find(std::string_view key) const;

    // Deep equality: same kind (an integer never equals a float), texts byte-equal, arrays in
    // order, objects with the same keys and equal members.
    friend bool operator==(const Value&, const Value&) = default;

private:
    std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array,
                 Object>
        data_;
};

} // namespace kt_json
