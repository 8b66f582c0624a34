#pragma once
// An operating-system error as a value: the errno (or system error code) and its text in the one
// form every component prints, "<system message> (os error N)".

#include <string>

namespace kt_core {

struct OsError {
    int code;
    std::string display() const;
    // The calling thread's errno.
    static OsError last();
};

#ifdef _WIN32
// A Windows system error code (GetLastError's) in the same form, with the system's own message.
std::string windows_error_display(unsigned long code);
#endif

} // namespace kt_core
