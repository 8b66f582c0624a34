/*
 * Edits and reads a notice through whichever of its two forms the variant holds; param returns the
 * notice itself so that calls can be chained.
 */
#include "kt_desktop/session_state/notice.hpp"

namespace kt_desktop::session {

Notice& Notice::param(std::string_view name, std::string_view value) {
    if (auto* keyed = std::get_if<KeyedNotice>(&form_)) {
        keyed->params.insert_or_assign(std::string(name), std::string(value));
    }
    return *this;
}

Notice& Notice::param_count(std::string_view name, std::uint64_t n) {
    return param(name, std::to_string(n));
}

const std::string& Notice::text() const {
    if (const auto* keyed = as_keyed()) {
        return keyed->text;
    }
    // Not null here, since the keyed form was ruled out above.
    return *as_plain();
}

} // namespace kt_desktop::session
