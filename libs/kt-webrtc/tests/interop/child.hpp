#pragma once
// The Python peers and chromium run through the shared child-process helper (stdin and stdout
// on pipes, the process group stopped when the object goes); the peers' text blocks are read
// and written here.

#include <chrono>
#include <expected>
#include <kt_test_support/child.hpp>
#include <optional>
#include <string>
#include <vector>

using kt_test_support::ChildProcess;

[[maybe_unused]] static std::expected<ChildProcess, std::string>
start_child(std::vector<std::string> argv) {
    kt_test_support::ChildOptions options;
    options.argv = std::move(argv);
    return ChildProcess::spawn(std::move(options));
}

// After poll reported the child's stdout: every line it holds now, to `on_line`. False once the
// child has closed its output.
template <typename OnLine>
bool take_lines(ChildProcess& c, OnLine on_line) {
    while (auto line = c.read_line(std::chrono::milliseconds(0))) {
        if (!line->empty() && line->back() == '\r') {
            line->pop_back();
        }
        on_line(*line);
    }
    return !c.stdout_closed();
}

// The text blocks the Python peers exchange with us: lines, then a line ".".
[[maybe_unused]] static std::optional<std::string> read_block(ChildProcess& c,
                                                              std::chrono::milliseconds timeout) {
    std::string out;
    while (true) {
        auto line = c.read_line(timeout);
        if (!line) {
            return std::nullopt;
        }
        if (!line->empty() && line->back() == '\r') {
            line->pop_back();
        }
        if (*line == ".") {
            return out;
        }
        out += *line + "\r\n";
    }
}

[[maybe_unused]] static void write_block(ChildProcess& c, const std::string& text) {
    std::string line;
    for (char ch : text) {
        if (ch == '\n') {
            c.write_line(line);
            line.clear();
        } else if (ch != '\r') {
            line += ch;
        }
    }
    c.write_line(".");
}
