/*
 * Stores a double only if it is finite, and looks up members by key, giving null for a non-object.
 */
#include "kt_json/value.hpp"

#include <cmath>

namespace kt_json {

Value::Value(double v) {
    if (std::isfinite(v)) {
        data_ = v;
    }
}

const Value* Value::find(std::string_view key) const {
    const Object* o = as_object();
    if (o == nullptr) {
        return nullptr;
    }
    auto it = o->find(key);
    return it == o->end() ? nullptr : &it->second;
}

} // namespace kt_json
