/*
 * Writes JSON text by appending to a string, either from single calls on a Writer or from a whole
 * Value tree. Each value or key first goes through before_value, which uses the stack of open
 * containers and the after-key flag to place commas and line breaks. Callers must therefore pair
 * begin and end calls and follow each key with one value. Numbers and strings are formatted by
 * free functions that also work without a Writer.
 */
#include "kt_json/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace kt_json {

namespace {

// Lays out the shortest digits given by to_chars in scientific form ("d.ddde±xx").
void layout_float(std::string& out, const char* first, const char* last) {
    std::string_view sci(first, static_cast<std::size_t>(last - first));
    if (!sci.empty() && sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    const std::size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e)) {
        if (c != '.') {
            digits.push_back(c);
        }
    }
    int exp = 0;
    const std::string_view exp_text = sci.substr(e + 1);
    const char* ep = exp_text.data();
    // from_chars accepts a minus but no plus, so without this skip "+01" would leave exp at 0.
    if (*ep == '+') {
        ++ep;
    }
    std::from_chars(ep, exp_text.data() + exp_text.size(), exp);
    while (digits.size() > 1 && digits.back() == '0') {
        digits.pop_back();
    }
    // The sign is already written, so negative zero comes out as "-0.0".
    if (digits == "0") {
        out += "0.0";
        return;
    }
    const int n = static_cast<int>(digits.size());
    // Plain notation covers exponents -6 to 12: 1e-6 gives "0.000001", but 1e-7 stays "1e-7".
    if (exp >= -6 && exp <= 12) {
        if (exp < 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-exp - 1), '0');
            out += digits;
            return;
        }
        // No digits are left for the fraction, so zeros fill up to the point and ".0" keeps the
        // text a float. For 60.0, digits "6" and exp 1 give "6", one zero and ".0".
        if (n <= exp + 1) {
            out += digits;
            out.append(static_cast<std::size_t>(exp + 1 - n), '0');
            out += ".0";
            return;
        }
        out.append(digits, 0, static_cast<std::size_t>(exp + 1));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(exp + 1));
        return;
    }
    out.push_back(digits[0]);
    if (n > 1) {
        out.push_back('.');
        out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    out += std::to_string(std::abs(exp));
}

template <typename F>
void append_float(std::string& out, F v) {
    // JSON has no NaN or infinity, and their to_chars text has no exponent for layout_float to
    // find.
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    // The shortest scientific form of a double needs at most 24 characters, so the conversion
    // cannot run out of room.
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    layout_float(out, buf, r.ptr);
}

} // namespace

// Keeps the float type, because the shortest digits depend on it: 0.8f gives "0.8" here, but
// "0.800000011920929" once widened to double.
void append_f32(std::string& out, float v) {
    append_float(out, v);
}
void append_f64(std::string& out, double v) {
    append_float(out, v);
}

std::string format_f32(float v) {
    std::string s;
    append_f32(s, v);
    return s;
}

std::string format_f64(double v) {
    std::string s;
    append_f64(s, v);
    return s;
}

void append_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t run = 0; // start of the pending run of bytes copied as they are
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Unsigned, so that UTF-8 bytes from 0x80 up do not compare as negative and get escaped as
        // control bytes.
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') {
            continue;
        }
        // Copies the plain bytes before the escaped one. For a"b this writes a, then the escape,
        // and the append after the loop writes b.
        out.append(s, run, i - run);
        run = i + 1;
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    out.append(s, run);
    out.push_back('"');
}

void Writer::newline(std::size_t depth) {
    out_.push_back('\n');
    out_.append(depth * static_cast<std::size_t>(layout_.indent), ' ');
}

// A value after a key belongs to a member that key() has already counted and separated, so it only
// clears the flag. A top-level value gets no separator.
void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (stack_.empty()) {
        return;
    }
    if (stack_.back().count++ > 0) {
        out_.push_back(',');
    }
    if (layout_.pretty) {
        newline(stack_.size());
    }
}

void Writer::begin(char open) {
    before_value();
    out_.push_back(open);
    stack_.push_back({});
}

void Writer::end(char close) {
    // Read before the pop discards the count. The pop then comes before the newline, so the
    // closing bracket is indented like its parent's members, and an empty container stays "{}" or
    // "[]" even in pretty layout.
    const bool had_members = !stack_.empty() && stack_.back().count > 0;
    if (!stack_.empty()) {
        stack_.pop_back();
    }
    if (layout_.pretty && had_members) {
        newline(stack_.size());
    }
    out_.push_back(close);
}

void Writer::begin_object() {
    begin('{');
}
void Writer::end_object() {
    end('}');
}
void Writer::begin_array() {
    begin('[');
}
void Writer::end_array() {
    end(']');
}

void Writer::key(std::string_view k) {
    before_value();
    append_string(out_, k);
    out_.push_back(':');
    if (layout_.pretty) {
        out_.push_back(' ');
    }
    after_key_ = true;
}

void Writer::null() {
    before_value();
    out_ += "null";
}

void Writer::boolean(bool b) {
    before_value();
    out_ += b ? "true" : "false";
}

void Writer::uint(std::uint64_t v) {
    before_value();
    // The longest 64-bit integer text takes 20 characters, sign included.
    char buf[24];
    out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void Writer::sint(std::int64_t v) {
    before_value();
    char buf[24];
    out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void Writer::f32(float v) {
    before_value();
    append_f32(out_, v);
}

void Writer::f64(double v) {
    before_value();
    append_f64(out_, v);
}

void Writer::string(std::string_view s) {
    before_value();
    append_string(out_, s);
}

// Recurses once per nesting level, so stack use grows with the depth of the tree.
void Writer::value(const Value& v) {
    switch (v.kind()) {
    case Kind::null:
        null();
        return;
    case Kind::boolean:
        boolean(*v.as_bool());
        return;
    case Kind::uint:
        uint(*v.as_uint());
        return;
    case Kind::neg_int:
        sint(*v.as_neg_int());
        return;
    case Kind::floating:
        f64(*v.as_double());
        return;
    case Kind::string:
        string(*v.as_string());
        return;
    case Kind::array:
        begin_array();
        for (const Value& e : *v.as_array()) {
            value(e);
        }
        end_array();
        return;
    case Kind::object:
        begin_object();
        for (const auto& [k, m] : *v.as_object()) {
            key(k);
            value(m);
        }
        end_object();
        return;
    }
}

std::string to_compact(const Value& v) {
    std::string out;
    Writer(out).value(v);
    return out;
}

std::string to_pretty(const Value& v, int indent) {
    std::string out;
    Writer(out, Layout::pretty_by(indent)).value(v);
    return out;
}

} // namespace kt_json
