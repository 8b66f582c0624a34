#include "kt_json/reader.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <nlohmann/json.hpp>

namespace kt_json {

namespace {

// The float type only steers nlohmann's lexer: with long double it accepts literals up to about
// 1e4932, so a literal such as 1e400 reaches us with its text and is refused only where its
// value is actually needed, not while it is being skipped. Its value is never used.
using SaxJson = nlohmann::basic_json<std::map, std::vector, std::string, bool, std::int64_t,
                                     std::uint64_t, long double>;

bool starts_with_bom(std::string_view text) {
    return text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
           static_cast<unsigned char>(text[1]) == 0xBB &&
           static_cast<unsigned char>(text[2]) == 0xBF;
}

bool contains(std::string_view hay, std::string_view needle) {
    return hay.find(needle) != std::string_view::npos;
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Turns the parser's report into the short messages that our callers and tests use.
std::string classify(std::string_view text, std::size_t end_offset,
                     const nlohmann::detail::exception& ex) {
    if (ex.id == 406) {
        return "number out of range";
    }
    const std::string_view what = ex.what();
    if (contains(what, "unexpected end of input")) {
        if (contains(what, "while parsing object")) {
            return "EOF while parsing an object";
        }
        if (contains(what, "while parsing array")) {
            return "EOF while parsing a list";
        }
        return "EOF while parsing a value";
    }
    if (contains(what, "; expected end of input")) {
        return "trailing characters";
    }
    if (contains(what, "- invalid")) {
        if (contains(what, "control character")) {
            return "control character (\\u0000-\\u001F) found while parsing a string";
        }
        if (contains(what, "missing closing quote")) {
            return "EOF while parsing a string";
        }
        if (contains(what, "ill-formed UTF-8")) {
            return "invalid unicode code point";
        }
        if (contains(what, "surrogate")) {
            return "lone surrogate in hex escape";
        }
        if (contains(what, "\\u") || contains(what, "after backslash")) {
            return "invalid escape";
        }
        if (contains(what, "invalid number")) {
            return "invalid number";
        }
        return "expected value";
    }
    const bool at_close = contains(what, "unexpected ']'") || contains(what, "unexpected '}'");
    if (at_close && end_offset >= 1 && end_offset <= text.size()) {
        std::size_t i = end_offset - 1; // the closing bracket
        while (i > 0 && is_space(text[i - 1])) {
            --i;
        }
        if (i > 0 && text[i - 1] == ',') {
            return "trailing comma";
        }
    }
    if (contains(what, "while parsing object key")) {
        return "key must be a string";
    }
    if (contains(what, "while parsing object separator")) {
        return "expected `:`";
    }
    if (contains(what, "while parsing object")) {
        return "expected `,` or `}`";
    }
    if (contains(what, "while parsing array")) {
        return "expected `,` or `]`";
    }
    return "expected value";
}

// The number as C reads it: the process locale, which a host program may set, never changes how
// a literal reads.
#ifdef _WIN32
double c_strtod(const char* text) {
    static const _locale_t loc = _create_locale(LC_ALL, "C");
    return _strtod_l(text, nullptr, loc);
}
#else
double c_strtod(const char* text) {
    static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return strtod_l(text, nullptr, loc);
}
#endif

} // namespace

std::expected<double, Error> number_to_double(std::string_view literal) {
    // The lexer writes the current locale's decimal point into the literal; put '.' back.
    std::string s(literal);
    for (char& c : s) {
        const bool keep = (c >= '0' && c <= '9') || c == 'e' || c == 'E' || c == '+' || c == '-';
        if (!keep) {
            c = '.';
        }
    }
    const double v = c_strtod(s.c_str());
    if (std::isinf(v)) {
        return std::unexpected(Error{"number out of range", 0});
    }
    return v;
}

class TokenSink {
public:
    TokenSink(Reader& r, std::string_view text, Limits limits)
        : r_(r), text_(text), limits_(limits) {}

    bool null() { return push(Token::null); }
    bool boolean(bool b) { return push(Token::boolean, {}, b ? 1 : 0); }
    bool number_integer(std::int64_t v) {
        if (v == 0) {
            // Only "-0" arrives here as zero (a plain 0 is unsigned): it is a float, minus zero.
            return push(Token::floating, "-0");
        }
        return push(Token::neg_int, {}, static_cast<std::uint64_t>(v));
    }
    bool number_unsigned(std::uint64_t v) { return push(Token::uint, {}, v); }
    bool number_float(long double, const std::string& s) { return push(Token::floating, s); }
    bool string(std::string& s) { return push(Token::string, s); }
    bool binary(SaxJson::binary_t&) { return fail("expected value"); }
    bool start_object(std::size_t) { return open(Token::begin_object); }
    bool key(std::string& k) { return push(Token::key, k); }
    bool end_object() {
        --depth_;
        return push(Token::end_object);
    }
    bool start_array(std::size_t) { return open(Token::begin_array); }
    bool end_array() {
        --depth_;
        return push(Token::end_array);
    }
    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception& ex) {
        std::string message = classify(text_, position, ex);
        offset_ = position;
        return fail(message);
    }

    void finish(bool ok) {
        if (ok) {
            offset_ = text_.size();
            push(Token::end);
        }
    }
    void set_offset(std::size_t o) { offset_ = o; }
    bool fail(std::string_view message) {
        push(Token::error, message);
        return false;
    }

private:
    bool open(Token t) {
        if (++depth_ > limits_.max_depth) {
            return fail("recursion limit exceeded");
        }
        return push(t);
    }
    bool push(Token t, std::string_view s = {}, std::uint64_t n = 0) {
        Reader::Entry e{t, static_cast<std::uint32_t>(r_.texts_.size()),
                        static_cast<std::uint32_t>(s.size()), n, offset_};
        r_.texts_.append(s);
        r_.tokens_.push_back(e);
        return true;
    }

    Reader& r_;
    std::string_view text_;
    Limits limits_;
    std::size_t depth_ = 0;
    std::size_t offset_ = 0;
};

Reader::Reader(std::string_view text, Limits limits) {
    TokenSink sink(*this, text, limits);
    if (text.size() > std::numeric_limits<std::uint32_t>::max()) {
        sink.fail("input too large");
        return;
    }
    if (starts_with_bom(text)) {
        // A byte-order mark begins no JSON value; the lexer would silently skip it.
        sink.fail("expected value");
        return;
    }
    // The lexer takes a NUL byte for the end of the input, which would accept "{}\0junk". No JSON
    // text holds a raw NUL, so the text is read up to it and the NUL is the fault.
    const std::size_t nul = text.find('\0');
    const std::string_view head = text.substr(0, nul);
    const bool ok = SaxJson::sax_parse(head.begin(), head.end(), &sink,
                                       SaxJson::input_format_t::json, true, false);
    sink.finish(ok);
    if (nul != std::string_view::npos && !tokens_.empty()) {
        Entry& last = tokens_.back();
        const bool complete = last.token == Token::end;
        const bool cut_short = last.token == Token::error &&
                               std::string_view(texts_).substr(last.text_begin, 3) == "EOF";
        if (complete || cut_short) {
            tokens_.pop_back();
            sink.set_offset(nul);
            sink.fail(complete ? "trailing characters" : "expected value");
        }
    }
    if (tokens_.empty() ||
        (tokens_.back().token != Token::end && tokens_.back().token != Token::error)) {
        // A handler refusal without a message cannot happen; keep the invariant anyway.
        sink.fail("expected value");
    }
}

std::string_view Reader::text() const {
    const Entry& e = tokens_[pos_];
    return std::string_view(texts_).substr(e.text_begin, e.text_size);
}

std::expected<double, Error> Reader::floating() const {
    auto v = number_to_double(text());
    if (!v) {
        return std::unexpected(Error{v.error().message, offset()});
    }
    return *v;
}

std::expected<void, Error> Reader::skip_value() {
    std::size_t depth = 0;
    do {
        switch (peek()) {
        case Token::error:
            return std::unexpected(error());
        case Token::end:
            return std::unexpected(Error{"EOF while parsing a value", offset()});
        case Token::begin_object:
        case Token::begin_array:
            ++depth;
            break;
        case Token::end_object:
        case Token::end_array:
            --depth;
            break;
        default:
            break;
        }
        advance();
    } while (depth > 0);
    return {};
}

std::expected<Value, Error> Reader::read_value() {
    switch (peek()) {
    case Token::error:
        return std::unexpected(error());
    case Token::null:
        advance();
        return Value();
    case Token::boolean: {
        const bool b = boolean();
        advance();
        return Value(b);
    }
    case Token::uint: {
        const auto v = uint();
        advance();
        return Value(v);
    }
    case Token::neg_int: {
        const auto v = neg_int();
        advance();
        return Value(v);
    }
    case Token::floating: {
        auto v = floating();
        if (!v) {
            return std::unexpected(v.error());
        }
        advance();
        return Value(*v);
    }
    case Token::string: {
        Value v(text());
        advance();
        return v;
    }
    case Token::begin_array: {
        advance();
        Array a;
        while (peek() != Token::end_array) {
            auto e = read_value();
            if (!e) {
                return std::unexpected(e.error());
            }
            a.push_back(std::move(*e));
        }
        advance();
        return Value(std::move(a));
    }
    case Token::begin_object: {
        advance();
        Object o;
        while (peek() == Token::key) {
            std::string k(text());
            if (o.contains(k)) {
                return std::unexpected(Error{"duplicate key `" + k + "`", 0});
            }
            advance();
            auto e = read_value();
            if (!e) {
                return std::unexpected(e.error());
            }
            o.emplace(std::move(k), std::move(*e));
        }
        if (peek() == Token::error) {
            return std::unexpected(error());
        }
        advance();
        return Value(std::move(o));
    }
    default:
        return std::unexpected(Error{"expected value", offset()});
    }
}

std::expected<Value, Error> parse(std::string_view text, Limits limits) {
    Reader r(text, limits);
    auto v = r.read_value();
    if (!v) {
        return v;
    }
    if (r.peek() == Token::error) {
        return std::unexpected(r.error());
    }
    return v;
}

} // namespace kt_json
