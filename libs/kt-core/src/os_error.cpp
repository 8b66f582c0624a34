#include "kt_core/os_error.hpp"

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

namespace kt_core {

std::string OsError::display() const {
    char buf[256];
    // The GNU strerror_r returns the text, which may or may not live in buf.
    const char* text = strerror_r(code, buf, sizeof buf);
    return fmt::format("{} (os error {})", text, code);
}

OsError OsError::last() {
    return OsError{errno};
}

} // namespace kt_core
