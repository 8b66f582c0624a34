#pragma once
// The one user-facing message type: a keyed notice (a key of the interface's translation tables,
// its parameters and an English fallback text) or a plain text that has no key.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>

namespace kt_desktop::session {

struct KeyedNotice {
    std::string key;
    // Sorted by the bytes of the name, so the parameters always come out in one order.
    std::map<std::string, std::string, std::less<>> params;
    std::string text;

    friend bool operator==(const KeyedNotice&, const KeyedNotice&) = default;
};

class Notice {
public:
    static Notice keyed(std::string key, std::string text) {
        return Notice(KeyedNotice{std::move(key), {}, std::move(text)});
    }
    static Notice plain(std::string text) { return Notice(std::move(text)); }

    // Sets (or replaces) a parameter; a plain notice has none and stays as it is.
    Notice& param(std::string_view name, std::string_view value);
    Notice& param_count(std::string_view name, std::uint64_t n);

    const KeyedNotice* as_keyed() const { return std::get_if<KeyedNotice>(&form_); }
    const std::string* as_plain() const { return std::get_if<std::string>(&form_); }
    // The text shown without translation: the keyed notice's fallback or the plain text.
    const std::string& text() const;

    friend bool operator==(const Notice&, const Notice&) = default;

private:
    explicit Notice(KeyedNotice k) : form_(std::move(k)) {}
    explicit Notice(std::string s) : form_(std::move(s)) {}

    std::variant<KeyedNotice, std::string> form_;
};

} // namespace kt_desktop::session
