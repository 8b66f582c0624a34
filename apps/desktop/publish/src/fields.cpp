/*
 * The leaf layer of both output paths: the write_ functions append a key and its value to a
 * compact JSON writer, the put_ functions store the same member in an object. An absent optional
 * becomes null on both paths and keeps its key, which matters because view_diff cannot patch an
 * object that lost a member. The two halves mirror each other, so a change to the shape of a
 * member belongs in both.
 */
#include "kt_desktop/publish/fields.hpp"

namespace kt_desktop::publish {

using kt_json::Array;
using kt_json::Value;
using kt_json::Writer;

void write_field_str(Writer& w, std::string_view key, std::string_view v) {
    w.key(key);
    w.string(v);
}

void write_field_opt_str(Writer& w, std::string_view key, const std::optional<std::string>& v) {
    w.key(key);
    v ? w.string(*v) : w.null();
}

void write_field_bool(Writer& w, std::string_view key, bool v) {
    w.key(key);
    w.boolean(v);
}

void write_field_u64(Writer& w, std::string_view key, std::uint64_t v) {
    w.key(key);
    w.uint(v);
}

void write_field_opt_u64(Writer& w, std::string_view key, std::optional<std::uint64_t> v) {
    w.key(key);
    v ? w.uint(*v) : w.null();
}

void write_field_opt_u32(Writer& w, std::string_view key, std::optional<std::uint32_t> v) {
    w.key(key);
    v ? w.uint(*v) : w.null();
}

void write_field_i32(Writer& w, std::string_view key, std::int32_t v) {
    w.key(key);
    w.sint(v);
}

// Floats and doubles have separate writer calls. Sending a float through f64 would widen it first,
// and 0.1f as a double is 0.10000000149011612.
void write_field_f32(Writer& w, std::string_view key, float v) {
    w.key(key);
    w.f32(v);
}

void write_field_opt_f32(Writer& w, std::string_view key, std::optional<float> v) {
    w.key(key);
    v ? w.f32(*v) : w.null();
}

void write_field_f64(Writer& w, std::string_view key, double v) {
    w.key(key);
    w.f64(v);
}

// A notice has two shapes: a plain one is a bare string, a keyed one an object with "key",
// "params" and "text".
void write_notice(Writer& w, const Notice& notice) {
    const auto* keyed = notice.as_keyed();
    if (keyed == nullptr) {
        // Without a keyed form the notice must be plain, so as_plain() is dereferenced unchecked.
        w.string(*notice.as_plain());
        return;
    }
    w.begin_object();
    write_field_str(w, "key", keyed->key);
    // Empty params are left out, not written as an empty object. notice_to_value makes the same
    // choice, so a keyed notice looks alike on both paths.
    if (!keyed->params.empty()) {
        w.key("params");
        w.begin_object();
        for (const auto& [name, value] : keyed->params) {
            write_field_str(w, name, value);
        }
        w.end_object();
    }
    write_field_str(w, "text", keyed->text);
    w.end_object();
}

void write_field_opt_notice(Writer& w, std::string_view key, const std::optional<Notice>& n) {
    w.key(key);
    n ? write_notice(w, *n) : w.null();
}

// An empty list is still written, as an empty array and not as null.
void write_field_str_list(Writer& w, std::string_view key, const std::vector<std::string>& list) {
    w.key(key);
    w.begin_array();
    for (const std::string& s : list) {
        w.string(s);
    }
    w.end_array();
}

void write_field_u32_list(Writer& w, std::string_view key, const std::vector<std::uint32_t>& list) {
    w.key(key);
    w.begin_array();
    for (const std::uint32_t v : list) {
        w.uint(v);
    }
    w.end_array();
}

void write_field_u64_list(Writer& w, std::string_view key, const std::vector<std::uint64_t>& list) {
    w.key(key);
    w.begin_array();
    for (const std::uint64_t v : list) {
        w.uint(v);
    }
    w.end_array();
}

// Position carries the meaning: element 0 is left, element 1 is right.
void write_field_f32_pair(Writer& w, std::string_view key, float left, float right) {
    w.key(key);
    w.begin_array();
    w.f32(left);
    w.f32(right);
    w.end_array();
}

namespace {

// Storing a key twice keeps the later value. The order of the puts does not show in the result,
// because the object is sorted by key; on the write_ side the order of calls is the order of the
// text.
void put(Object& o, std::string_view key, Value v) {
    o.insert_or_assign(std::string(key), std::move(v));
}

} // namespace

void put_field_str(Object& o, std::string_view key, std::string_view v) {
    put(o, key, Value(v));
}

void put_field_opt_str(Object& o, std::string_view key, const std::optional<std::string>& v) {
    // A default-constructed Value is null.
    put(o, key, v ? Value(*v) : Value());
}

void put_field_bool(Object& o, std::string_view key, bool v) {
    put(o, key, Value(v));
}

void put_field_u64(Object& o, std::string_view key, std::uint64_t v) {
    put(o, key, Value(v));
}

void put_field_opt_u64(Object& o, std::string_view key, std::optional<std::uint64_t> v) {
    put(o, key, v ? Value(*v) : Value());
}

void put_field_opt_u32(Object& o, std::string_view key, std::optional<std::uint32_t> v) {
    put(o, key, v ? Value(*v) : Value());
}

void put_field_i32(Object& o, std::string_view key, std::int32_t v) {
    put(o, key, Value(v));
}

// Goes through from_f32, while put_field_f64 uses the plain constructor; the stored number is the
// float widened.
void put_field_f32(Object& o, std::string_view key, float v) {
    put(o, key, Value::from_f32(v));
}

void put_field_opt_f32(Object& o, std::string_view key, std::optional<float> v) {
    put(o, key, v ? Value::from_f32(*v) : Value());
}

void put_field_f64(Object& o, std::string_view key, double v) {
    put(o, key, Value(v));
}

// The value form of write_notice. If a notice in the view loses its params, the "params" member
// disappears, so view_diff gives nullopt and the window is sent a full snapshot instead of a
// patch.
Value notice_to_value(const Notice& notice) {
    const auto* keyed = notice.as_keyed();
    if (keyed == nullptr) {
        return Value(*notice.as_plain());
    }
    Object o;
    put_field_str(o, "key", keyed->key);
    if (!keyed->params.empty()) {
        Object params;
        for (const auto& [name, value] : keyed->params) {
            put_field_str(params, name, value);
        }
        // Built apart and moved in whole, so parameter names cannot collide with "key" or "text".
        put(o, "params", Value(std::move(params)));
    }
    put_field_str(o, "text", keyed->text);
    return Value(std::move(o));
}

void put_field_opt_notice(Object& o, std::string_view key, const std::optional<Notice>& n) {
    put(o, key, n ? notice_to_value(*n) : Value());
}

// Also usable without a key, unlike the two number lists below, which build their arrays in place.
Value strings_to_value(const std::vector<std::string>& list) {
    Array a;
    a.reserve(list.size());
    for (const std::string& s : list) {
        a.emplace_back(s);
    }
    return Value(std::move(a));
}

void put_field_str_list(Object& o, std::string_view key, const std::vector<std::string>& list) {
    put(o, key, strings_to_value(list));
}

void put_field_u32_list(Object& o, std::string_view key, const std::vector<std::uint32_t>& list) {
    Array a;
    a.reserve(list.size());
    for (const std::uint32_t v : list) {
        a.emplace_back(v);
    }
    put(o, key, Value(std::move(a)));
}

void put_field_u64_list(Object& o, std::string_view key, const std::vector<std::uint64_t>& list) {
    Array a;
    a.reserve(list.size());
    for (const std::uint64_t v : list) {
        a.emplace_back(v);
    }
    put(o, key, Value(std::move(a)));
}

} // namespace kt_desktop::publish
