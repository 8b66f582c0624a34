#include "kt_core/os_error.hpp"

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#ifdef _WIN32
#include <windows.h>
#endif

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

#ifdef _WIN32
std::string windows_error_display(unsigned long code) {
    char* text = nullptr;
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string message = length > 0 ? std::string(text, length) : "unknown error";
    LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
        message.pop_back();
    }
    return fmt::format("{} (os error {})", message, code);
}
#endif

} // namespace kt_core
