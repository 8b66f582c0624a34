#include "kt_core/os_error.hpp"

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

namespace kt_core {

std::string OsError::display() const {
    char buf[256];
#ifdef _WIN32
    // The C runtime's thread-safe form always writes the text into buf.
    strerror_s(buf, sizeof buf, code);
    const char* text = buf;
#else
    // The GNU strerror_r returns the text, which may or may not live in buf.
    const char* text = strerror_r(code, buf, sizeof buf);
#endif
    return fmt::format("{} (os error {})", text, code);
}

OsError OsError::last() {
    return OsError{errno};
}

} // namespace kt_core
