#pragma once
// View patches: what changed from the view a window holds to the next one, and how a window
// applies it. A patch is an object patch (changed members only), an array patch {"@": {index:
// element patch}}, or a value that replaces the old one; it never removes a member, so a view
// that lost one cannot be patched and is sent whole.

#include "kt_json/value.hpp"

#include <optional>

namespace kt_desktop::publish {

// The patch from `old_view` to `new_view`, or nullopt when a member disappeared from an object
// (the caller then sends a full snapshot). Equal views give the empty object.
std::optional<kt_json::Value> view_diff(const kt_json::Value& old_view,
                                        const kt_json::Value& new_view);

// What a receiving window does with a patch: replacements replace, objects merge, "@" entries
// patch array elements in place (an index outside the array, or a key that is not a decimal
// integer, changes nothing).
kt_json::Value apply_patch(const kt_json::Value& current, const kt_json::Value& patch);

} // namespace kt_desktop::publish
