/*
 * Computes the difference between two JSON views and applies such a difference to a view. Diffing
 * recurses through objects and arrays and yields only added or changed members; an empty optional
 * means a member disappeared, which a patch cannot express, so the caller must send the full view.
 * Array changes travel as an object under the key "@" that maps element indexes to element
 * patches. Both directions must agree on that form.
 */
#include "kt_desktop/publish/patch.hpp"

#include "kt_json/writer.hpp"

#include <string>

namespace kt_desktop::publish {

using kt_json::Array;
using kt_json::Object;
using kt_json::Value;

namespace {

bool is_container(const Value& v) {
    return v.is_object() || v.is_array();
}

// An empty patch object means "no change", which differs from an empty optional, "cannot be
// patched".
std::optional<Value> diff_objects(const Object& old_o, const Object& new_o) {
    if (new_o.empty()) {
        return old_o.empty() ? std::optional<Value>(Object{}) : std::nullopt;
    }
    // apply_patch only adds or overwrites keys, and null is stored as an ordinary value, so a lost
    // key has to be caught here.
    for (const auto& [key, unused] : old_o) {
        if (!new_o.contains(key)) {
            return std::nullopt;
        }
    }
    Object patch;
    for (const auto& [key, v] : new_o) {
        const auto it = old_o.find(key);
        if (it == old_o.end()) {
            patch.emplace(key, v);
            continue;
        }
        if (it->second == v) {
            continue;
        }
        if (is_container(it->second) && is_container(v)) {
            auto sub = view_diff(it->second, v);
            // A loss at a deeper level makes the whole diff fail, unless an array on the way up
            // absorbs it by being sent whole.
            if (!sub) {
                return std::nullopt;
            }
            patch.emplace(key, std::move(*sub));
            continue;
        }
        patch.emplace(key, v);
    }
    return patch;
}

// Always has an answer, because a plain array in a patch replaces the old one. With two elements
// {"a":1,"b":2} and {"a":3,"b":4}, changing 4 to 5 gives {"@":{"1":{"b":5}}}, 19 characters
// against 29 for the array. For [{"b":5}] alone the array's 9 characters win.
Value diff_arrays(const Array& old_a, const Array& new_a) {
    if (old_a.size() != new_a.size()) {
        return new_a;
    }
    for (const Value& e : new_a) {
        if (!e.is_object()) {
            return new_a;
        }
    }
    Object index;
    for (std::size_t i = 0; i < new_a.size(); ++i) {
        if (old_a[i] == new_a[i]) {
            continue;
        }
        auto sub = view_diff(old_a[i], new_a[i]);
        if (!sub) {
            // The element lost a member. Sent alone it would be merged into the receiver's old
            // element, which would keep the lost member; the whole array replaces it instead.
            return new_a;
        }
        index.emplace(std::to_string(i), std::move(*sub));
    }
    Value candidate(Object{{"@", Value(std::move(index))}});
    // Patch only when that is strictly shorter than sending the array.
    if (kt_json::to_compact(candidate).size() < kt_json::to_compact(Value(new_a)).size()) {
        return candidate;
    }
    return new_a;
}

// A decimal index as the diff writes it; anything else is not an index.
std::optional<std::size_t> index_of(const std::string& key) {
    // 18 digits stay below 10^18, so the sum below cannot overflow a 64-bit size_t.
    if (key.empty() || key.size() > 18) {
        return std::nullopt;
    }
    std::size_t i = 0;
    for (char c : key) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        i = i * 10 + static_cast<std::size_t>(c - '0');
    }
    return i;
}

} // namespace

std::optional<Value> view_diff(const Value& old_view, const Value& new_view) {
    const Object* old_o = old_view.as_object();
    const Object* new_o = new_view.as_object();
    if (old_o != nullptr && new_o != nullptr) {
        return diff_objects(*old_o, *new_o);
    }
    const Array* old_a = old_view.as_array();
    const Array* new_a = new_view.as_array();
    if (old_a != nullptr && new_a != nullptr) {
        return diff_arrays(*old_a, *new_a);
    }
    return new_view;
}

// Returns a new value and leaves current as it is. A patch that is not an object replaces current
// outright.
Value apply_patch(const Value& current, const Value& patch) {
    const Object* p = patch.as_object();
    if (p == nullptr) {
        return patch;
    }
    if (const Array* a = current.as_array()) {
        const auto at = p->find("@");
        if (at != p->end() && at->second.is_object()) {
            Array copy = *a;
            for (const auto& [key, element_patch] : *at->second.as_object()) {
                const auto i = index_of(key);
                // Indexes outside the array are skipped, so a patch never changes its length.
                if (i && *i < copy.size()) {
                    copy[*i] = apply_patch(copy[*i], element_patch);
                }
            }
            return copy;
        }
    }
    // Anything but an object counts as empty here, so an object patch over a scalar or null builds
    // a new object.
    Object result = current.is_object() ? *current.as_object() : Object{};
    for (const auto& [key, v] : *p) {
        if (v.is_object()) {
            const auto it = result.find(key);
            Value merged = apply_patch(it != result.end() ? it->second : Value(), v);
            result.insert_or_assign(key, std::move(merged));
        } else {
            result.insert_or_assign(key, v);
        }
    }
    return result;
}

} // namespace kt_desktop::publish
