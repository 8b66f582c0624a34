#pragma once
// JSON text writers. `Writer` streams a record straight into a text (commas, colons and
// indentation are its business, member order is the caller's); `to_compact` and `to_pretty`
// write a whole value, whose objects come out in ascending key order.
//
// Layouts: compact has no white space at all. Pretty puts every member and every array element
// on its own line, indented by `indent` per level, with ": " after keys, a single line feed as
// line break, none after the last closing bracket, and "[]" / "{}" for empty containers.
//
// Numbers: integers as plain decimal digits; floats as the shortest decimal that reads back as
// the same value (32-bit or 64-bit), plain notation with ".0" for whole numbers while the decimal
// exponent of the first digit is within -6..12, else "d[.ddd]e±x"; NaN and infinities as null.
// Strings: '"' and '\' escaped, \b \f \n \r \t, other bytes below 0x20 as \u00xx (lower-case
// hex), everything else (non-ASCII, 0x7F, '/') copied as it is.

#include "kt_json/value.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kt_json {

struct Layout {
    bool pretty = false;
    int indent = 2;

    static Layout compact() { return {}; }
    static Layout pretty_by(int indent) { return {true, indent}; }
};

class Writer {
public:
    explicit Writer(std::string& out, Layout layout = Layout::compact())
        : out_(out), layout_(layout) {}

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    // Starts a member of the current object; the next value call writes its value.
    void key(std::string_view k);

    void null();
    void boolean(bool b);
    void uint(std::uint64_t v);
    void sint(std::int64_t v);
    void f32(float v);
    void f64(double v);
    void string(std::string_view s);
    void value(const Value& v);

private:
    void before_value();
    void begin(char open);
    void end(char close);
    void newline(std::size_t depth);

    struct Frame {
        std::size_t count = 0;
    };
    std::string& out_;
    Layout layout_;
    std::vector<Frame> stack_;
    bool after_key_ = false;
};

std::string to_compact(const Value& v);
std::string to_pretty(const Value& v, int indent = 2);

// Number and string texts as the writers produce them.
void append_f32(std::string& out, float v);
void append_f64(std::string& out, double v);
void append_string(std::string& out, std::string_view s);
std::string format_f32(float v);
std::string format_f64(double v);

} // namespace kt_json
