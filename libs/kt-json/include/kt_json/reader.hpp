#pragma once
// Strict RFC 8259 reading: UTF-8, no comments, no trailing commas, no byte-order mark, nothing
// after the document. Two faces: `parse` builds a whole value; `Reader` hands out the document
// token by token so that a record reader can check kinds and keys in text order, skip what it
// does not know without building it, and report its own fault before a later syntax fault.

#include "kt_json/value.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kt_json {

struct Error {
    std::string message;    // "trailing comma", "invalid type: null, expected a string", ...
    std::size_t offset = 0; // where a syntax fault was found in the text; 0 for other faults

    const std::string& display() const { return message; }
};

struct Limits {
    // Deeper nesting is refused ("recursion limit exceeded"): it bounds the work and the stack
    // of everything that later walks the value.
    std::size_t max_depth = 128;
};

// Reads a whole document. Objects with a repeated key are refused ("duplicate key `k`"); a
// number beyond the 64-bit float range is refused ("number out of range").
std::expected<Value, Error> parse(std::string_view text, Limits limits = {});

enum class Token : std::uint8_t {
    begin_object,
    end_object,
    begin_array,
    end_array,
    key,
    null,
    boolean,
    uint,     // non-negative integer literal that fits 64 bits
    neg_int,  // negative integer literal that fits 64 bits
    floating, // fraction, exponent, -0, or an integer beyond both ranges
    string,
    end,   // after the document, nothing but white space followed
    error, // a syntax fault at this point; every token before it was well-formed
};

class Reader {
public:
    explicit Reader(std::string_view text, Limits limits = {});

    Token peek() const { return tokens_[pos_].token; }
    void advance() {
        if (pos_ + 1 < tokens_.size()) {
            ++pos_;
        }
    }
    // Byte offset of a syntax fault (`error` token) or of the end of the text (`end`).
    std::size_t offset() const { return tokens_[pos_].offset; }

    // Payload of the current token: the key or string text, the boolean, the integers.
    std::string_view text() const;
    bool boolean() const { return tokens_[pos_].number != 0; }
    std::uint64_t uint() const { return tokens_[pos_].number; }
    std::int64_t neg_int() const { return static_cast<std::int64_t>(tokens_[pos_].number); }
    // The float token's value; "number out of range" beyond the 64-bit float range.
    std::expected<double, Error> floating() const;

    // The syntax fault when peek() is `error`.
    Error error() const { return {std::string(text()), offset()}; }

    // Consumes one whole value (the current token starts it) without building it.
    std::expected<void, Error> skip_value();
    // Consumes one whole value and builds it, with the rules of `parse`.
    std::expected<Value, Error> read_value();

private:
    struct Entry {
        Token token;
        std::uint32_t text_begin = 0;
        std::uint32_t text_size = 0;
        std::uint64_t number = 0;
        std::size_t offset = 0;
    };
    friend class TokenSink;

    std::vector<Entry> tokens_;
    std::string texts_;
    std::size_t pos_ = 0;
};

// A 64-bit float from the text of a JSON number literal, independent of the C locale.
std::expected<double, Error> number_to_double(std::string_view literal);

} // namespace kt_json
