#include "init.hpp"

#include <cstdlib>
#include <cxxabi.h>
#include <execinfo.h>
#include <fmt/format.h>
#include <string>

namespace kestrune_lib::logging {

namespace {

constexpr int kMaxFrames = 64;

// glibc writes "object(mangled+0x1f) [0xaddr]"; the mangled name is made readable in place.
std::string readable_frame(const char* raw) {
    std::string frame(raw);
    const size_t open = frame.find('(');
    const size_t plus = frame.find('+', open == std::string::npos ? 0 : open);
    if (open == std::string::npos || plus == std::string::npos || plus == open + 1) {
        return frame;
    }
    const std::string mangled = frame.substr(open + 1, plus - open - 1);
    int status = 0;
    char* name = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
    if (status != 0 || name == nullptr) {
        return frame;
    }
    frame.replace(open + 1, mangled.size(), name);
    std::free(name);
    return frame;
}

} // namespace

// libstdc++ 12 on Debian is built without <stacktrace>, so glibc's unwinder gives the frames.
std::string capture_backtrace() {
    void* frames[kMaxFrames];
    const int count = ::backtrace(frames, kMaxFrames);
    char** symbols = ::backtrace_symbols(frames, count);
    std::string text;
    for (int i = 0; i < count; ++i) {
        if (i != 0) {
            text += '\n';
        }
        text += fmt::format("{:>4}: ", i);
        text += symbols != nullptr ? readable_frame(symbols[i]) : fmt::format("{}", frames[i]);
    }
    std::free(symbols);
    return text;
}

} // namespace kestrune_lib::logging
