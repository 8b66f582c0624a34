/*
 * Gives a member list two interchangeable targets that answer to the same method names, so a
 * template taking the target's type as its parameter compiles against either. One target passes
 * each call on to a JSON writer; the other stores a value under the key in an object map. Nested
 * records call back into a list with a target of the same type, so lists can nest. Both targets
 * hold only a reference, so the writer or map must outlive them, and the caller supplies the
 * outermost object.
 */
#pragma once
// The two paths behind one set of member lists: every record's members are written once, as a
// template over an "out" (CompactOut writes text in the order given, ValueOut fills sorted
// maps), so the compact text and the value tree cannot drift apart.

#include "kt_desktop/publish/fields.hpp"

#include <optional>
#include <utility>

namespace kt_desktop::publish::detail {

// Keeps no state besides the writer, so each method has to finish its value before it returns; an
// array or object left open would swallow the members that follow.
struct CompactOut {
    kt_json::Writer& w;

    void str(std::string_view k, std::string_view v) { write_field_str(w, k, v); }
    void opt_str(std::string_view k, const std::optional<std::string>& v) {
        write_field_opt_str(w, k, v);
    }
    void flag(std::string_view k, bool v) { write_field_bool(w, k, v); }
    void u64(std::string_view k, std::uint64_t v) { write_field_u64(w, k, v); }
    void opt_u64(std::string_view k, std::optional<std::uint64_t> v) {
        write_field_opt_u64(w, k, v);
    }
    void opt_u32(std::string_view k, std::optional<std::uint32_t> v) {
        write_field_opt_u32(w, k, v);
    }
    void i32(std::string_view k, std::int32_t v) { write_field_i32(w, k, v); }
    void f32(std::string_view k, float v) { write_field_f32(w, k, v); }
    void opt_f32(std::string_view k, std::optional<float> v) { write_field_opt_f32(w, k, v); }
    void f64(std::string_view k, double v) { write_field_f64(w, k, v); }
    void opt_notice(std::string_view k, const std::optional<Notice>& n) {
        write_field_opt_notice(w, k, n);
    }
    void str_list(std::string_view k, const std::vector<std::string>& v) {
        write_field_str_list(w, k, v);
    }
    void u32_list(std::string_view k, const std::vector<std::uint32_t>& v) {
        write_field_u32_list(w, k, v);
    }
    void u64_list(std::string_view k, const std::vector<std::uint64_t>& v) {
        write_field_u64_list(w, k, v);
    }
    // Two numbers under one key, as a two-element array: 3 and 9 under "k" give "k":[3,9].
    void uint_pair(std::string_view k, std::uint64_t a, std::uint64_t b) {
        w.key(k);
        w.begin_array();
        w.uint(a);
        w.uint(b);
        w.end_array();
    }
    void u16_array(std::string_view k, const std::array<std::uint16_t, 4>& v) {
        w.key(k);
        w.begin_array();
        for (const std::uint16_t x : v) {
            w.uint(x);
        }
        w.end_array();
    }
    void null(std::string_view k) {
        w.key(k);
        w.null();
    }

    // A nested object under a key; `members(out)` writes its members.
    template <class F>
    void object(std::string_view k, F&& members) {
        w.key(k);
        w.begin_object();
        // The same out is handed down, because the writer already stands inside the new object.
        members(*this);
        w.end_object();
    }
    // An absent value still writes its key, with null, so the key is there in both cases. For a
    // present value the lambda binds *v, which turns the two-argument members(out, v) into the
    // one-argument form object() takes.
    template <class T, class F>
    void opt_object(std::string_view k, const std::optional<T>& v, F&& members) {
        if (!v) {
            null(k);
            return;
        }
        object(k, [&](CompactOut& out) { members(out, *v); });
    }
    // Elements have no key of their own, so the braces are written here and not through object().
    // An empty list gives an empty array, not null.
    template <class T, class F>
    void object_list(std::string_view k, const std::vector<T>& list, F&& members) {
        w.key(k);
        w.begin_array();
        for (const T& e : list) {
            w.begin_object();
            members(*this, e);
            w.end_object();
        }
        w.end_array();
    }
    void notice_list(std::string_view k, const std::vector<Notice>& list) {
        w.key(k);
        w.begin_array();
        for (const Notice& n : list) {
            write_notice(w, n);
        }
        w.end_array();
    }
};

// Counterpart of CompactOut: a method that a shared member list calls must exist in both, under
// the same name and with compatible arguments, or one of the two instantiations fails to compile.
struct ValueOut {
    kt_json::Object& o;

    void str(std::string_view k, std::string_view v) { put_field_str(o, k, v); }
    void opt_str(std::string_view k, const std::optional<std::string>& v) {
        put_field_opt_str(o, k, v);
    }
    void flag(std::string_view k, bool v) { put_field_bool(o, k, v); }
    void u64(std::string_view k, std::uint64_t v) { put_field_u64(o, k, v); }
    void opt_u64(std::string_view k, std::optional<std::uint64_t> v) { put_field_opt_u64(o, k, v); }
    void opt_u32(std::string_view k, std::optional<std::uint32_t> v) { put_field_opt_u32(o, k, v); }
    void i32(std::string_view k, std::int32_t v) { put_field_i32(o, k, v); }
    void f32(std::string_view k, float v) { put_field_f32(o, k, v); }
    void opt_f32(std::string_view k, std::optional<float> v) { put_field_opt_f32(o, k, v); }
    void f64(std::string_view k, double v) { put_field_f64(o, k, v); }
    void opt_notice(std::string_view k, const std::optional<Notice>& n) {
        put_field_opt_notice(o, k, n);
    }
    void str_list(std::string_view k, const std::vector<std::string>& v) {
        put_field_str_list(o, k, v);
    }
    void u32_list(std::string_view k, const std::vector<std::uint32_t>& v) {
        put_field_u32_list(o, k, v);
    }
    void u64_list(std::string_view k, const std::vector<std::uint64_t>& v) {
        put_field_u64_list(o, k, v);
    }
    void uint_pair(std::string_view k, std::uint64_t a, std::uint64_t b) {
        put(k, kt_json::Array{kt_json::Value(a), kt_json::Value(b)});
    }
    void u16_array(std::string_view k, const std::array<std::uint16_t, 4>& v) {
        // Spelled out by index, so this list and the length 4 in the signature have to change
        // together.
        put(k, kt_json::Array{kt_json::Value(v[0]), kt_json::Value(v[1]), kt_json::Value(v[2]),
                              kt_json::Value(v[3])});
    }
    void null(std::string_view k) { put(k, kt_json::Value()); }

    // Runs a member list against a fresh map and returns the map as a value. It is static because
    // it leaves o alone: object() puts the result under a key, object_list() appends it to an
    // array.
    template <class F>
    static kt_json::Value build(F&& members) {
        kt_json::Object inner;
        ValueOut out{inner};
        members(out);
        // The move has to come after members returns, since out refers to inner while the list
        // runs.
        return kt_json::Value(std::move(inner));
    }
    template <class F>
    void object(std::string_view k, F&& members) {
        put(k, build(std::forward<F>(members)));
    }
    template <class T, class F>
    void opt_object(std::string_view k, const std::optional<T>& v, F&& members) {
        if (!v) {
            null(k);
            return;
        }
        object(k, [&](ValueOut& out) { members(out, *v); });
    }
    template <class T, class F>
    void object_list(std::string_view k, const std::vector<T>& list, F&& members) {
        kt_json::Array a;
        a.reserve(list.size());
        for (const T& e : list) {
            // A map per element keeps the same keys in different elements apart.
            a.push_back(build([&](ValueOut& out) { members(out, e); }));
        }
        put(k, kt_json::Value(std::move(a)));
    }
    void notice_list(std::string_view k, const std::vector<Notice>& list) {
        kt_json::Array a;
        a.reserve(list.size());
        for (const Notice& n : list) {
            a.push_back(notice_to_value(n));
        }
        put(k, kt_json::Value(std::move(a)));
    }

    // A repeated key replaces the earlier value, whereas CompactOut hands both to the writer, so a
    // member list must use each key once per object for the two paths to agree.
    void put(std::string_view k, kt_json::Value v) {
        o.insert_or_assign(std::string(k), std::move(v));
    }
};

} // namespace kt_desktop::publish::detail
