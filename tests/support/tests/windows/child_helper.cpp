// The child the Windows tests of ChildProcess start: wine has no cat or sh, and a program of our
// own does exactly what each case needs.
//   args A B ...   prints each argument on a line of its own
//   echo           copies stdin to stdout line by line, flushing each
//   env NAME ...   prints each variable's value, or "unset"
//   exit N         writes "out" and "err" to stdout and stderr, then exits with N
//   hang [spawn]   prints "ready" (and the process id of a second helper it starts) and never
//                  ends by itself, whatever happens to stdin

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "args") {
        // From the wide command line: main's argv is in the ANSI code page, which cannot hold
        // every name.
        int count = 0;
        wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
        for (int i = 2; i < count; ++i) {
            const int n =
                WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
            std::string utf8(static_cast<size_t>(n), '\0');
            WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, utf8.data(), n, nullptr, nullptr);
            utf8.pop_back();
            std::cout << utf8 << "\n";
        }
        LocalFree(wide);
        return 0;
    }
    if (mode == "echo") {
        for (std::string line; std::getline(std::cin, line);) {
            std::cout << line << std::endl;
        }
        return 0;
    }
    if (mode == "env") {
        for (int i = 2; i < argc; ++i) {
            const char* value = std::getenv(argv[i]);
            std::cout << (value != nullptr ? value : "unset") << "\n";
        }
        return 0;
    }
    if (mode == "exit" && argc > 2) {
        std::cout << "out" << std::endl;
        std::cerr << "err" << std::endl;
        return std::atoi(argv[2]);
    }
    if (mode == "hang") {
        if (argc > 2) {
            std::string command = std::string("\"") + argv[0] + "\" hang";
            STARTUPINFOA startup{};
            startup.cb = sizeof startup;
            PROCESS_INFORMATION info{};
            if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                nullptr, &startup, &info)) {
                return 3;
            }
            std::cout << info.dwProcessId << std::endl;
        }
        std::cout << "ready" << std::endl;
        Sleep(INFINITE);
    }
    return 2;
}
